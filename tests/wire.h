#ifndef QVRPC_TESTS_WIRE_H_
#define QVRPC_TESTS_WIRE_H_

#include <cstdint>
#include <string>

namespace qvrpc::testing {

// Protocol Buffers wire encoding by hand, so that tests can send bytes that
// no generated class would produce.

inline std::string Varint(uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

/// Field `number` as length-delimited bytes (a string or a nested message).
inline std::string LengthDelimited(int number, const std::string& bytes) {
  std::string field = Varint(static_cast<uint64_t>(number) << 3 | 2);
  field += Varint(bytes.size());
  field += bytes;
  return field;
}

/// Field `number` as a varint; a negative value takes ten bytes, as int32 does.
inline std::string VarintField(int number, int64_t value) {
  std::string field = Varint(static_cast<uint64_t>(number) << 3);
  field += Varint(static_cast<uint64_t>(value));
  return field;
}

/// A response holding a LoggingConfiguration at `level` (field 1 of both).
inline std::string ConfigurationWithLevel(int64_t level) {
  return LengthDelimited(1, VarintField(1, level));
}

}  // namespace qvrpc::testing

#endif  // QVRPC_TESTS_WIRE_H_
