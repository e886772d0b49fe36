// Where the process's pids cgroup is, from captured /proc/self/cgroup and
// /proc/self/mountinfo text, and what its files say.

#include "qvrpc/qvrpc_internal_service/connections/thread_headroom.h"

#include <optional>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace qvrpc {
namespace {

// A machine with both hierarchies, as these test machines are: v1 pids, and
// a v2 mount beside it without the pids controller.
constexpr char kHybridMounts[] =
    "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "39 31 0:36 / /sys/fs/cgroup/pids rw,relatime - cgroup cgroup rw,pids\n"
    "40 31 0:37 / /sys/fs/cgroup/systemd rw,relatime - cgroup cgroup rw,name=systemd\n"
    "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
// A v2-only host, and a container that sees its own cgroup as the root
// (cgroup namespace) or has its host's cgroup bind-mounted.
constexpr char kUnifiedMounts[] =
    "25 20 0:23 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";
constexpr char kBoundMounts[] =
    "612 600 0:23 /system.slice/app.service /sys/fs/cgroup ro,nosuid master:9 - cgroup2 cgroup2 "
    "rw,nsdelegate\n";
constexpr char kV1ControllersTogether[] =
    "39 31 0:36 / /sys/fs/cgroup/pids,cpu rw,relatime - cgroup cgroup rw,cpu,pids\n";

struct DirectoryCase {
  const char* name;
  const char* cgroup;
  const char* mountinfo;
  std::optional<std::string> directory;
};

const DirectoryCase kDirectoryCases[] = {
    {"v1 child", "8:pids:/qvrpc-test\n4:memory:/a\n0::/\n", kHybridMounts,
     "/sys/fs/cgroup/pids/qvrpc-test"},
    {"v1 root", "9:name=systemd:/\n8:pids:/\n0::/\n", kHybridMounts, "/sys/fs/cgroup/pids"},
    {"v1 before v2 whatever the order", "0::/x\n8:pids:/y\n", kHybridMounts,
     "/sys/fs/cgroup/pids/y"},
    {"v1 with other controllers", "3:cpu,pids:/job\n", kV1ControllersTogether,
     "/sys/fs/cgroup/pids,cpu/job"},
    {"v2 only", "0::/system.slice/app.service\n", kUnifiedMounts,
     "/sys/fs/cgroup/system.slice/app.service"},
    {"v2 in a namespace", "0::/\n", kUnifiedMounts, "/sys/fs/cgroup"},
    {"v2 bind-mounted at the process's own", "0::/system.slice/app.service/worker\n", kBoundMounts,
     "/sys/fs/cgroup/worker"},
    {"v2 outside the bound part", "0::/user.slice\n", kBoundMounts, std::nullopt},
    {"v1 pids not mounted", "8:pids:/x\n", kUnifiedMounts, std::nullopt},
    {"nothing", "", kHybridMounts, std::nullopt},
};

TEST(ThreadHeadroomTest, PidsCgroupDirectory) {
  for (const DirectoryCase& test : kDirectoryCases) {
    EXPECT_EQ(PidsCgroupDirectory(test.cgroup, test.mountinfo), test.directory) << test.name;
  }
}

TEST(ThreadHeadroomTest, AThreadLimitCountsWhatIsFree) {
  EXPECT_EQ((ThreadLimit{.name = "pids.max", .limit = 40, .in_use = 38}).free(), 2);
  // Another process of the cgroup may have taken more than the limit once it was lowered.
  EXPECT_EQ((ThreadLimit{.name = "pids.max", .limit = 40, .in_use = 45}).free(), 0);
}

}  // namespace
}  // namespace qvrpc
