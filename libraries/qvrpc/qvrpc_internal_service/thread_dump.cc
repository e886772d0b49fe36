#include "qvrpc/qvrpc_internal_service/thread_dump.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "absl/debugging/symbolize.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"

namespace qvrpc {
namespace {

constexpr int kMaxFrames = 64;
// The handler's own frame and the signal trampoline precede the sampled ones.
constexpr int kHandlerFrames = 2;

// The one place where a handler leaves a stack. Each request to a thread has
// a new generation; a handler writes only after claiming the slot for the
// generation it was asked for, so a late or repeated signal (a thread that
// had the signal blocked, say) can never write into a later request. The slot
// is static: no handler ever touches memory that could be freed.
enum Phase : uint64_t { kWaiting, kWriting, kDone, kAbandoned };

struct SampleSlot {
  std::atomic<uint64_t> request{0};  // tid << 32 | generation
  std::atomic<uint64_t> state{0};    // generation << 2 | phase
  void* frames[kMaxFrames + kHandlerFrames];
  int depth = 0;
  int64_t pause_ns = 0;  // Time the thread spent in the handler.
};

SampleSlot g_slot;
std::atomic<int> g_installed_signal{0};

uint64_t State(uint64_t generation, Phase phase) { return generation << 2 | phase; }
Phase PhaseOf(uint64_t state) { return static_cast<Phase>(state & 3); }

int64_t MonotonicNanos() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Async-signal-safe apart from backtrace()'s first use, which loads the
// unwinder; InstallThreadSampler makes that first call.
void SampleHandler(int, siginfo_t*, void*) {
  int saved_errno = errno;
  int64_t start = MonotonicNanos();
  uint64_t request = g_slot.request.load(std::memory_order_acquire);
  if ((request >> 32) == static_cast<uint64_t>(syscall(SYS_gettid))) {
    uint64_t generation = request & 0xffffffff;
    uint64_t expected = State(generation, kWaiting);
    if (g_slot.state.compare_exchange_strong(expected, State(generation, kWriting))) {
      g_slot.depth = backtrace(g_slot.frames, kMaxFrames + kHandlerFrames);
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

struct TaskInfo {
  pid_t tid = 0;
  std::string name;
  char state = '?';
  double user_seconds = 0;
  double system_seconds = 0;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<TaskInfo> ListTasks() {
  std::vector<TaskInfo> tasks;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return tasks;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  while (dirent* entry = readdir(dir)) {
    TaskInfo task;
    if (!absl::SimpleAtoi(entry->d_name, &task.tid)) continue;
    std::string base = absl::StrCat("/proc/self/task/", entry->d_name);
    task.name = ReadFile(base + "/comm");
    if (!task.name.empty() && task.name.back() == '\n') task.name.pop_back();
    // Fields after the parenthesised name: state is the 3rd of stat, utime the
    // 14th and stime the 15th.
    std::string stat = ReadFile(base + "/stat");
    size_t close = stat.rfind(')');
    if (close != std::string::npos) {
      std::vector<std::string> fields =
          absl::StrSplit(stat.substr(close + 1), ' ', absl::SkipEmpty());
      if (!fields.empty()) task.state = fields[0][0];
      int64_t utime = 0, stime = 0;
      if (fields.size() > 12 && absl::SimpleAtoi(fields[11], &utime) &&
          absl::SimpleAtoi(fields[12], &stime)) {
        task.user_seconds = utime / ticks;
        task.system_seconds = stime / ticks;
      }
    }
    tasks.push_back(std::move(task));
  }
  closedir(dir);
  std::sort(tasks.begin(), tasks.end(),
            [](const TaskInfo& a, const TaskInfo& b) { return a.tid < b.tid; });
  return tasks;
}

const char* StateName(char state) {
  switch (state) {
    case 'R':
      return "running";
    case 'S':
      return "sleeping";
    case 'D':
      return "waiting on I/O";
    case 'T':
      return "stopped";
    case 't':
      return "traced";
    case 'Z':
      return "zombie";
    case 'X':
      return "dead";
    case 'I':
      return "idle";
    default:
      return "unknown";
  }
}

std::string Demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&free)> demangled(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

// The executable's symbol table first, then the dynamic symbols of shared
// objects (Debian's libraries keep no other), then the object and offset.
std::string SymbolFor(void* pc) {
  char name[1024];
  // absl's demangler leaves some names (those with ABI tags) mangled.
  if (absl::Symbolize(pc, name, sizeof name)) return name[0] == '_' ? Demangled(name) : name;
  Dl_info info;
  if (dladdr(pc, &info) != 0) {
    const char* object = info.dli_fname != nullptr ? strrchr(info.dli_fname, '/') : nullptr;
    object = object != nullptr ? object + 1 : info.dli_fname;
    if (info.dli_sname != nullptr) {
      return absl::StrCat(Demangled(info.dli_sname), " (", object ? object : "?", ")");
    }
    if (object != nullptr) {
      return absl::StrFormat(
          "%s+0x%x", object,
          reinterpret_cast<uintptr_t>(pc) - reinterpret_cast<uintptr_t>(info.dli_fbase));
    }
  }
  return "??";
}

void AppendFrames(std::string& out, void* const* frames, int depth) {
  for (int i = 0; i < depth; ++i) {
    absl::StrAppendFormat(&out, "    #%-2d %p %s\n", i, frames[i], SymbolFor(frames[i]));
  }
}

}  // namespace

absl::Status InstallThreadSampler(int signal) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  if (g_installed_signal.load() == signal) return absl::OkStatus();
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
  // The first backtrace() loads the unwinder, which allocates: never in the handler.
  void* warm_up[4];
  backtrace(warm_up, 4);
  absl::InitializeSymbolizer(program_invocation_name);

  struct sigaction action {};
  action.sa_sigaction = &SampleHandler;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(signal, &action, nullptr) != 0) {
    return absl::InternalError(absl::StrCat("cannot install a handler for signal ", signal));
  }
  g_installed_signal.store(signal);
  return absl::OkStatus();
}

std::string CaptureThreadDump(const ThreadDumpOptions& options) {
  static std::mutex one_dump_at_a_time;
  std::lock_guard<std::mutex> lock(one_dump_at_a_time);
  static uint64_t generation_counter = 0;  // Guarded by one_dump_at_a_time.

  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  const int64_t started = MonotonicNanos();
  int64_t longest_pause_ns = 0;
  int sampled = 0;
  std::vector<TaskInfo> tasks = ListTasks();
  std::string out = absl::StrFormat("Threads of process %d: %d\n", getpid(), tasks.size());

  for (const TaskInfo& task : tasks) {
    absl::StrAppendFormat(&out, "\nThread %d \"%s\" %s, cpu user %.3fs system %.3fs\n", task.tid,
                          task.name, StateName(task.state), task.user_seconds, task.system_seconds);
    if (task.tid == self) {
      void* frames[kMaxFrames];
      int depth = backtrace(frames, kMaxFrames);
      out += "    (this thread is writing the dump)\n";
      AppendFrames(out, frames, depth);
      continue;
    }
    if (g_installed_signal.load() == 0) {
      out += "    stack not sampled: no sampling signal is installed\n";
      continue;
    }

    if (PhaseOf(g_slot.state.load()) == kWriting) {
      out += "    stack not sampled: an earlier thread never finished its sampling handler\n";
      continue;
    }
    const uint64_t generation = ++generation_counter & 0xffffffff;
    g_slot.state.store(State(generation, kWaiting), std::memory_order_release);
    g_slot.request.store(static_cast<uint64_t>(task.tid) << 32 | generation,
                         std::memory_order_release);
    const int64_t timeout_ns = options.answer_timeout.count() * 1'000'000;
    bool sent = syscall(SYS_tgkill, getpid(), task.tid, options.signal) == 0;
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
      ++sampled;
      longest_pause_ns = std::max(longest_pause_ns, g_slot.pause_ns);
      AppendFrames(out, g_slot.frames + kHandlerFrames, std::max(0, g_slot.depth - kHandlerFrames));
    } else if (!sent) {
      out += "    stack not sampled: the thread ended before it could be signalled\n";
    } else if (PhaseOf(state) == kWriting) {
      absl::StrAppendFormat(&out,
                            "    stack not sampled: its sampling handler did not finish within "
                            "%d ms\n",
                            2 * options.answer_timeout.count());
    } else {
      absl::StrAppendFormat(&out,
                            "    stack not sampled: the thread did not answer within %d ms (it "
                            "blocks the sampling signal, or is stopped)\n",
                            options.answer_timeout.count());
    }
  }
  absl::StrAppendFormat(&out, "\nSampled %d of %d threads in %.3f ms; longest pause %.1f us\n",
                        sampled, tasks.size() > 0 ? tasks.size() - 1 : 0,
                        (MonotonicNanos() - started) / 1e6, longest_pause_ns / 1e3);
  return out;
}

}  // namespace qvrpc
