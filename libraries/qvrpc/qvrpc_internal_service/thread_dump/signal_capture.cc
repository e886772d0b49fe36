#include "qvrpc/qvrpc_internal_service/thread_dump/signal_capture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "absl/strings/str_cat.h"

namespace qvrpc {
namespace {

constexpr size_t kStackPages = 16;
constexpr size_t kPageBytes = 4096;

// Each request to a thread has a new generation; a handler writes only after
// claiming the slot for the generation it was asked for, so a late signal (a
// thread that had it blocked, say) never writes into a later request. The
// slot is static: no handler ever touches memory that could be freed.
enum Phase : uint64_t { kWaiting, kWriting, kDone, kAbandoned };

struct CaptureSlot {
  std::atomic<uint64_t> request{0};  // tid << 32 | generation
  std::atomic<uint64_t> state{0};    // generation << 2 | phase
  gregset_t registers;
  char stack[kStackPages * kPageBytes];
  size_t stack_bytes = 0;
  int64_t pause_ns = 0;
};

CaptureSlot g_slot;
std::atomic<int> g_installed_signal{0};
std::atomic<int64_t> g_signals_sent{0};
// /proc/self/mem, for where seccomp refuses process_vm_readv; opened at install.
int g_mem_fd = -1;
// Installs and releases; services that share the handler count as users.
std::mutex g_install_mu;
int g_users = 0;                        // Guarded by g_install_mu.
struct sigaction g_previous_action {};  // Guarded by g_install_mu.

uint64_t State(uint64_t generation, Phase phase) { return generation << 2 | phase; }
Phase PhaseOf(uint64_t state) { return static_cast<Phase>(state & 3); }

int64_t MonotonicNanos() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Copies the stack from `sp` up, a page at a time, to the first page that
// cannot be read (the end of the stack).
size_t CopyStack(uintptr_t sp) {
  iovec local{g_slot.stack, sizeof g_slot.stack};
  iovec remote[kStackPages];
  uintptr_t address = sp;
  for (size_t i = 0; i < kStackPages; ++i) {
    uintptr_t page_end = (address & ~(kPageBytes - 1)) + kPageBytes;
    size_t length = i + 1 == kStackPages ? sp + sizeof g_slot.stack - address : page_end - address;
    remote[i] = {reinterpret_cast<void*>(address), length};
    address += length;
  }
  long copied = syscall(SYS_process_vm_readv, getpid(), &local, 1, remote, kStackPages, 0);
  if (copied >= 0) return static_cast<size_t>(copied);
  if (g_mem_fd < 0) return 0;
  size_t total = 0;
  for (const iovec& part : remote) {
    ssize_t n = pread(g_mem_fd, g_slot.stack + total, part.iov_len, static_cast<off_t>(sp + total));
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < part.iov_len) break;
  }
  return total;
}

void CaptureHandler(int, siginfo_t*, void* context) {
  const int saved_errno = errno;
  const int64_t start = MonotonicNanos();
  const uint64_t request = g_slot.request.load(std::memory_order_acquire);
  if ((request >> 32) == static_cast<uint64_t>(syscall(SYS_gettid))) {
    const uint64_t generation = request & 0xffffffff;
    uint64_t expected = State(generation, kWaiting);
    if (g_slot.state.compare_exchange_strong(expected, State(generation, kWriting))) {
      const mcontext_t& machine = static_cast<ucontext_t*>(context)->uc_mcontext;
      memcpy(g_slot.registers, machine.gregs, sizeof g_slot.registers);
      g_slot.stack_bytes = CopyStack(static_cast<uintptr_t>(machine.gregs[REG_RSP]));
      g_slot.pause_ns = MonotonicNanos() - start;
      g_slot.state.store(State(generation, kDone), std::memory_order_release);
    }
  }
  errno = saved_errno;
}

// Waits until the slot leaves `phase` for `generation`, or the deadline passes.
uint64_t WaitWhile(uint64_t generation, Phase phase, int64_t deadline) {
  uint64_t state = g_slot.state.load(std::memory_order_acquire);
  while (state == State(generation, phase) && MonotonicNanos() < deadline) {
    timespec pause{0, 20'000};
    nanosleep(&pause, nullptr);
    state = g_slot.state.load(std::memory_order_acquire);
  }
  return state;
}

// Whether `signal` still runs this file's handler: the host may have
// replaced it, and the default action of a real-time signal ends the process.
bool HandlerIsOurs(int signal) {
  struct sigaction current {};
  return sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
         current.sa_sigaction == &CaptureHandler;
}

}  // namespace

absl::Status InstallSignalCapture(int signal) {
  std::lock_guard<std::mutex> lock(g_install_mu);
  if (g_installed_signal.load() == signal) {
    ++g_users;
    return absl::OkStatus();
  }
  if (g_installed_signal.load() != 0) {
    return absl::FailedPreconditionError("the thread sampler is installed on another signal");
  }
  struct sigaction existing {};
  if (sigaction(signal, nullptr, &existing) != 0) {
    return absl::InvalidArgumentError(absl::StrCat("signal ", signal, " cannot be handled"));
  }
  if ((existing.sa_flags & SA_SIGINFO)
          ? existing.sa_sigaction != nullptr
          : (existing.sa_handler != SIG_DFL && existing.sa_handler != SIG_IGN)) {
    return absl::FailedPreconditionError(
        absl::StrCat("signal ", signal, " already has a handler in this process"));
  }
  g_mem_fd = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  struct sigaction action {};
  action.sa_sigaction = &CaptureHandler;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(signal, &action, nullptr) != 0) {
    if (g_mem_fd >= 0) close(g_mem_fd);
    g_mem_fd = -1;
    return absl::InternalError(absl::StrCat("cannot install a handler for signal ", signal));
  }
  g_previous_action = existing;
  g_users = 1;
  g_installed_signal.store(signal);
  return absl::OkStatus();
}

void ReleaseSignalCapture() {
  std::lock_guard<std::mutex> lock(g_install_mu);
  const int signal = g_installed_signal.load();
  if (signal == 0 || --g_users > 0) return;
  // Ignoring the signal first discards one still pending for a thread that
  // blocks it, which the default action would otherwise turn into the end of
  // the host once that thread unblocks it.
  if (HandlerIsOurs(signal)) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(signal, &ignore, nullptr);
    sigaction(signal, &g_previous_action, nullptr);
  }
  g_installed_signal.store(0);
  if (g_mem_fd >= 0) close(g_mem_fd);
  g_mem_fd = -1;
}

void ReopenSignalCaptureAfterFork() {
  g_slot.request.store(0);
  g_slot.state.store(0);
  // The descriptor still reads the parent's memory.
  if (g_mem_fd >= 0) {
    close(g_mem_fd);
    g_mem_fd = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  }
}

int SignalCaptureSignal() { return g_installed_signal.load(); }

int64_t SignalsSent() { return g_signals_sent.load(); }

SignalCapture CaptureWithSignal(pid_t tid, std::chrono::milliseconds timeout) {
  static uint64_t generation_counter = 0;  // Callers are serialised.
  SignalCapture capture;
  if (PhaseOf(g_slot.state.load()) == kWriting) {
    capture.outcome = SignalCapture::Outcome::kHandlerStuck;
    return capture;
  }
  if (!HandlerIsOurs(g_installed_signal.load())) {
    capture.outcome = SignalCapture::Outcome::kHandlerReplaced;
    return capture;
  }
  const uint64_t generation = ++generation_counter & 0xffffffff;
  g_slot.state.store(State(generation, kWaiting), std::memory_order_release);
  g_slot.request.store(static_cast<uint64_t>(tid) << 32 | generation, std::memory_order_release);
  const int64_t timeout_ns = timeout.count() * 1'000'000;
  g_signals_sent.fetch_add(1);
  const bool sent = syscall(SYS_tgkill, getpid(), tid, g_installed_signal.load()) == 0;
  uint64_t state = g_slot.state.load(std::memory_order_acquire);
  if (sent) state = WaitWhile(generation, kWaiting, MonotonicNanos() + timeout_ns);
  uint64_t expected = State(generation, kWaiting);
  if (g_slot.state.compare_exchange_strong(expected, State(generation, kAbandoned))) {
    state = State(generation, kAbandoned);
  } else {
    // The handler has claimed the slot: give it one more timeout to finish.
    state = WaitWhile(generation, kWriting, MonotonicNanos() + timeout_ns);
  }
  g_slot.request.store(0, std::memory_order_release);

  if (state == State(generation, kDone)) {
    capture.outcome = SignalCapture::Outcome::kCaptured;
    mcontext_t machine{};
    memcpy(machine.gregs, g_slot.registers, sizeof machine.gregs);
    capture.state.registers = RegistersFromContext(machine);
    capture.state.stack.assign(g_slot.stack, g_slot.stack_bytes);
    capture.pause_ns = g_slot.pause_ns;
  } else if (!sent) {
    capture.outcome = SignalCapture::Outcome::kEnded;
  } else if (PhaseOf(state) == kWriting) {
    capture.outcome = SignalCapture::Outcome::kHandlerStuck;
  }
  return capture;
}

}  // namespace qvrpc
