#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_KEPT_SYMBOLS_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_KEPT_SYMBOLS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "qvrpc/qvrpc_internal_service/thread_dump/frame_rules.h"

namespace qvrpc {

struct ModuleRange;

/// What sessions learned of one module: the answers its files gave for the
/// addresses dumps asked about, by offset from the start of the module's
/// range. Valid for any mapping of the same build with the same layout.
struct KeptModule {
  struct Symbol {
    std::string name;
    uint64_t start = 0;  // Offset from the range's start.
    uint64_t size = 0;
  };
  struct Plt {
    uint64_t start = 0;  // Offsets from the range's start; got_slot 0 for none.
    uint64_t size = 0;
    uint64_t got_slot = 0;
    std::string function;
  };
  struct Code {
    uint64_t start = 0;  // Offsets from the range's start.
    uint64_t end = 0;
  };
  /// One function at an address, as the symbolizer gives it (the module's
  /// name and the frame's offset are the module's).
  struct Line {
    std::string function;
    std::string location;
    bool inlined = false;
  };

  /// The base (load bias) less the range's start, once known.
  std::optional<uint64_t> base_offset;
  std::unordered_map<uint64_t, FrameRules> rules;
  std::unordered_map<uint64_t, std::optional<Code>> code_ranges;
  std::unordered_map<uint64_t, std::optional<Symbol>> symbols;
  std::unordered_map<uint64_t, std::optional<Plt>> plt_entries;
  /// By offset << 1 | whether the address is an activation's own.
  std::unordered_map<uint64_t, std::vector<Line>> lines;
  /// The session that last used it, and the bytes its answers are counted as.
  uint64_t last_session = 0;
  size_t bytes = 0;
};

/// What a symbol session leaves behind when it is released: for each module
/// by build id, the layout it was mapped with and what the session learned
/// of it (KeptModule), within a budget of bytes, so that the next session
/// answers the frames that matter without reading a file. Not thread-safe:
/// the symbolizer's user serialises it.
class KeptSymbols {
 public:
  /// Measured: the benchmark's hosts of 10 and 1,000 threads keep 120 to
  /// 160 KiB; the rest is room for hosts with many more distinct stacks.
  static constexpr size_t kBudgetBytes = size_t{2} << 20;

  explicit KeptSymbols(size_t budget_bytes = kBudgetBytes) : budget_bytes_(budget_bytes) {}
  KeptSymbols(const KeptSymbols&) = delete;
  KeptSymbols& operator=(const KeptSymbols&) = delete;

  /// What is kept of the module mapped as `range` with the build id
  /// `build_id`, made empty if none is; null if the range's layout is
  /// not the one kept for that build (it is kept for the first layout seen).
  KeptModule* For(const ModuleRange& range, const std::string& build_id);

  /// Whether `bytes` more may be kept for `module`; if so they are counted.
  bool Take(KeptModule& module, size_t bytes);
  /// Starts a session: modules it uses are marked with it.
  uint64_t BeginSession() { return ++session_; }
  /// At a session's release: modules the session did not use are dropped,
  /// and everything is once the budget is full, so that a host whose stacks
  /// wander keeps what its latest dumps needed.
  void EndSession();

  /// The bytes counted as kept.
  size_t bytes() const { return bytes_; }
  size_t budget_bytes() const { return budget_bytes_; }
  size_t modules() const { return modules_.size(); }

 private:
  struct Entry {
    // The range's start, then each maps line's start and end (from the
    // range's start) and file offset.
    std::vector<uint64_t> layout;
    std::unique_ptr<KeptModule> module;
  };

  const size_t budget_bytes_;
  size_t bytes_ = 0;
  uint64_t session_ = 0;
  std::unordered_map<std::string, Entry> modules_;
};

/// Estimates of what keeping each answer costs, its containers' nodes and
/// heap blocks included.
size_t KeptBytes(const FrameRules& rules);
size_t KeptBytes(const std::optional<KeptModule::Symbol>& symbol);
size_t KeptBytes(const std::optional<KeptModule::Plt>& entry);
size_t KeptBytes(const std::vector<KeptModule::Line>& lines);
constexpr size_t kKeptCodeRangeBytes = 64;

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_KEPT_SYMBOLS_H_
