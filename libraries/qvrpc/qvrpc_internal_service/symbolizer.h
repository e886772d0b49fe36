#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_SYMBOLIZER_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_SYMBOLIZER_H_

#include <elfutils/libdwfl.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "absl/status/status.h"

namespace qvrpc {

/// One function at a program counter: the function itself, or one that the
/// compiler inlined there.
struct SymbolLine {
  std::string function;  // Demangled; empty where the module has no name for it.
  std::string location;  // "file:line", empty without line information.
  std::string module;    // The module's file name, without its directory.
  uint64_t module_offset = 0;
  bool in_main_executable = false;
  bool inlined = false;
};

/// The elfutils session over this process's modules, kept across dumps, and
/// what each distinct program counter names, looked up once. Not thread-safe:
/// one dump at a time uses it.
class Symbolizer {
 public:
  /// Called by libdwfl to read memory while it unwinds; set by the unwinder.
  using MemoryReader = bool (*)(uint64_t address, uint64_t* value, void* context);
  /// Called by libdwfl for the first frame's registers; set by the unwinder.
  using RegisterSetter = bool (*)(Dwfl_Thread* thread, void* context);

  Symbolizer() = default;
  ~Symbolizer();
  Symbolizer(const Symbolizer&) = delete;
  Symbolizer& operator=(const Symbolizer&) = delete;

  /// Brings the session up to date: built on first use, rebuilt (and the
  /// cache dropped) when shared objects were loaded or unloaded, or after a
  /// fork. An error leaves no session; the next call tries again.
  absl::Status Refresh();

  /// The session, attached to this process with the callbacks below; null
  /// until Refresh succeeded.
  Dwfl* dwfl() const { return dwfl_; }
  void SetUnwindCallbacks(MemoryReader read, RegisterSetter set, void* context);

  /// The functions at `pc`, innermost (inlined) first. `is_activation` is
  /// libdwfl's: false for a return address, which is looked up one byte back.
  const std::vector<SymbolLine>& Symbolize(uint64_t pc, bool is_activation);

  /// Distinct addresses looked up since the session was built.
  int64_t lookups() const { return lookups_; }
  /// Times the session was built.
  int64_t builds() const { return builds_; }

 private:
  static bool ReadMemory(Dwfl* dwfl, Dwarf_Addr address, Dwarf_Word* result, void* arg);
  static bool SetInitialRegisters(Dwfl_Thread* thread, void* thread_arg);
  static pid_t NextThread(Dwfl* dwfl, void* arg, void** thread_arg);
  static bool GetThread(Dwfl* dwfl, pid_t tid, void* arg, void** thread_arg);

  std::vector<SymbolLine> LookUp(uint64_t address);

  Dwfl* dwfl_ = nullptr;
  pid_t pid_ = 0;
  std::string executable_;
  unsigned long long module_adds_ = 0;
  unsigned long long module_subs_ = 0;
  std::unordered_map<uint64_t, std::vector<SymbolLine>> cache_;
  int64_t lookups_ = 0;
  int64_t builds_ = 0;
  MemoryReader read_ = nullptr;
  RegisterSetter set_registers_ = nullptr;
  void* unwind_context_ = nullptr;
};

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_SYMBOLIZER_H_
