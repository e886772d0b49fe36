// A test host (this process, as root) serving the diagnostics service while a
// hostile peer (tests/hostile_peer.cc) attacks it at the HTTP/2 level, as
// uid 65534 and as root, and root's client calls it every 200 ms. Each attack
// runs for 20 s (QVRPC_ATTACK_SECONDS changes that) and prints what it took
// of the host as a table row: attack, attacker, time, peak resident memory
// rise, the rise left after it, descriptors (sockets) at most, the CPU time
// of the service's accept and refusal threads per connection (the
// attacker's and root's client's) and their shares of a CPU, the work rate
// of a CPU-bound thread of the host against its rate without the attack,
// root's calls served, their median and slowest time, and what the attacker
// saw; root's median is followed by its median without the attack, under
// the same CPU contention. Every bound is per connection, or a ratio of the
// host's own work, so that it means the same on 2 cores and on 8: a flood's
// rate follows the attacker's cores.

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "as_other_user.h"
#include "cli_support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "qvrpc/qvrpc_internal_service/connections/background_priority.h"
#include "qvrpc/qvrpc_internal_service/diagnostics_service.h"

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed memory in a quarantine of 256 MiB by default,
// which the allocations of thousands of short connections fill: resident
// memory would then show the quarantine rather than what the service holds.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
#endif

namespace qvrpc::testing {
namespace {

using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr long kMiB = 1024 * 1024;
// Past this rise of the host's memory the attack is stopped, whatever the
// test asserts, so that an unbounded one cannot take the machine.
constexpr long kMemoryCap = 512 * kMiB;
// And for each KiB the attacker sent: a reset frees what the caller has sent
// and what waits in its own send buffer (up to 4 MiB of frames when the
// service's threads, behind the host's, are slow to accept), and the kernel
// does that on the thread that resets. Measured 0.016 us per KiB of 16 KiB
// frames, 0.05 of 640-byte writes.
constexpr double kRefusedCpuPerKiB = 0.1e-6;
// AddressSanitizer slows the service's own code, not the kernel's: 1.5
// times in a flood, where the kernel's work is most of a connection's cost,
// 4 times in a slowloris, where the accept thread's own is.
constexpr double kSanitizerSlowdown = kSanitized ? 4 : 1;
// The accept thread's CPU time for each connection (the attacker's and
// root's client's) when root attacks: it must never read an admitted
// caller's HTTP/2 (a CONTINUATION flood once held it 10 s per connection).
// Measured 13 us in a flood of connections, and 0.3 to 2 ms where the
// attacker holds a few connections and root's calls are most of them: each
// starts a hand-off thread.
constexpr double kAdmittedCpuPerConnectionBound = 5e-3;
// A CPU-bound thread of the host keeps at least this much of its work rate
// under a refused caller's flood: the service's threads run behind the host's
// (nice 19), and the attacker is kept off the worker's CPU, since its own
// CPU use is not the service's doing.
constexpr double kWorkRateKept = 0.9;
// Connections of one round of accepts, whose descriptors are held at once
// while their callers are looked up.
constexpr int kAcceptRound = 16;
// Sockets besides the attacker's held ones: one round of accepts, root's
// client's connections, the netlink socket of a lookup of its own.
constexpr int kSocketMargin = kAcceptRound + 4;
// Other descriptors the host opens meanwhile: the pipes to the client and
// the attacker, and what a dump opens (perf events, the files of modules
// that a thread's stack reaches for the first time).
constexpr int kDescriptorMargin = kAcceptRound + 20;

int AttackSeconds() {
  const char* seconds = std::getenv("QVRPC_ATTACK_SECONDS");
  return seconds != nullptr && std::atoi(seconds) > 0 ? std::atoi(seconds) : 20;
}

struct Descriptors {
  int all = 0;
  int sockets = 0;
};

Descriptors OpenDescriptors() {
  Descriptors open;
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) return open;
  while (dirent* entry = readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    ++open.all;
    char target[32] = {};
    std::string path = std::string("/proc/self/fd/") + entry->d_name;
    if (readlink(path.c_str(), target, sizeof target - 1) > 0 &&
        std::string_view(target).starts_with("socket:")) {
      ++open.sockets;
    }
  }
  closedir(directory);
  --open.all;  // The listing's own descriptor.
  return open;
}

// A "Vm...:  123 kB" line of /proc/self/status, in bytes.
long StatusBytes(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1) * 1024;
  }
  return -1;
}

// Makes VmHWM start again from the current resident size.
void ResetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The CPU time, in seconds, of this process's threads named `name`
// (schedstat's run time, in nanoseconds).
double ThreadSeconds(const std::string& name) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  long long nanoseconds = 0;
  while (dirent* entry = readdir(tasks)) {
    std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::string comm;
    std::getline(std::ifstream(task + "/comm"), comm);
    if (entry->d_name[0] == '.' || comm != name) continue;
    long long run_time = 0;
    std::ifstream(task + "/schedstat") >> run_time;
    nanoseconds += run_time;
  }
  closedir(tasks);
  return nanoseconds * 1e-9;
}

// The CPUs this process may run on.
std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

void RunCallingThreadOn(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// Calls `visit` with the id of each thread of this process.
template <typename Visit>
void ForEachThread(Visit visit) {
  DIR* directory = opendir("/proc/self/task");
  if (directory == nullptr) return;
  while (dirent* entry = readdir(directory)) {
    if (entry->d_name[0] != '.') visit(static_cast<pid_t>(std::atoi(entry->d_name)));
  }
  closedir(directory);
}

// While it lives, keeps this process's threads at the host's priority off
// the worker's CPU, but for the worker (the one thread already held to that
// CPU alone): root's calls, the dumps they ask for and root's client run at
// the host's priority as much before the attack as during it, and on two
// CPUs where the scheduler happened to put them would decide the worker's
// rate. The service's threads behind the host (nice 19), whose work the
// rate is to show, stay where they are. Threads those it moves start are
// kept off too, as they inherit their CPUs.
class HostThreadsOff {
 public:
  HostThreadsOff(int worker_cpu, const std::vector<int>& cpus) : cpus_(cpus) {
    std::vector<int> others;
    for (int cpu : cpus) {
      if (cpu != worker_cpu) others.push_back(cpu);
    }
    Pin(others, worker_cpu);
  }
  ~HostThreadsOff() { Pin(cpus_, -1); }
  HostThreadsOff(const HostThreadsOff&) = delete;
  HostThreadsOff& operator=(const HostThreadsOff&) = delete;

 private:
  // Sets the CPUs of each thread at the host's priority that is not held to
  // `worker_cpu` alone.
  static void Pin(const std::vector<int>& to, int worker_cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : to) CPU_SET(cpu, &set);
    ForEachThread([&](pid_t tid) {
      errno = 0;
      const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
      if (errno != 0 || nice >= kBackgroundNice) return;
      cpu_set_t now;
      if (worker_cpu >= 0 && sched_getaffinity(tid, sizeof now, &now) == 0 &&
          CPU_COUNT(&now) == 1 && CPU_ISSET(worker_cpu, &now)) {
        return;
      }
      sched_setaffinity(tid, sizeof set, &set);
    });
  }

  std::vector<int> cpus_;
};

// A CPU-bound thread of the host, on a CPU of its own choosing: counts the
// rounds of a busy loop it makes.
class Worker {
 public:
  explicit Worker(int cpu)
      : thread_([this, cpu] {
          RunCallingThreadOn({cpu});
          pthread_setname_np(pthread_self(), "host-worker");
          on_its_cpu_ = true;
          uint64_t value = 1;
          while (!stop_.load(std::memory_order_relaxed)) {
            for (int i = 0; i < 10000; ++i) {
              value = value * 6364136223846793005u + 1442695040888963407u;
              // Keeps the loop from being folded away.
              asm volatile("" : "+r"(value));
            }
            rounds_.fetch_add(1, std::memory_order_relaxed);
          }
        }) {
    // Others are told apart from it by its CPU (HostThreadsOff).
    while (!on_its_cpu_) std::this_thread::yield();
  }
  ~Worker() {
    stop_ = true;
    thread_.join();
  }
  long rounds() const { return rounds_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> on_its_cpu_{false};
  std::atomic<long> rounds_{0};
  std::thread thread_;
};

struct Attack {
  const char* name;
  int connections;
  // The accept and refusal threads' CPU time for each connection (the
  // attacker's and root's client's) when a refused user attacks: accepting
  // it, looking up its caller with those of its round, and resetting it
  // (penalised) or its HTTP/2 exchange (the first few). Where connections
  // come many at a time, measured 16 to 22 us on a virtual machine on which
  // accepting and resetting a connection alone costs 12 to 17 (before
  // penalties, 70 to 85 us). A slowloris connection comes alone: it pays
  // for a wake-up of the accept thread too (50 to 150 us there).
  double refused_cpu_per_connection;
  // Whether the service keeps its bounds on memory and descriptors, and
  // serves every call of root's, when root is the attacker. Root is admitted,
  // so its bytes go to gRPC's own HTTP/2 stack, which in gRPC 1.51 bounds
  // neither endless CONTINUATION frames, nor acknowledgements that pile up
  // for a peer that does not read them, nor streams reset as soon as opened.
  bool bounded_from_root;
};

// The rapid reset comes last: from root, what it takes stays with the allocator.
const Attack kAttacks[] = {
    {"continuation", 4, 40e-6, false},
    {"settings_ping", 4, 40e-6, false},
    {"hpack", 4, 40e-6, true},
    {"slowloris_preface", 8, 300e-6, true},
    {"slowloris_headers", 8, 300e-6, true},
    {"connection_flood", 4, 40e-6, true},
    {"rapid_reset", 4, 40e-6, false},
};

// How long the worker's rate is measured without an attack, root's calls going on.
constexpr std::chrono::seconds kBaselineTime{4};

// Root's client's calls, every 200 ms, alternating get_logging_config and
// get_threads.
struct RootCalls {
  int calls = 0;
  int served = 0;
  std::vector<std::chrono::milliseconds> latencies;
  std::string failed;  // The first few.

  // Calls until `over` says so.
  template <typename Over>
  void Make(Over over) {
    auto start = Clock::now();
    for (int i = 0; !over(); ++i) {
      std::this_thread::sleep_until(start + i * std::chrono::milliseconds(200));
      if (over()) break;
      // Not RunCli: where gRPC cannot bound the attack, a call that times out
      // is measured, not a failure; where it can, every call must be served.
      ProcessResult call = RunProcess(
          QVRPC_CLI_PATH,
          {"qvrpc_internal_service_cli", i % 2 == 0 ? "get_logging_config" : "get_threads"},
          {.timeout = std::chrono::seconds(30)});
      ++calls;
      if (call.exit_code == 0) {
        ++served;
      } else if (calls - served <= 3) {
        failed += "call " + std::to_string(i) + " failed after " +
                  std::to_string(call.elapsed.count()) + " ms: " + call.standard_error;
      }
      latencies.push_back(call.elapsed);
    }
  }
};

// What one attack took of the host.
struct Toll {
  long peak_rise = 0;   // VmHWM during the attack less VmRSS before it, bytes.
  long after_rise = 0;  // VmRSS once the attack has ended less VmRSS before it.
  // When the attack was stopped at kMemoryCap, if it was.
  std::optional<std::chrono::milliseconds> capped_after;
  Descriptors most_descriptors;
  Descriptors descriptors_before;
  double accept_seconds = 0;   // CPU time of the accept thread.
  double refusal_seconds = 0;  // And of the refusal thread.
  double attack_seconds = 0;
  long connections = 0;  // As the attacker counted them, with root's calls.
  double sent_kib = 0;   // What the kernel took from the attacker.
  // The worker's rate during the attack over its rate before, if measured.
  std::optional<double> work_rate_kept;
  RootCalls root;
  std::chrono::milliseconds median{0};
  std::chrono::milliseconds slowest{0};
  // Root's median where the worker's rate was measured without the attack.
  std::optional<std::chrono::milliseconds> unattacked_median;
  std::string attacker;

  double CpuPerConnection(double seconds) const {
    return connections > 0 ? seconds / connections : seconds;
  }
};

class HostilePeerTest : public ::testing::TestWithParam<Attack> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: attacks as uid 65534 through setpriv";
    other_user_.Copy(QVRPC_HOSTILE_PEER_PATH);
    auto service = DiagnosticsService::Start({});
    ASSERT_TRUE(service.ok()) << service.status() << "\n" << kPortTaken;
    service_ = std::move(*service);
    // The first dump reads the symbol tables; later ones find them cached.
    for (const char* subcommand : {"get_threads", "get_threads", "get_logging_config"}) {
      ASSERT_EQ(RunCli({subcommand}).exit_code, 0);
    }
  }

  // Runs the attack while root's client calls every 200 ms. With
  // `measure_work_rate`, and two CPUs or more, a CPU-bound thread of the host
  // runs on the first CPU and the attacker on the others, and the thread's
  // rate is measured first without the attack.
  Toll Endure(const Attack& attack, bool as_root, bool measure_work_rate) {
    int seconds = AttackSeconds();
    Toll toll;
    std::vector<int> cpus = AllowedCpus();
    std::optional<Worker> worker;
    std::optional<HostThreadsOff> host_threads_off;
    std::optional<double> baseline_rate;
    if (measure_work_rate && cpus.size() >= 2) {
      worker.emplace(cpus.front());
      host_threads_off.emplace(cpus.front(), cpus);
      // Threads as busy as the attacker's, where the attacker will run: root's
      // client and the host's dumps of it compete for the same CPUs then as
      // during the attack, so that only what the service spends on the
      // attacker's connections tells the two rates apart.
      std::atomic<bool> baseline_over{false};
      std::vector<std::thread> spinners;
      for (int i = 0; i < attack.connections; ++i) {
        spinners.emplace_back([&] {
          RunCallingThreadOn(std::vector<int>(cpus.begin() + 1, cpus.end()));
          while (!baseline_over.load(std::memory_order_relaxed)) {
          }
        });
      }
      RootCalls unattacked;
      auto baseline_start = Clock::now();
      long rounds_before = worker->rounds();
      unattacked.Make([&] { return Clock::now() - baseline_start >= kBaselineTime; });
      baseline_rate = (worker->rounds() - rounds_before) /
                      std::chrono::duration<double>(Clock::now() - baseline_start).count();
      baseline_over = true;
      for (std::thread& spinner : spinners) spinner.join();
      std::sort(unattacked.latencies.begin(), unattacked.latencies.end());
      if (!unattacked.latencies.empty()) {
        toll.unattacked_median = unattacked.latencies[unattacked.latencies.size() / 2];
      }
    }
    toll.descriptors_before = OpenDescriptors();
    toll.most_descriptors = toll.descriptors_before;
    long resident_before = StatusBytes("VmRSS");
    ResetPeakResident();
    double accept_before = ThreadSeconds("qvrpc-accept");
    double refusal_before = ThreadSeconds("qvrpc-refuse");
    long rounds_before = worker ? worker->rounds() : 0;
    auto start = Clock::now();

    std::atomic<pid_t> attacker_pid{0};
    std::atomic<bool> attack_over{false};
    std::thread attacker([&] {
      // The attacker's processes inherit this thread's CPUs.
      if (worker) RunCallingThreadOn(std::vector<int>(cpus.begin() + 1, cpus.end()));
      std::vector<std::string> arguments = {attack.name, std::to_string(seconds),
                                            std::to_string(attack.connections)};
      ProcessOptions options{.timeout = std::chrono::seconds(seconds + 60), .pid = &attacker_pid};
      ProcessResult result = as_root ? RunProcess(
                                           QVRPC_HOSTILE_PEER_PATH,
                                           [&] {
                                             arguments.insert(arguments.begin(), "hostile_peer");
                                             return arguments;
                                           }(),
                                           options)
                                     : other_user_.Run(QVRPC_HOSTILE_PEER_PATH, arguments, options);
      toll.attacker = result.standard_output + result.standard_error;
      attack_over = true;
    });
    std::thread watcher([&] {
      while (!attack_over) {
        Descriptors open = OpenDescriptors();
        toll.most_descriptors.all = std::max(toll.most_descriptors.all, open.all);
        toll.most_descriptors.sockets = std::max(toll.most_descriptors.sockets, open.sockets);
        if (!toll.capped_after && StatusBytes("VmRSS") - resident_before > kMemoryCap &&
            attacker_pid != 0) {
          toll.capped_after =
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
          kill(attacker_pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    toll.root.Make([&] { return attack_over.load(); });
    attacker.join();
    watcher.join();
    toll.attack_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (baseline_rate) {
      double rate = (worker->rounds() - rounds_before) / toll.attack_seconds;
      toll.work_rate_kept = *baseline_rate > 0 ? rate / *baseline_rate : 0;
    }
    worker.reset();
    host_threads_off.reset();
    toll.accept_seconds = ThreadSeconds("qvrpc-accept") - accept_before;
    toll.refusal_seconds = ThreadSeconds("qvrpc-refuse") - refusal_before;
    if (size_t at = toll.attacker.find("connections="); at != std::string::npos) {
      toll.connections = std::strtol(toll.attacker.c_str() + at + 12, nullptr, 10);
    }
    toll.connections += toll.root.calls;
    if (size_t at = toll.attacker.find("sent="); at != std::string::npos) {
      toll.sent_kib = std::strtod(toll.attacker.c_str() + at + 5, nullptr) / 1024;
    }
    toll.peak_rise = StatusBytes("VmHWM") - resident_before;

    // What is left once the service has closed the attacker's connections.
    for (int i = 0; i < 100 && OpenDescriptors().sockets > toll.descriptors_before.sockets; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    toll.after_rise = StatusBytes("VmRSS") - resident_before;
    std::vector<std::chrono::milliseconds> latencies = toll.root.latencies;
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
      toll.median = latencies[latencies.size() / 2];
      toll.slowest = latencies.back();
    }
    Print(attack, as_root, seconds, toll);
    return toll;
  }

  static void Print(const Attack& attack, bool as_root, int seconds, const Toll& toll) {
    std::string capped = toll.capped_after ? " (attack stopped at " +
                                                 std::to_string(kMemoryCap / kMiB) + " MiB after " +
                                                 std::to_string(toll.capped_after->count()) + " ms)"
                                           : "";
    std::string unattacked =
        toll.unattacked_median ? std::to_string(toll.unattacked_median->count()) + " ms unattacked"
                               : "-";
    std::string work_rate = toll.work_rate_kept
                                ? std::to_string(static_cast<int>(100 * *toll.work_rate_kept)) + "%"
                                : "-";
    std::printf(
        "| %s | %s | %d s | %.1f MiB%s | %+.1f MiB | %+d (%+d sockets) | %.1f us | %.1f us "
        "| %.1f%% | %.1f%% | %s | %d/%d | %lld ms (%s) | %lld ms | %s",
        attack.name, as_root ? "root" : "65534", seconds,
        static_cast<double>(toll.peak_rise) / kMiB, capped.c_str(),
        static_cast<double>(toll.after_rise) / kMiB,
        toll.most_descriptors.all - toll.descriptors_before.all,
        toll.most_descriptors.sockets - toll.descriptors_before.sockets,
        1e6 * toll.CpuPerConnection(toll.accept_seconds),
        1e6 * toll.CpuPerConnection(toll.refusal_seconds),
        100 * toll.accept_seconds / toll.attack_seconds,
        100 * toll.refusal_seconds / toll.attack_seconds, work_rate.c_str(), toll.root.served,
        toll.root.calls, static_cast<long long>(toll.median.count()), unattacked.c_str(),
        static_cast<long long>(toll.slowest.count()), toll.attacker.c_str());
    if (!toll.root.failed.empty()) std::printf("  %s", toll.root.failed.c_str());
    std::fflush(stdout);
  }

  AsOtherUser other_user_;
  std::unique_ptr<DiagnosticsService> service_;
};

void ExpectDescriptorsWithin(const Toll& toll, int budget) {
  EXPECT_LE(toll.most_descriptors.sockets,
            toll.descriptors_before.sockets + budget + kSocketMargin);
  EXPECT_LE(toll.most_descriptors.all, toll.descriptors_before.all + budget + kDescriptorMargin);
}

// A refused caller's bytes never reach gRPC: every attack is bounded, each
// connection costs the service little, and the host's own work goes on.
TEST_P(HostilePeerTest, FromARefusedUserTakesLittleAndRootIsServed) {
  const Attack& attack = GetParam();
  Toll toll = Endure(attack, /*as_root=*/false, /*measure_work_rate=*/true);
  // Under AddressSanitizer every allocation carries redzones and freed memory
  // waits in quarantine.
  long memory_bound = (kSanitized ? 64 : 16) * kMiB;
  EXPECT_LT(toll.peak_rise, memory_bound);
  EXPECT_LT(toll.after_rise, memory_bound);
  DiagnosticsServiceOptions defaults;
  ExpectDescriptorsWithin(toll, defaults.max_refused_connections);
  ASSERT_GT(toll.connections, toll.root.calls) << toll.attacker;
  EXPECT_LT(toll.accept_seconds + toll.refusal_seconds,
            kSanitizerSlowdown * (toll.connections * attack.refused_cpu_per_connection +
                                  toll.sent_kib * kRefusedCpuPerKiB))
      << toll.connections << " connections, " << toll.sent_kib << " KiB, " << toll.accept_seconds
      << " s accepting, " << toll.refusal_seconds << " s refusing";
  if (toll.work_rate_kept) {
    EXPECT_GE(*toll.work_rate_kept, kWorkRateKept);
  } else {
    std::printf("  (one CPU only: the host's work rate is not measured)\n");
  }
  EXPECT_GT(toll.root.calls, 0);
  EXPECT_EQ(toll.root.served, toll.root.calls) << toll.root.failed;
}

// Root is admitted, so its bytes go to gRPC, but never on the accept thread.
// Where gRPC cannot bound an attack, the rest is measured and printed, not
// asserted.
TEST_P(HostilePeerTest, FromRootLeavesTheAcceptThreadFree) {
  const Attack& attack = GetParam();
  Toll toll = Endure(attack, /*as_root=*/true, /*measure_work_rate=*/false);
  // An attacker stopped at the memory cap has not said how many connections it made.
  if (!toll.capped_after) {
    ASSERT_GT(toll.connections, toll.root.calls) << toll.attacker;
    EXPECT_LT(toll.CpuPerConnection(toll.accept_seconds),
              kSanitizerSlowdown * kAdmittedCpuPerConnectionBound)
        << toll.connections << " connections, " << toll.accept_seconds << " s";
  }
  // The connection budget is the service's own, whoever calls.
  DiagnosticsServiceOptions defaults;
  ExpectDescriptorsWithin(toll, defaults.max_connections);
  if (!attack.bounded_from_root) return;
  long memory_bound = (kSanitized ? 64 : 16) * kMiB;
  EXPECT_LT(toll.peak_rise, memory_bound);
  EXPECT_EQ(toll.root.served, toll.root.calls) << toll.root.failed;
}

INSTANTIATE_TEST_SUITE_P(Attacks, HostilePeerTest, ::testing::ValuesIn(kAttacks),
                         [](const ::testing::TestParamInfo<Attack>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace qvrpc::testing
