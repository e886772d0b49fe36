// A test host (this process, as root) serving the diagnostics service while a
// hostile peer (tests/hostile_peer.cc) attacks it at the HTTP/2 level, as
// uid 65534 and as root, and root's client calls it every 200 ms. Each attack
// runs for 20 s (QVRPC_ATTACK_SECONDS changes that) and prints what it took
// of the host as a table row: attack, attacker, time, peak resident memory
// rise, the rise left after it, descriptors (sockets) at most, the accept
// thread's and the refusal thread's CPU, root's calls served, their median
// and slowest time, and what the attacker saw.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "as_other_user.h"
#include "cli_support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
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
// The accept thread's share of a CPU. It reads nothing past the preface, so
// what it spends goes on accepting and looking up callers (before the
// service answered refused callers itself, CONTINUATION frames took 90%).
constexpr double kAcceptCpuBound = 0.2;
// A flood of connections sets that share by its own rate (9 to 20% at the
// rates two cores reach here), so there the bound is on each connection's
// cost: 20 to 50 us of accepting, looking up and handing over.
constexpr double kAcceptCpuPerConnectionBound = 200e-6;
// Sockets besides the attacker's: root's client's connections, the one
// being closed over its budget, the netlink socket of a caller lookup.
constexpr int kSocketMargin = 4;
// Other descriptors the host opens meanwhile: the pipes to the client and
// the attacker, and what a dump opens (perf events, the files of modules
// that a thread's stack reaches for the first time).
constexpr int kDescriptorMargin = 20;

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

// The CPU time, in clock ticks, of this process's thread named `name`; -1 if none.
long ThreadTicks(const std::string& name) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  long ticks = -1;
  while (dirent* entry = readdir(tasks)) {
    std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::string comm;
    std::getline(std::ifstream(task + "/comm"), comm);
    if (entry->d_name[0] == '.' || comm != name) continue;
    std::string stat;
    std::getline(std::ifstream(task + "/stat"), stat);
    // Fields 14 and 15 (utime, stime) come 11 and 12 fields after the
    // parenthesised name, which may hold spaces.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::atol(field.c_str());
      if (i == 15) stime = std::atol(field.c_str());
    }
    ticks = utime + stime;
  }
  closedir(tasks);
  return ticks;
}

struct Attack {
  const char* name;
  int connections;
  // Whether the service keeps its bounds on memory and descriptors, and
  // serves every call of root's, when root is the attacker. Root is admitted,
  // so its bytes go to gRPC's own HTTP/2 stack, which in gRPC 1.51 bounds
  // neither endless CONTINUATION frames, nor acknowledgements that pile up
  // for a peer that does not read them, nor streams reset as soon as opened.
  bool bounded_from_root;
  // Whether it opens connections as fast as it can, each doing little.
  bool floods_connections = false;
};

// The rapid reset comes last: from root, what it takes stays with the allocator.
const Attack kAttacks[] = {
    {"continuation", 4, false},     {"settings_ping", 4, false},    {"hpack", 4, true},
    {"slowloris_preface", 8, true}, {"slowloris_headers", 8, true}, {"connection_flood", 4, true, true},
    {"rapid_reset", 4, false},
};

// What one attack took of the host.
struct Toll {
  long peak_rise = 0;   // VmHWM during the attack less VmRSS before it, bytes.
  long after_rise = 0;  // VmRSS once the attack has ended less VmRSS before it.
  // When the attack was stopped at kMemoryCap, if it was.
  std::optional<std::chrono::milliseconds> capped_after;
  Descriptors most_descriptors;
  Descriptors descriptors_before;
  double accept_cpu = 0;  // Share of one CPU.
  double accept_cpu_seconds = 0;
  long connections = 0;  // As the attacker counted them.
  double refusal_cpu = 0;
  int calls = 0;
  int calls_served = 0;
  std::chrono::milliseconds median{0};
  std::chrono::milliseconds slowest{0};
  std::string attacker;
  std::string failed_calls;  // The first few.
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

  // Runs the attack while root's client calls every 200 ms.
  Toll Endure(const Attack& attack, bool as_root) {
    int seconds = AttackSeconds();
    Toll toll;
    toll.descriptors_before = OpenDescriptors();
    toll.most_descriptors = toll.descriptors_before;
    long resident_before = StatusBytes("VmRSS");
    ResetPeakResident();
    long ticks_before = ThreadTicks("qvrpc-accept");
    long refusal_ticks_before = ThreadTicks("qvrpc-refuse");
    auto start = Clock::now();

    std::atomic<pid_t> attacker_pid{0};
    std::atomic<bool> attack_over{false};
    std::thread attacker([&] {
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

    std::vector<std::chrono::milliseconds> latencies;
    for (int i = 0; !attack_over; ++i) {
      std::this_thread::sleep_until(start + i * std::chrono::milliseconds(200));
      if (attack_over) break;
      // Not RunCli: where gRPC cannot bound the attack, a call that times out
      // is measured, not a failure; where it can, every call must be served.
      ProcessResult call = RunProcess(
          QVRPC_CLI_PATH,
          {"qvrpc_internal_service_cli", i % 2 == 0 ? "get_logging_config" : "get_threads"},
          {.timeout = std::chrono::seconds(30)});
      ++toll.calls;
      if (call.exit_code == 0) {
        ++toll.calls_served;
      } else if (toll.calls - toll.calls_served <= 3) {
        toll.failed_calls += "call " + std::to_string(i) + " failed after " +
                             std::to_string(call.elapsed.count()) + " ms: " + call.standard_error;
      }
      latencies.push_back(call.elapsed);
    }
    attacker.join();
    watcher.join();
    auto attack_time = std::chrono::duration<double>(Clock::now() - start);
    double ticks = sysconf(_SC_CLK_TCK) * attack_time.count();
    toll.accept_cpu = (ThreadTicks("qvrpc-accept") - ticks_before) / ticks;
    toll.accept_cpu_seconds = toll.accept_cpu * attack_time.count();
    if (size_t at = toll.attacker.find("connections="); at != std::string::npos) {
      toll.connections = std::strtol(toll.attacker.c_str() + at + 12, nullptr, 10);
    }
    toll.refusal_cpu = (ThreadTicks("qvrpc-refuse") - refusal_ticks_before) / ticks;
    toll.peak_rise = StatusBytes("VmHWM") - resident_before;

    // What is left once the service has closed the attacker's connections.
    for (int i = 0; i < 100 && OpenDescriptors().sockets > toll.descriptors_before.sockets; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    toll.after_rise = StatusBytes("VmRSS") - resident_before;
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
      toll.median = latencies[latencies.size() / 2];
      toll.slowest = latencies.back();
    }
    std::string capped = toll.capped_after ? " (attack stopped at " +
                                                 std::to_string(kMemoryCap / kMiB) + " MiB after " +
                                                 std::to_string(toll.capped_after->count()) + " ms)"
                                           : "";
    std::printf(
        "| %s | %s | %d s | %.1f MiB%s | %+.1f MiB | %+d (%+d sockets) | %.1f%% | %.1f%% | %d/%d "
        "| %lld ms | %lld ms | %s",
        attack.name, as_root ? "root" : "65534", seconds,
        static_cast<double>(toll.peak_rise) / kMiB, capped.c_str(),
        static_cast<double>(toll.after_rise) / kMiB,
        toll.most_descriptors.all - toll.descriptors_before.all,
        toll.most_descriptors.sockets - toll.descriptors_before.sockets, 100 * toll.accept_cpu,
        100 * toll.refusal_cpu, toll.calls_served, toll.calls,
        static_cast<long long>(toll.median.count()), static_cast<long long>(toll.slowest.count()),
        toll.attacker.c_str());
    if (!toll.failed_calls.empty()) std::printf("  %s", toll.failed_calls.c_str());
    std::fflush(stdout);
    return toll;
  }

  AsOtherUser other_user_;
  std::unique_ptr<DiagnosticsService> service_;
};

void ExpectAcceptThreadFree(const Attack& attack, const Toll& toll) {
  if (!attack.floods_connections) {
    EXPECT_LT(toll.accept_cpu, kAcceptCpuBound);
    return;
  }
  ASSERT_GT(toll.connections, 0) << toll.attacker;
  EXPECT_LT(toll.accept_cpu_seconds / toll.connections, kAcceptCpuPerConnectionBound)
      << toll.connections << " connections, " << toll.accept_cpu_seconds << " s";
}

void ExpectDescriptorsWithin(const Toll& toll, int budget) {
  EXPECT_LE(toll.most_descriptors.sockets,
            toll.descriptors_before.sockets + budget + kSocketMargin);
  EXPECT_LE(toll.most_descriptors.all, toll.descriptors_before.all + budget + kDescriptorMargin);
}

// A refused caller's bytes never reach gRPC: every attack is bounded.
TEST_P(HostilePeerTest, FromARefusedUserTakesLittleAndRootIsServed) {
  const Attack& attack = GetParam();
  Toll toll = Endure(attack, /*as_root=*/false);
  // Under AddressSanitizer every allocation carries redzones and freed memory
  // waits in quarantine.
  long memory_bound = (kSanitized ? 64 : 16) * kMiB;
  EXPECT_LT(toll.peak_rise, memory_bound);
  EXPECT_LT(toll.after_rise, memory_bound);
  DiagnosticsServiceOptions defaults;
  ExpectDescriptorsWithin(toll, defaults.max_refused_connections);
  ExpectAcceptThreadFree(attack, toll);
  EXPECT_GT(toll.calls, 0);
  EXPECT_EQ(toll.calls_served, toll.calls) << toll.failed_calls;
}

// Root is admitted, so its bytes go to gRPC, but never on the accept thread.
// Where gRPC cannot bound an attack, the rest is measured and printed, not
// asserted.
TEST_P(HostilePeerTest, FromRootLeavesTheAcceptThreadFree) {
  const Attack& attack = GetParam();
  Toll toll = Endure(attack, /*as_root=*/true);
  ExpectAcceptThreadFree(attack, toll);
  // The connection budget is the service's own, whoever calls.
  DiagnosticsServiceOptions defaults;
  ExpectDescriptorsWithin(toll, defaults.max_connections);
  if (!attack.bounded_from_root) return;
  long memory_bound = (kSanitized ? 64 : 16) * kMiB;
  EXPECT_LT(toll.peak_rise, memory_bound);
  EXPECT_EQ(toll.calls_served, toll.calls) << toll.failed_calls;
}

INSTANTIATE_TEST_SUITE_P(Attacks, HostilePeerTest, ::testing::ValuesIn(kAttacks),
                         [](const ::testing::TestParamInfo<Attack>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace qvrpc::testing
