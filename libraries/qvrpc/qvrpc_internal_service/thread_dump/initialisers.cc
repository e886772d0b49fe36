/*
 * Finds which threads may be running the function-local static or pthread_once initialisation that
 * another thread waits for. ProveInitialisations gathers the evidence into the capture: the code
 * range between a guard's acquire and its release, the names of guarded statics, and the threads
 * whose stacks hold a once's cleanup record. InitialiserCandidates then only looks that evidence
 * up, so it has to run afterwards or it finds no one. Both sides identify a waiter with
 * InitialisationWaitOf, and the first argument of its futex call is the guard or once word that
 * ties waiter and runner together.
 */
#include "qvrpc/qvrpc_internal_service/thread_dump/initialisers.h"

#include <cxxabi.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/module_map.h"

namespace qvrpc {
namespace {

// How far past the acquire call its release is looked for.
constexpr uint64_t kGuardedCodeScan = 4096;
// A once's frame is read up to this many bytes.
constexpr uint64_t kMaxOnceFrame = 1024;
// Greatest distance, exclusive, between a once frame's PC and a cleanup routine that is still
// taken as belonging to it.
constexpr uint64_t kOnceCleanupReach = 4096;

// Copies the bytes because a displacement inside code can start at any address. The result is
// signed, so calls to lower addresses work too.
int32_t Int32At(const uint8_t* bytes) {
  int32_t value;
  memcpy(&value, bytes, sizeof value);
  return value;
}

// A frame can carry several symbol lines; one of the wanted kind is enough.
bool FrameIs(const DumpCapture& capture, const StackFrame& frame, InitialisationKind kind) {
  const std::vector<SymbolLine>* symbols = SymbolsOf(capture, frame);
  if (symbols == nullptr) return false;
  for (const SymbolLine& symbol : *symbols) {
    if (InitialisationKindOf(symbol.function) == kind) return true;
  }
  return false;
}

// The innermost frame (among the first few) in an initialisation of `kind`.
std::optional<size_t> WaitFrame(const ThreadCapture& thread, const DumpCapture& capture,
                                InitialisationKind kind) {
  // Requiring a futex call is what lets callers read `args[0]` as a futex word once a frame has
  // been found.
  if (!thread.stack || !thread.syscall || thread.syscall->number != SYS_futex) return std::nullopt;
  const std::vector<StackFrame>& frames = thread.stack->frames;
  for (size_t i = 0; i < frames.size() && i < kWaitFrames; ++i) {
    if (FrameIs(capture, frames[i], kind)) return i;
  }
  return std::nullopt;
}

bool AllFutexHelpers(const DumpCapture& capture, const StackFrame& frame) {
  const std::vector<SymbolLine>* symbols = SymbolsOf(capture, frame);
  // The test for emptiness matters: std::all_of is true for an empty list, which would make a
  // frame without symbols pass as a helper.
  return symbols != nullptr && !symbols->empty() &&
         std::all_of(symbols->begin(), symbols->end(), [](const SymbolLine& symbol) {
           return absl::StrContains(symbol.function, "futex") || symbol.function == "syscall";
         });
}

// Reads up to `size` bytes of code from `address`, a page at a time, up to
// the first that cannot be read.
std::vector<uint8_t> ReadCode(OwnMemory& memory, uint64_t address, uint64_t size) {
  std::vector<uint8_t> code;
  while (code.size() < size) {
    const uint64_t at = address + code.size();
    // Ends each read at a page boundary, so an unreadable page costs only the bytes from there on.
    // From 0x1ff0 the first chunk is 16 bytes, then whole pages follow.
    const uint64_t chunk = std::min<uint64_t>(size - code.size(), 4096 - (at & 4095));
    const size_t old_size = code.size();
    code.resize(old_size + chunk);
    if (!memory.ReadStable(at, code.data() + old_size, chunk)) {
      code.resize(old_size);
      break;
    }
  }
  return code;
}

// Whether `name` (a symbol's, a PLT entry's, with any version) is the
// release or the abort of a guard.
bool IsGuardEnd(absl::string_view name) {
  // Without an '@', find returns npos and substr keeps the whole name.
  name = name.substr(0, name.find('@'));
  return name == "__cxa_guard_release" || name == "__cxa_guard_abort";
}

bool EndsGuard(Module& module, uint64_t target) {
  if (target < module.range().start || target >= module.range().end) return false;
  if (std::optional<PltEntry> plt = module.PltEntryAt(target)) return IsGuardEnd(plt->function);
  std::optional<ModuleSymbol> symbol = module.SymbolAt(target);
  // The symbol must start exactly at the target; an address inside the release function is not a
  // call to it.
  return symbol && symbol->name != nullptr && symbol->start == target && IsGuardEnd(symbol->name);
}

// "static F()::x" for the guard variable "_ZGVZ1FvE1x".
std::optional<std::string> StaticOfGuard(Module& module, uint64_t guard) {
  if (guard < module.range().start || guard >= module.range().end) return std::nullopt;
  std::optional<std::string> mangled = module.GuardVariableAt(guard);
  if (!mangled) return std::nullopt;
  // __cxa_demangle returns memory from malloc, hence the deleter `free`. The prefix it puts before
  // a guard's name is then replaced by "static ".
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled->c_str(), nullptr, nullptr, &status), &free);
  if (status != 0 || demangled == nullptr) return std::nullopt;
  absl::string_view name = demangled.get();
  if (!absl::ConsumePrefix(&name, "guard variable for ")) return std::nullopt;
  return absl::StrCat("static ", name);
}

void ProveGuardedCode(DumpCapture& capture, OwnMemory& memory, Symbolizer& symbolizer) {
  ModuleMap* modules = symbolizer.modules();
  if (modules == nullptr) return;
  for (size_t i = 0; i < capture.threads.size(); ++i) {
    const ThreadCapture& thread = capture.threads[i];
    if (InitialisationWaitOf(thread, capture) != InitialisationKind::kStatic) continue;
    // Always set here: InitialisationWaitOf answers kStatic only after this same search has found
    // a frame.
    std::optional<size_t> acquire = WaitFrame(thread, capture, InitialisationKind::kStatic);
    if (*acquire + 1 >= thread.stack->frames.size()) continue;
    const StackFrame& caller = thread.stack->frames[*acquire + 1];
    // The scan starts at the caller's PC, which must therefore be the return address of the
    // acquire call.
    if (caller.is_activation || caller.found_by_search) continue;
    // The release is called through the caller's own module (its PLT, or
    // itself where it is linked in), and the guard lies in it too. A module
    // the dump had let go of is let go of again.
    Module* module = modules->Find(caller.pc);
    if (module == nullptr) continue;
    // Noted before the lookups below, which may open the module's files.
    const bool was_open = module->opened();
    const uint64_t guard = thread.syscall->args[0];
    const std::vector<uint8_t> code = ReadCode(memory, caller.pc, kGuardedCodeScan);
    if (std::optional<GuardedCode> guarded = FindGuardedCode(
            code, caller.pc, [&](uint64_t target) { return EndsGuard(*module, target); })) {
      capture.guarded_code[i] = *guarded;
    }
    // Threads waiting on the same guard share one name, so it is looked up only until it has been
    // found.
    if (capture.static_names.count(guard) == 0) {
      if (std::optional<std::string> name = StaticOfGuard(*module, guard)) {
        capture.static_names[guard] = *std::move(name);
      }
    }
    if (!was_open) modules->CloseFiles(module);
  }
}

void ProveOnceRunners(DumpCapture& capture, OwnMemory& memory) {
  std::set<uint64_t> waited;
  for (const ThreadCapture& thread : capture.threads) {
    if (InitialisationWaitOf(thread, capture) == InitialisationKind::kOnce) {
      waited.insert(thread.syscall->args[0]);
    }
  }
  // With no one waiting on a once, the stacks of the other threads need not be read again.
  if (waited.empty()) return;
  for (size_t i = 0; i < capture.threads.size(); ++i) {
    const ThreadCapture& thread = capture.threads[i];
    if (!thread.stack || !thread.schedstat || thread.thread.tid == capture.self) continue;
    const std::vector<StackFrame>& frames = thread.stack->frames;
    // A __pthread_once_slow frame that is not the innermost one has called
    // the initialiser.
    for (size_t k = 1; k + 1 < frames.size(); ++k) {
      if (frames[k].is_activation || !FrameIs(capture, frames[k], InitialisationKind::kOnce)) {
        continue;
      }
      const uint64_t begin = frames[k].sp;
      // A frame reaches from its own SP to that of its caller, with a cap for implausibly distant
      // ones: 0x7000 and 0x7080 give 128 bytes.
      const uint64_t end = std::min(frames[k + 1].sp, begin + kMaxOnceFrame);
      // The SPs may be out of order, and the unsigned size below would then wrap to a huge number.
      if (end <= begin) continue;
      std::string bytes(end - begin, '\0');
      if (!memory.ReadUncached(begin, bytes.data(), bytes.size())) continue;
      // The frame is as it was captured only if the thread has not run since.
      if (ReadSchedStat(thread.thread.tid) != thread.schedstat) break;
      CapturedMemory stack;
      stack.Add(begin, std::move(bytes));
      for (uint64_t once : waited) {
        if (HoldsOnceCleanup(stack, begin, end, once, frames[k].pc)) {
          capture.once_runners[once].push_back(i);
        }
      }
    }
  }
}

}  // namespace

// Compares whole names once the underscores are gone, so a variant with a suffix gives kNone.
InitialisationKind InitialisationKindOf(absl::string_view function) {
  while (!function.empty() && function.front() == '_') function.remove_prefix(1);
  if (function == "cxa_guard_acquire") return InitialisationKind::kStatic;
  if (function == "pthread_once_slow") return InitialisationKind::kOnce;
  return InitialisationKind::kNone;
}

InitialisationKind InitialisationWaitOf(const ThreadCapture& thread, const DumpCapture& capture) {
  // The futex call is made in the function itself (glibc inlines it; the
  // guard calls syscall()), or in a futex helper it calls.
  for (InitialisationKind kind : {InitialisationKind::kStatic, InitialisationKind::kOnce}) {
    std::optional<size_t> frame = WaitFrame(thread, capture, kind);
    // A deeper match does not count. A thread blocked on a mutex inside an initialiser also has
    // the once function on its stack, but further up, and it is a runner rather than a waiter.
    if (frame == size_t{0} ||
        (frame == size_t{1} && AllFutexHelpers(capture, thread.stack->frames[0]))) {
      return kind;
    }
  }
  return InitialisationKind::kNone;
}

std::vector<size_t> InitialiserCandidates(size_t waiter, const DumpCapture& capture) {
  std::vector<size_t> runners;
  const ThreadCapture& thread = capture.threads[waiter];
  switch (InitialisationWaitOf(thread, capture)) {
    case InitialisationKind::kStatic: {
      auto code = capture.guarded_code.find(waiter);
      if (code == capture.guarded_code.end()) break;
      for (size_t i = 0; i < capture.threads.size(); ++i) {
        const ThreadCapture& other = capture.threads[i];
        if (i == waiter || !other.stack) continue;
        if (std::any_of(other.stack->frames.begin(), other.stack->frames.end(),
                        [&](const StackFrame& frame) {
                          // The lower bound is exclusive because a frame at exactly `begin` is
                          // still inside the acquire call, so it is another waiter. The upper
                          // bound is inclusive because `end` is where the release call returns to.
                          // For 0x1000 to 0x1040, a PC of 0x1000 is left out and 0x1040 is
                          // counted.
                          return !frame.is_activation && frame.pc > code->second.begin &&
                                 frame.pc <= code->second.end;
                        })) {
          runners.push_back(i);
        }
      }
      break;
    }
    case InitialisationKind::kOnce: {
      auto found = capture.once_runners.find(thread.syscall->args[0]);
      if (found == capture.once_runners.end()) break;
      for (size_t i : found->second) {
        // A thread with several matching frames is recorded once for each. Threads are recorded in
        // index order, so repeats are adjacent and comparing with the last entry removes them.
        if (i != waiter && (runners.empty() || runners.back() != i)) runners.push_back(i);
      }
      break;
    }
    case InitialisationKind::kNone:
      break;
  }
  return runners;
}

// Tries every byte offset without decoding instructions, so an 0xe8 inside another instruction is
// tried as well; `ends_guard` has to reject such chance targets. The first accepted call ends the
// range.
std::optional<GuardedCode> FindGuardedCode(absl::Span<const uint8_t> code, uint64_t acquire_return,
                                           absl::FunctionRef<bool(uint64_t)> ends_guard) {
  for (size_t i = 0; i + 5 <= code.size(); ++i) {
    // A call, or a jump where the release is the function's last call.
    if (code[i] != 0xe8 && code[i] != 0xe9) continue;
    const uint64_t call_end = acquire_return + i + 5;
    // The displacement counts from the end of the 5-byte instruction. At offset 0x20 after 0x1000
    // the end is 0x1025, so a displacement of -0x30 leads to 0xff5.
    if (ends_guard(call_end + Int32At(code.data() + i + 1))) {
      return GuardedCode{acquire_return, call_end};
    }
  }
  return std::nullopt;
}

bool HoldsOnceCleanup(const CapturedMemory& stack, uint64_t begin, uint64_t end, uint64_t once_word,
                      uint64_t once_code) {
  // Looks at aligned pairs of words, routine then argument, that lie wholly within the frame; a
  // `begin` of 0x1003 is rounded up to 0x1008.
  for (uint64_t slot = (begin + 7) & ~uint64_t{7}; slot + 16 <= end; slot += 8) {
    std::optional<uint64_t> routine = stack.Get<uint64_t>(slot);
    std::optional<uint64_t> argument = stack.Get<uint64_t>(slot + 8);
    if (!routine || !argument || *argument != once_word) continue;
    // Taken in whichever direction is positive, since the routine may lie on either side of the
    // once code and unsigned subtraction would wrap.
    const uint64_t distance = *routine > once_code ? *routine - once_code : once_code - *routine;
    if (distance < kOnceCleanupReach) return true;
  }
  return false;
}

void ProveInitialisations(DumpCapture& capture, OwnMemory& memory, Symbolizer& symbolizer) {
  // The two passes fill different fields of the capture, so neither depends on the other's result.
  ProveGuardedCode(capture, memory, symbolizer);
  ProveOnceRunners(capture, memory);
}

}  // namespace qvrpc
