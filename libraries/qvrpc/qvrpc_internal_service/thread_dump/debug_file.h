#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_DEBUG_FILE_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_DEBUG_FILE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "absl/types/span.h"

namespace qvrpc {

/// Where the toolchain puts a module's separate debug information.
struct DebugFileCandidate {
  enum class Check {
    kBuildId,  // The file must carry the module's build id.
    kCrc,      // The whole file's CRC-32 must be the one .gnu_debuglink records.
  };
  std::string path;
  Check check;
};

/// The places to look, in order: by build id under `debug_root`/.build-id,
/// then the .gnu_debuglink name beside the module, in its directory's
/// .debug, and under `debug_root` followed by the module's directory. Local
/// files only: nothing here asks a debuginfod server.
std::vector<DebugFileCandidate> DebugFileCandidates(
    absl::string_view module_path, absl::Span<const uint8_t> build_id, absl::string_view debuglink,
    absl::string_view debug_root = "/usr/lib/debug");

/// The CRC-32 that .gnu_debuglink records (the one of zlib and gzip).
uint32_t DebuglinkCrc(uint32_t crc, absl::Span<const uint8_t> bytes);

/// The CRC of a whole open file, read (never mapped) from its start;
/// nullopt if it cannot be read.
std::optional<uint32_t> FileDebuglinkCrc(int fd);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_DEBUG_FILE_H_
