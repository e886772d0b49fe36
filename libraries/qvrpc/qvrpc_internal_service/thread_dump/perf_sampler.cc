/*
 * Opens a task-clock perf event on each thread and polls the mapped rings until each gives one
 * parsable sample or runs out of time. SampleThroughPerfEvents goes through the threads in
 * batches: Open maps a ring, FirstSample walks its records and passes sample bodies to
 * ParsePerfSample, and Close ends an event once its thread is settled. The descriptor doubles as
 * state: a negative one means the thread's outcome is already decided.
 */
#include "qvrpc/qvrpc_internal_service/thread_dump/perf_sampler.h"

#include <linux/perf_event.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_list.h"

namespace qvrpc {
namespace {

// A sample carries this much of the stack above SP; the ring holds two.
constexpr uint32_t kStackBytes = 16 * 1024;
constexpr size_t kPageBytes = 4096;
// perf accepts only a power of two of data pages.
constexpr size_t kRingPages = 8;
// Sampled together: locked ring memory stays within perf's per-user limit.
constexpr size_t kBatch = 8;
// A sample after this much of the thread's own CPU time.
constexpr uint64_t kPeriodNs = 10'000;
// A thread that has run this long since its event opened has had its chance.
constexpr uint64_t kEnoughRunNs = 2'000'000;
// Counted from the start of the batch, not on top of `wait`: a `wait` of 100 ms or more gets no
// extension.
constexpr int64_t kMaxWaitForCpuMs = 100;

// perf's x86-64 register numbers, in the order the sample lists them, for
// each DWARF register 0 to 16.
constexpr int kPerfForDwarf[MachineRegisters::kCount] = {0,  3,  2,  1,  4,  5,  6,  7, 16,
                                                         17, 18, 19, 20, 21, 22, 23, 8};

int64_t MonotonicMillis() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
}

// On a short body, leaves both `body` and `value` as they were. memcpy, because the body need not
// be aligned for a word.
bool TakeWord(absl::string_view& body, uint64_t* value) {
  if (body.size() < sizeof *value) return false;
  memcpy(value, body.data(), sizeof *value);
  body.remove_prefix(sizeof *value);
  return true;
}

// Owns the descriptor and the mapping but has no destructor: Close must be called on each path
// that gives the event up.
struct OpenEvent {
  int fd = -1;
  void* ring = nullptr;
  // Empty if the thread's statistics could not be read; WaitingForCpu then grants no extra time.
  std::optional<uint64_t> run_ns_at_open;
};

// One metadata page precedes the data pages: (1 + 8) * 4096 = 36864 bytes.
size_t RingBytes() { return (1 + kRingPages) * kPageBytes; }

void Close(OpenEvent& event) {
  if (event.ring != nullptr) munmap(event.ring, RingBytes());
  if (event.fd >= 0) close(event.fd);
  // Back to fd -1, so that the sampling loop skips the event and a second Close does nothing.
  event = {};
}

// Opens the event for one thread; the outcome is kSampled while it stays open.
PerfSample::Outcome Open(pid_t tid, OpenEvent& event, std::string& error) {
  perf_event_attr attr{};
  attr.size = sizeof attr;
  attr.type = PERF_TYPE_SOFTWARE;
  // This clock advances only while the thread is on a CPU, so a sleeping thread gives no sample.
  attr.config = PERF_COUNT_SW_TASK_CLOCK;
  attr.sample_period = kPeriodNs;
  // ParsePerfSample relies on exactly these two fields; another flag here would change the layout
  // of the body.
  attr.sample_type = PERF_SAMPLE_REGS_USER | PERF_SAMPLE_STACK_USER;
  attr.sample_regs_user = kPerfUserRegisters;
  attr.sample_stack_user = kStackBytes;
  attr.exclude_kernel = 1;
  attr.exclude_hv = 1;
  // Makes poll wake at the first sample.
  attr.wakeup_events = 1;
  event.fd =
      static_cast<int>(syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
  if (event.fd < 0) {
    if (errno == ESRCH) return PerfSample::Outcome::kEnded;
    error = absl::StrCat("perf_event_open: ", strerror(errno));
    return PerfSample::Outcome::kUnavailable;
  }
  event.ring = mmap(nullptr, RingBytes(), PROT_READ | PROT_WRITE, MAP_SHARED, event.fd, 0);
  if (event.ring == MAP_FAILED) {
    // MAP_FAILED is not null, so Close would try to unmap it. The message is built before Close,
    // which may change errno.
    event.ring = nullptr;
    error = absl::StrCat("perf ring buffer: ", strerror(errno));
    Close(event);
    return PerfSample::Outcome::kUnavailable;
  }
  if (std::optional<SchedStat> stat = ReadSchedStat(tid)) event.run_ns_at_open = stat->run_ns;
  return PerfSample::Outcome::kSampled;
}

// A runnable thread on a busy machine may wait for a CPU longer than the
// sampling wait: give it more time while it has hardly run, up to a limit.
bool WaitingForCpu(pid_t tid, const OpenEvent& event, int64_t waited_ms) {
  if (waited_ms >= kMaxWaitForCpuMs) return false;
  std::optional<SchedStat> now = ReadSchedStat(tid);
  return now && event.run_ns_at_open && now->run_ns - *event.run_ns_at_open < kEnoughRunNs;
}

// The first sample in the ring, if one has arrived.
std::optional<RegistersAndStack> FirstSample(const OpenEvent& event) {
  auto* page = static_cast<perf_event_mmap_page*>(event.ring);
  // Pairs with the kernel's publishing of the head: the records before it are then visible to the
  // copies below.
  const uint64_t head = std::atomic_ref<__u64>(page->data_head).load(std::memory_order_acquire);
  const char* data = static_cast<const char*>(event.ring) + kPageBytes;
  const uint64_t size = kRingPages * kPageBytes;
  auto copy = [&](uint64_t position, void* out, size_t length) {
    char* bytes = static_cast<char*>(out);
    // Positions keep growing and wrap only here: with 32768 data bytes, position 32770 reads
    // data[2].
    for (size_t i = 0; i < length; ++i) bytes[i] = data[(position + i) % size];
  };
  // The tail is never advanced, so the kernel does not overwrite records being read, and each call
  // starts again from the same record.
  for (uint64_t position = page->data_tail; position + sizeof(perf_event_header) <= head;) {
    perf_event_header header;
    copy(position, &header, sizeof header);
    // A size below the header's would underflow the body's length or stall the loop.
    if (header.size < sizeof header || position + header.size > head) break;
    if (header.type == PERF_RECORD_SAMPLE) {
      std::string body(header.size - sizeof header, '\0');
      copy(position + sizeof header, body.data(), body.size());
      if (std::optional<RegistersAndStack> sample = ParsePerfSample(body)) return sample;
    }
    position += header.size;
  }
  return std::nullopt;
}

}  // namespace

// The body is read in perf's order: ABI word, one word per requested register, stack size, stack
// bytes, then the count of bytes really copied.
std::optional<RegistersAndStack> ParsePerfSample(absl::string_view body) {
  uint64_t abi = 0;
  if (!TakeWord(body, &abi) || abi == PERF_SAMPLE_REGS_ABI_NONE) return std::nullopt;
  uint64_t perf_registers[24] = {};
  // Values come in ascending bit order with no gaps for unset bits: the mask's 17 bits take 136
  // bytes.
  for (int number = 0; number < 24; ++number) {
    if ((kPerfUserRegisters >> number & 1) && !TakeWord(body, &perf_registers[number])) {
      return std::nullopt;
    }
  }
  RegistersAndStack sample;
  for (int number = 0; number < MachineRegisters::kCount; ++number) {
    // For example, DWARF register 1 (rdx) comes from perf's 3, and 16 (rip) from perf's 8.
    sample.registers.Set(number, perf_registers[kPerfForDwarf[number]]);
  }
  uint64_t size = 0;
  if (!TakeWord(body, &size) || body.size() < size) return std::nullopt;
  absl::string_view stack = body.substr(0, size);
  body.remove_prefix(size);
  uint64_t copied = 0;
  // The count follows only a non-zero size. If 16384 bytes were reserved and 5000 copied, the rest
  // is no stack data and is cut off.
  if (size > 0 && (!TakeWord(body, &copied) || copied > size)) return std::nullopt;
  sample.stack = std::string(stack.substr(0, copied));
  return sample;
}

// Results keep the order of `tids`: samples[i] belongs to tids[i].
std::vector<PerfSample> SampleThroughPerfEvents(const std::vector<pid_t>& tids,
                                                std::chrono::milliseconds wait) {
  std::vector<PerfSample> samples(tids.size());
  for (size_t first = 0; first < tids.size(); first += kBatch) {
    const size_t last = std::min(tids.size(), first + kBatch);
    std::vector<OpenEvent> events(last - first);
    for (size_t i = first; i < last; ++i) {
      samples[i].outcome = Open(tids[i], events[i - first], samples[i].error);
    }
    const int64_t started = MonotonicMillis();
    while (true) {
      const int64_t waited = MonotonicMillis() - started;
      std::vector<pollfd> waiting;
      for (size_t i = first; i < last; ++i) {
        OpenEvent& event = events[i - first];
        if (event.fd < 0) continue;
        // Looked at before the deadline, so a sample already in the ring counts even when time is
        // up. The outcome is still kSampled from Open.
        if (std::optional<RegistersAndStack> sample = FirstSample(event)) {
          samples[i].sample = std::move(*sample);
          Close(event);
        } else if (waited >= wait.count() && !WaitingForCpu(tids[i], event, waited)) {
          samples[i].outcome = PerfSample::Outcome::kNoSample;
          Close(event);
        } else {
          waiting.push_back({event.fd, POLLIN, 0});
        }
      }
      if (waiting.empty()) break;
      // The 1 ms timeout brings the loop back to check deadlines when no ring fills; the result is
      // not needed, as the rings are read anyway.
      poll(waiting.data(), waiting.size(), 1);
    }
  }
  return samples;
}

}  // namespace qvrpc
