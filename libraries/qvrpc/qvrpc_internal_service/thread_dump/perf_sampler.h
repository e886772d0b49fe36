#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_PERF_SAMPLER_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_PERF_SAMPLER_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/stack_unwinder.h"

namespace qvrpc {

/// A thread's user registers and a copy of its user stack from SP up.
struct RegistersAndStack {
  MachineRegisters registers;
  std::string stack;
};

/// The user registers perf events are asked for: the general registers and
/// the instruction pointer, in perf's x86-64 numbering.
inline constexpr uint64_t kPerfUserRegisters = 0x1ffULL | 0xffULL << 16;

/// Parses the body of a PERF_RECORD_SAMPLE (after its header) of an event
/// that samples PERF_SAMPLE_REGS_USER with kPerfUserRegisters and
/// PERF_SAMPLE_STACK_USER. Nullopt if it is cut short or holds no user
/// registers (the sample hit a kernel thread).
std::optional<RegistersAndStack> ParsePerfSample(absl::string_view body);

struct PerfSample {
  enum class Outcome {
    kSampled,      // `sample` holds the thread's state.
    kNoSample,     // The thread gave no sample in user code in time.
    kEnded,        // The thread ended.
    kUnavailable,  // Perf events cannot be used here; `error` says why.
  };
  Outcome outcome = Outcome::kUnavailable;
  RegistersAndStack sample;
  std::string error;
};

/// Samples each thread once through a perf event on its own CPU time (user
/// mode only): the kernel copies the registers and stack, nothing is
/// delivered to the thread. Waits `wait` for a thread's sample, longer (up
/// to 100 ms) for one that has hardly been on a CPU meanwhile; threads are
/// sampled a few at a time.
std::vector<PerfSample> SampleThroughPerfEvents(const std::vector<pid_t>& tids,
                                                std::chrono::milliseconds wait);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_PERF_SAMPLER_H_
