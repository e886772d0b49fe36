// The host's limits as /proc and the control groups write them, read from
// captured text, and what a dump makes of the room they leave.

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "qvrpc/qvrpc_internal_service/host/process_limits.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/dump_room.h"

namespace qvrpc {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Optional;

// Feeds literal text and hand-filled structs to the limit code, so the results do not depend on
// the machine's own /proc or cgroups. The tests follow the data from text to decision: a cgroup
// path is found and joined to its mount, limits and counters are parsed, and a chain of groups is
// reduced to the least headroom. PlanDumpRoom then turns headroom, lent reserve and thread count
// into what a dump may do. The last tests pin the wording an operator reads, so changing a phrase
// or a rounding there means changing the expected text too.
constexpr uint64_t kMiB = 1 << 20;

TEST(CgroupPathTest, FindsTheControllersLineAndTheUnifiedOne) {
  // The memory controller shares its line with hugetlb, and its path holds a colon, so the path
  // must run from the second colon to the end of the line. An empty controller name asks for the
  // unified line.
  const std::string hybrid =
      "9:name=systemd:/\n8:pids:/jobs/a\n4:memory,hugetlb:/process_api/b1:x\n0::/user.slice\n";
  EXPECT_THAT(CgroupPathOf(hybrid, "memory"), Optional(std::string("/process_api/b1:x")));
  EXPECT_THAT(CgroupPathOf(hybrid, "pids"), Optional(std::string("/jobs/a")));
  EXPECT_THAT(CgroupPathOf(hybrid, ""), Optional(std::string("/user.slice")));
  // The unified line does not stand in for a named controller that is missing.
  EXPECT_EQ(CgroupPathOf("0::/\n", "memory"), std::nullopt);
  // Lines with no colon or just one give no result instead of a partial path.
  EXPECT_EQ(CgroupPathOf("garbage\n4:memory\n", "memory"), std::nullopt);
}

TEST(CgroupDirectoryTest, JoinsThePathToItsMountWhateverTheMountsRoot) {
  // The fourth field is the mount's root and the fifth is where it is mounted. One line has the
  // optional field "shared:9" before the dash, so the file system type cannot be found by counting
  // fields. A space in a path is written as \040.
  const std::string mountinfo =
      "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
      "39 31 0:36 / /sys/fs/cgroup/pids rw,relatime - cgroup cgroup rw,pids\n"
      "41 31 0:38 /kubepods/pod1 /sys/fs/cgroup/unified rw,relatime shared:9 - cgroup2 cgroup2 rw\n"
      "42 31 0:39 / /mnt/with\\040space rw - cgroup cgroup rw,cpu,cpuacct\n";
  struct Case {
    const char* controller;
    const char* path;
    std::optional<std::string> directory;
  } cases[] = {
      {"memory", "/process_api/b1", "/sys/fs/cgroup/memory/process_api/b1"},
      {"memory", "/", "/sys/fs/cgroup/memory"},
      {"pids", "/jobs/a/", "/sys/fs/cgroup/pids/jobs/a"},
      // A namespace whose root is the pod's group: the path is below it.
      {"", "/kubepods/pod1/app", "/sys/fs/cgroup/unified/app"},
      {"", "/kubepods/pod1", "/sys/fs/cgroup/unified"},
      // A path outside the mount's root is not under this mount.
      {"", "/kubepods/pod10", std::nullopt},
      {"cpu", "/x", "/mnt/with space/x"},
      {"blkio", "/x", std::nullopt},
  };
  for (const Case& c : cases) {
    // The mount's root is cut from the path: "/kubepods/pod1/app" leaves "/app" under the mount
    // point. "/kubepods/pod10" begins with the same characters but is a sibling, so a bare prefix
    // comparison would wrongly accept it.
    EXPECT_EQ(CgroupDirectoryOf(mountinfo, c.controller, c.path), c.directory)
        << c.controller << " " << c.path;
  }
}

TEST(CgroupLimitTest, NumbersMaxAndV1sNoLimit) {
  // A missing limit has two meanings, told apart by `valid`: "max" is a good reading of no limit,
  // while empty text or "12k" is no reading at all.
  struct Case {
    const char* text;
    std::optional<uint64_t> limit;
    bool valid;
  } cases[] = {
      {"536870912\n", 536870912, true},
      {"0", 0, true},
      {"max\n", std::nullopt, true},
      {"9223372036854771712\n", std::nullopt, true},  // v1's "no limit"
      {"", std::nullopt, false},
      {"12k\n", std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of what is expected, so a call that leaves it unset fails.
    bool valid = !c.valid;
    EXPECT_EQ(ParseCgroupLimit(c.text, &valid), c.limit) << c.text;
    EXPECT_EQ(valid, c.valid) << c.text;
  }
}

TEST(StatValueTest, FindsAKeyAtTheStartOfALineOnly) {
  const std::string status = "Name:\tx\nVmSize:\t  123456 kB\nVmRSS:\t 2048 kB\nThreads:\t17\n";
  // The number comes back as written, without scaling by the kB unit.
  EXPECT_THAT(FindStatValue(status, "VmRSS"), Optional(uint64_t{2048}));
  EXPECT_THAT(FindStatValue(status, "Threads"), Optional(uint64_t{17}));
  // "Vm" begins two of the keys but is not a whole key, so it must not match.
  EXPECT_EQ(FindStatValue(status, "Vm"), std::nullopt);
  const std::string stat = "cache 100\ninactive_file 4096\ntotal_inactive_file 8192\n";
  // This key is also the tail of total_inactive_file; the different values show which line was
  // read.
  EXPECT_THAT(FindStatValue(stat, "inactive_file"), Optional(uint64_t{4096}));
  EXPECT_THAT(FindStatValue(stat, "total_inactive_file"), Optional(uint64_t{8192}));
}

TEST(TightestHeadroomTest, TheGroupWithTheLeastRoomBindsWithReclaimableCountedFree) {
  std::optional<uint64_t> limit;
  // Innermost unlimited, the parent 100 MiB with 90 used, the grandparent
  // 1 GiB with 100 used.
  std::vector<CgroupMemory> chain = {
      {std::nullopt, 50 * kMiB}, {100 * kMiB, 90 * kMiB}, {1024 * kMiB, 100 * kMiB}};
  // The rooms are 10 MiB in the parent and 924 MiB in the grandparent. The smaller one binds, and
  // `limit` receives the limit of that same group.
  EXPECT_THAT(TightestHeadroom(chain, 0, &limit), Optional(10 * kMiB));
  EXPECT_THAT(limit, Optional(100 * kMiB));
  // Reclaimable memory is added to the room: 10 + 5 = 15 MiB.
  EXPECT_THAT(TightestHeadroom(chain, 5 * kMiB, &limit), Optional(15 * kMiB));
  // Over its limit (it can be, briefly): no room, not a wrapped number.
  chain = {{10 * kMiB, 12 * kMiB}};
  EXPECT_THAT(TightestHeadroom(chain, 0, &limit), Optional(uint64_t{0}));
  chain = {{std::nullopt, 12 * kMiB}};
  // Clears what the earlier calls left, so the nullopt check below is about this call.
  limit.reset();
  EXPECT_EQ(TightestHeadroom(chain, 0, &limit), std::nullopt);
  EXPECT_EQ(limit, std::nullopt);
}

// Fills in the cgroup half alone; the address-space fields keep their defaults and set no bound.
// The default limit is the "512 MiB" in the texts expected below.
MemoryHeadroom CgroupHeadroom(uint64_t headroom, uint64_t limit = 512 * kMiB) {
  MemoryHeadroom memory;
  memory.cgroup_limit = limit;
  memory.cgroup_headroom = headroom;
  return memory;
}

TEST(DumpRoomTest, WhatFitsInTheRoomLeft) {
  // No limit: nothing is held back.
  DumpRoom free_room = PlanDumpRoom(MemoryHeadroom{}, 0, 1000);
  EXPECT_TRUE(free_room.fits && free_room.with_stacks);
  // The largest value stands for no cap on what modules may take.
  EXPECT_EQ(free_room.image_allowance, UINT64_MAX);
  EXPECT_EQ(free_room.available, std::nullopt);

  // The room is headroom plus `lent`, less the margin kept for the host. `fits` without
  // `with_stacks` means a bare thread list is still possible.
  struct Case {
    uint64_t headroom;
    uint64_t lent;
    long threads;
    bool with_stacks;
    bool fits;
  } cases[] = {
      {64 * kMiB, 0, 10, true, true},
      {1 * kMiB, 8 * kMiB, 10, true, true},  // the reserve makes the room
      {2 * kMiB, 0, 10, false, false},       // under the margin: nothing
      {8 * kMiB, 0, 2000, false, true},      // stacks of 2,000 threads do not fit
      {0, 8 * kMiB, 20000, false, false},
  };
  for (const Case& c : cases) {
    DumpRoom room = PlanDumpRoom(CgroupHeadroom(c.headroom), c.lent, c.threads);
    SCOPED_TRACE(testing::Message() << c.headroom / kMiB << " MiB, " << c.threads << " threads");
    EXPECT_EQ(room.with_stacks, c.with_stacks);
    EXPECT_EQ(room.fits, c.fits);
    ASSERT_TRUE(room.available);
    // The values are unsigned, so the margin is compared before it is subtracted; a room below it
    // is 0, not a huge number.
    EXPECT_EQ(*room.available,
              c.headroom + c.lent > kDumpHostMargin ? c.headroom + c.lent - kDumpHostMargin : 0);
    if (room.with_stacks) {
      // What the modules may take leaves the dump's own cost and the margin.
      EXPECT_LE(room.image_allowance + DumpBytesFor(c.threads), *room.available);
    } else {
      // Without stacks, nothing may be spent on modules.
      EXPECT_EQ(room.image_allowance, 0u);
    }
  }
  // The address space binds where it leaves less room than the cgroup.
  MemoryHeadroom both = CgroupHeadroom(64 * kMiB);
  both.address_space_limit = 256 * kMiB;
  both.address_space_headroom = 6 * kMiB;
  // The 6 MiB of address space is less than the cgroup's 64, and the margin takes 4 of it, leaving
  // 2.
  EXPECT_THAT(PlanDumpRoom(both, 0, 10).available, Optional(2 * kMiB));
}

TEST(DumpRoomTest, TheTextFitsTheRoomAndTheClient) {
  EXPECT_EQ(TextBudget(std::nullopt, 0), kDumpMaxTextBytes);
  EXPECT_EQ(TextBudget(1024 * kMiB, 0), kDumpMaxTextBytes);
  // Of the 3 MiB above the margin, a third may become text.
  EXPECT_EQ(TextBudget(kDumpHostMargin + 3 * kMiB, 0), kMiB);
  // 1 MiB lies below the margin, so no text is allowed.
  EXPECT_EQ(TextBudget(kMiB, 0), 0u);
}

TEST(MemoryShortfallTest, SaysWhatWasLeftOutAndWhy) {
  ImageAllowance nothing_left_out;
  // 9 MiB free and 8 lent, less the 4 MiB margin, leave 13 MiB, enough for ten threads with
  // stacks.
  DumpRoom room = PlanDumpRoom(CgroupHeadroom(9 * kMiB), 8 * kMiB, 10);
  // A tight limit alone is not reported; the text is empty unless something was left out.
  EXPECT_THAT(FormatMemoryShortfall(room, nothing_left_out, CgroupHeadroom(9 * kMiB)), IsEmpty());
  ImageAllowance spent;
  spent.debug_left_out = 3;
  spent.modules_left_out = 1;
  // The size shown is the cgroup headroom, without the lent reserve. The two counters are reported
  // separately, with singular and plural forms.
  EXPECT_EQ(FormatMemoryShortfall(room, spent, CgroupHeadroom(9 * kMiB)),
            "The process is 9.0 MiB below its memory limit (512 MiB): file and line left out for "
            "3 modules; names left out for 1 module (their frames show module and offset, and are "
            "found by stack search)\n");
  DumpRoom bare = PlanDumpRoom(CgroupHeadroom(5 * kMiB), 0, 2000);
  // The text below depends on this plan having dropped the stacks: 5 MiB less the margin is too
  // little for 2,000 threads.
  ASSERT_FALSE(bare.with_stacks);
  EXPECT_THAT(FormatMemoryShortfall(bare, nothing_left_out, CgroupHeadroom(5 * kMiB)),
              HasSubstr("The process is 5.0 MiB below its memory limit (512 MiB): stacks left "
                        "out, threads listed from /proc only"));
  MemoryHeadroom address_space;
  // With no cgroup limit set, the text must name the address-space limit instead.
  address_space.address_space_limit = 1024 * kMiB;
  address_space.address_space_headroom = 5 * kMiB;
  EXPECT_THAT(
      FormatMemoryShortfall(PlanDumpRoom(address_space, 0, 2000), nothing_left_out, address_space),
      HasSubstr("below its address-space limit (RLIMIT_AS 1.0 GiB): stacks left out"));
}

TEST(ProcessFactsTest, OneLineEachAndPlainWordsAtTheLimit) {
  ProcessLimits limits;
  limits.descriptors_open = 1024;
  limits.descriptor_limit = 1024;
  limits.threads = 40;
  limits.pids_limit = 40;
  limits.pids_current = 40;
  limits.rss_bytes = 35 * kMiB;
  limits.memory = CgroupHeadroom(20 * kMiB);
  limits.started_at = 1'800'000'000;
  // The clock is passed in, which keeps the text fixed: 11,100 seconds after the start is 3 hours
  // and 300 seconds, shown as 3h5m.
  EXPECT_EQ(FormatProcessFacts(limits, 12, 1'800'011'100),
            "Descriptors: 1,024 of 1,024 open: the process is at its limit (RLIMIT_NOFILE), 12 of "
            "them kept in reserve by the diagnostics service\n"
            "Threads: 40; pids.max 40, 40 in use in its group: the process is at its limit, no "
            "thread can start\n"
            "Memory: 35 MiB resident; memory limit 512 MiB, 20 MiB free\n"
            "Started 2027-01-15 08:00:00 UTC, 3h5m ago\n");

  ProcessLimits near;
  near.descriptors_open = 1016;
  near.descriptor_limit = 1024;
  // 1,024 less 1,016 leaves 8 free. Fields left at their defaults, such as the memory and the
  // start time, add no line, and a reserve of 0 is not mentioned.
  EXPECT_EQ(FormatProcessFacts(near, 0, 0),
            "Descriptors: 1,016 of 1,024 open: the process is near its limit (RLIMIT_NOFILE), 8 "
            "free\n");

  // A healthy process: descriptors and memory, no thread line without a limit.
  ProcessLimits healthy;
  healthy.descriptors_open = 37;
  healthy.descriptor_limit = 1'048'576;
  healthy.threads = 17;
  healthy.rss_bytes = 18 * kMiB;
  // Twelve reserved descriptors are passed in, yet they stay out of the text while the process is
  // far from its limit.
  const std::string facts = FormatProcessFacts(healthy, 12, 0);
  EXPECT_EQ(facts, "Descriptors: 37 of 1,048,576 open\nMemory: 18 MiB resident\n");
  EXPECT_THAT(facts, Not(HasSubstr("reserve")));
}

}  // namespace
}  // namespace qvrpc
