#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_SYMBOLIZER_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_SYMBOLIZER_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/kept_symbols.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/module_map.h"

namespace qvrpc {

/// One function at a program counter: the function itself, or one that the
/// compiler inlined there.
struct SymbolLine {
  std::string function;  // Demangled; empty where the module has no name for it.
  std::string location;  // "file:line", empty without line information.
  /// The module's file name without its directory, "[vdso]", "[anonymous
  /// executable memory]" (or the kernel's name for such memory), or "?" for
  /// an address in no module.
  std::string module;
  /// The frame's own address (the return address, for a caller) counted
  /// from the module's base: the same byte the frame's address names.
  uint64_t module_offset = 0;
  bool in_main_executable = false;
  bool inlined = false;
};

/// The session over this process's modules (their ELF and debug files,
/// their call-frame information), kept across dumps, and what each distinct
/// program counter names, looked up once; and, across the session's
/// release, a small memory of what it learned (KeptSymbols), so that the
/// next session reads files only for addresses it has not met. Not
/// thread-safe: one dump at a time uses it.
class Symbolizer {
 public:
  Symbolizer() = default;
  /// A session over the modules of process `target` instead, for a dump
  /// made from outside it: its maps are read when the session is built and
  /// again (once per Refresh) when the unwinder meets code in no module.
  explicit Symbolizer(pid_t target) : target_(target) {}
  Symbolizer(const Symbolizer&) = delete;
  Symbolizer& operator=(const Symbolizer&) = delete;

  /// Brings the session up to date: built on first use (and after Release
  /// or a fork); /proc/self/maps read again when shared objects were loaded
  /// or unloaded, and (once per Refresh) when the unwinder meets code in
  /// no module. A module mapped as before keeps what was read of it; when
  /// any changed, the names looked up so far are dropped. An error leaves
  /// no session; the next call tries again.
  absl::Status Refresh();
  /// Drops the session: every file closed or unmapped, every cache freed,
  /// but for what the kept memory holds.
  void Release();

  /// The modules; null until Refresh succeeded.
  ModuleMap* modules() const { return modules_.get(); }

  /// The functions at `pc`, innermost (inlined) first. `is_activation`:
  /// false for a return address, whose function and line are looked up one
  /// byte back, inside its call.
  const std::vector<SymbolLine>& Symbolize(uint64_t pc, bool is_activation);

  /// Symbolize for each of `pcs` (a PC and whether it is an activation's),
  /// in address order, so module by module. The modules' files stay open
  /// until the session's release: a dump within the session reads nothing
  /// it has read, whichever threads have moved, and only the release lets
  /// them go (what was learned of them is kept across it).
  void SymbolizeAll(std::vector<std::pair<uint64_t, bool>> pcs);

  /// Distinct addresses looked up since the names were last dropped.
  int64_t lookups() const { return lookups_; }
  /// Times the session was built from nothing.
  int64_t builds() const { return builds_; }
  /// Times it was released.
  int64_t releases() const { return releases_; }
  /// Module files (and loaded images) read, over all sessions.
  int64_t files_read() const {
    return files_read_ + (modules_ != nullptr ? modules_->files_read() : 0);
  }
  /// What is kept across releases.
  const KeptSymbols& kept() const { return kept_; }

 private:
  std::vector<SymbolLine> LookUp(uint64_t pc, bool is_activation);
  std::vector<SymbolLine> LookUpInFiles(Module* module, uint64_t pc, bool is_activation);

  KeptSymbols kept_;  // Before modules_, whose modules point into it.
  std::unique_ptr<ModuleMap> modules_;
  pid_t target_ = 0;
  pid_t pid_ = 0;
  unsigned long long module_adds_ = 0;
  unsigned long long module_subs_ = 0;
  uint64_t cache_generation_ = 0;  // The map's generation the cache was filled from.
  std::unordered_map<uint64_t, std::vector<SymbolLine>> cache_;
  int64_t lookups_ = 0;
  int64_t builds_ = 0;
  int64_t releases_ = 0;
  int64_t files_read_ = 0;  // By sessions released.
};

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_SYMBOLIZER_H_
