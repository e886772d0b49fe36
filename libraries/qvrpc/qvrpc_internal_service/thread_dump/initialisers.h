#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_INITIALISERS_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_INITIALISERS_H_

// Who runs the initialisation a thread waits for: a function-local static's
// (the waiter sleeps in __cxa_guard_acquire on the static's guard) or a
// once's (pthread_once, std::call_once). Neither records its initialiser,
// so it is proved from the code and from the other threads' stacks, and
// left unnamed where the proof is not there.

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "absl/functional/function_ref.h"
#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/captured_memory.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/own_memory.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_dump_capture.h"

namespace qvrpc {

enum class InitialisationKind { kNone, kStatic, kOnce };

/// Which initialisation a frame's function waits in: "__cxa_guard_acquire"
/// for a static, glibc's "__pthread_once_slow" for a once.
InitialisationKind InitialisationKindOf(absl::string_view function);

/// What the thread waits for in the kernel: a static's initialisation (it
/// sleeps in __cxa_guard_acquire, on the guard), a once's (in glibc's
/// __pthread_once_slow, on the once), or neither.
InitialisationKind InitialisationWaitOf(const ThreadCapture& thread, const DumpCapture& capture);

/// The threads that `capture`'s proofs show running the initialisation
/// thread `waiter` waits for: for a static, those with a frame returning
/// into its guarded code; for a once, those whose once frame holds its
/// cleanup record. Exactly one where it is proved.
std::vector<size_t> InitialiserCandidates(size_t waiter, const DumpCapture& capture);

/// Finds the end of the initialisation whose acquire call returns to
/// `acquire_return`, in `code` (the bytes from `acquire_return` on): the
/// first `call rel32` (or `jmp rel32`, the release as a tail call) whose
/// target `ends_guard` says is the release or the abort of a guard. The acquire keeps the guard in
/// a register of its own for both, so the first of them after it is its own.
std::optional<GuardedCode> FindGuardedCode(absl::Span<const uint8_t> code, uint64_t acquire_return,
                                           absl::FunctionRef<bool(uint64_t)> ends_guard);

/// Whether the bytes of a __pthread_once_slow frame, [begin, end) in
/// `stack`, hold the cleanup record it pushes before it calls the
/// initialiser: a routine of its own (within a page of `once_code`, where
/// glibc keeps it beside the function), then the once's address.
bool HoldsOnceCleanup(const CapturedMemory& stack, uint64_t begin, uint64_t end, uint64_t once_word,
                      uint64_t once_code);

/// Fills `capture.guarded_code`, `capture.static_names` and
/// `capture.once_runners` for the threads
/// that wait in an initialisation: reads the code after each waiter's
/// acquire call, and the __pthread_once_slow frames of the other threads.
/// Code is read through `memory`'s stable reads, a call's target named by
/// `symbolizer`'s modules (a function's start, or a PLT entry); a frame's bytes count only
/// if its thread's schedstat shows it has not run since it was captured.
void ProveInitialisations(DumpCapture& capture, OwnMemory& memory, Symbolizer& symbolizer);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_INITIALISERS_H_
