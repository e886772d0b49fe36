// The dump's text within a budget, on hand-made captures and analyses: what
// it keeps first, how it cuts a long stack and a large group, the line that
// says what it left out, and that a dump within its budget is unchanged.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/dump_size_limit.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_dump_analysis.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_dump_capture.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_dump_format.h"
#include "qvrpc/qvrpc_internal_service/utf8_text.h"

namespace qvrpc {
namespace {

using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A capture and its analysis, built together one entry at a time. Frames
// have no symbols ("    #3  0x1003 in no module"), so every frame line of a
// stack is distinct and of a known size.
class DumpBuilder {
 public:
  DumpBuilder() {
    capture_.pid = 100;
    capture_.self = 100;
  }

  // An entry of threads sharing one stack of `frames` frames; returns its
  // index in the dump's entries.
  size_t Entry(std::vector<pid_t> tids, int frames, const std::string& name = "worker",
               bool running = false) {
    std::vector<size_t> members;
    for (pid_t tid : tids) {
      ThreadCapture thread;
      thread.thread = {.tid = tid, .name = name, .stat = {name, running ? 'R' : 'S', 0, 0}};
      thread.running = running;
      thread.note = running ? "(running; sampled through perf events, no signal)"
                            : "(blocked in futex; read without a signal)";
      if (frames > 0) {
        UnwoundStack stack;
        stack.complete = true;
        const uint64_t base = 0x10000 * (analysis_.entries.size() + 1);
        for (int i = 0; i < frames; ++i) stack.frames.push_back({base + i, i == 0, 0});
        thread.stack = stack;
      }
      members.push_back(capture_.threads.size());
      capture_.threads.push_back(std::move(thread));
      analysis_.threads.emplace_back();
    }
    analysis_.entries.push_back(members);
    return analysis_.entries.size() - 1;
  }

  // The entry's first thread holds a mutex that `waiters` others want.
  void HoldsLockWanted(size_t entry, size_t waiters) {
    HeldLock held{.address = 0x5000, .lock_name = "mutex"};
    held.waiters.assign(waiters, 0);
    analysis_.threads[analysis_.entries[entry][0]].holds.push_back(held);
  }

  void Convoy(uint64_t address) {
    analysis_.convoys.push_back(
        {.address = address, .lock_name = "mutex", .waiters = {0, 0, 0}, .holders = {}});
  }

  const DumpCapture& capture() {
    analysis_.states = {{'S', static_cast<int>(capture_.threads.size())}};
    return capture_;
  }
  DumpAnalysis& analysis() { return analysis_; }

 private:
  DumpCapture capture_;
  DumpAnalysis analysis_;
};

// The dump's paragraphs: the summary, each entry, and the left-out line,
// as they are separated by blank lines.
std::vector<std::string> Paragraphs(const std::string& dump) {
  std::vector<std::string> paragraphs = absl::StrSplit(dump, "\n\n");
  for (size_t i = 0; i + 1 < paragraphs.size(); ++i) paragraphs[i] += "\n";
  for (size_t i = 1; i < paragraphs.size(); ++i) paragraphs[i] = "\n" + paragraphs[i];
  return paragraphs;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::string LeftOutLine(const std::string& dump) {
  size_t at = dump.find("\nLeft out to keep this dump within ");
  if (at == std::string::npos) return "";
  return dump.substr(at + 1, dump.find('\n', at + 1) - at - 1);
}

TEST(DumpSizeLimitTest, ADumpWithinItsBudgetIsTheWholeDump) {
  DumpBuilder builder;
  builder.Entry({101}, 60);
  builder.Entry({102, 103, 104}, 5);
  builder.Entry({105}, 0, "spinner", /*running=*/true);
  const DumpCapture& capture = builder.capture();
  const std::string whole = FormatDump(capture, builder.analysis(), SIZE_MAX);
  EXPECT_EQ(FormatDump(capture, builder.analysis()), whole);
  EXPECT_EQ(FormatDump(capture, builder.analysis(), whole.size()), whole);
  EXPECT_THAT(whole, Not(HasSubstr("Left out")));
  const std::string cut = FormatDump(capture, builder.analysis(), whole.size() - 1);
  EXPECT_NE(cut, whole);
  EXPECT_LE(cut.size(), whole.size() - 1);
}

// Past its budget the dump keeps the lock holder that others wait for, then
// the running thread, then the biggest group, and leaves out the rest; the
// entries it keeps stay in the dump's order and are unchanged.
TEST(DumpSizeLimitTest, KeepsWhatMattersMostAndSaysWhatItLeftOut) {
  DumpBuilder builder;
  const size_t lone = builder.Entry({101}, 80);
  const size_t small_group = builder.Entry({102, 103}, 40);
  const size_t running = builder.Entry({104}, 6, "spinner", /*running=*/true);
  const size_t big_group = builder.Entry({105, 106, 107}, 6);
  const size_t holder = builder.Entry({110}, 6, "holder");
  builder.HoldsLockWanted(holder, 3);
  const DumpCapture& capture = builder.capture();
  const std::vector<std::string> whole = Paragraphs(FormatDump(capture, builder.analysis()));
  ASSERT_EQ(whole.size(), 6u);
  auto entry = [&](size_t index) { return whole[index + 1]; };
  EXPECT_THAT(KeepingOrder(capture, builder.analysis()),
              ::testing::ElementsAre(holder, running, big_group, small_group, lone));

  // Room for the summary, three entries and the left-out line, and less than
  // any cut of another entry would take.
  const size_t budget = whole[0].size() + entry(running).size() + entry(big_group).size() +
                        entry(holder).size() + kLeftOutLineBytes + 40;
  const std::string dump = FormatDump(capture, builder.analysis(), budget);
  EXPECT_LE(dump.size(), budget);
  EXPECT_EQ(dump, absl::StrCat(whole[0], entry(running), entry(big_group), entry(holder),
                               "\nLeft out to keep this dump within ", budget,
                               " bytes: 3 threads (TIDs 101-103) and 120 frames\n"));
}

// A stack too long for what is left keeps its header, its innermost frames
// and a note that counts the rest.
TEST(DumpSizeLimitTest, ALongStackIsCutAfterItsFirstFrames) {
  DumpBuilder builder;
  builder.Entry({101}, 250);
  const DumpCapture& capture = builder.capture();
  const std::string whole = FormatDump(capture, builder.analysis());
  for (size_t budget : {size_t{2500}, size_t{4000}, whole.size() / 2}) {
    SCOPED_TRACE(budget);
    const std::string dump = FormatDump(capture, builder.analysis(), budget);
    EXPECT_LE(dump.size(), budget);
    EXPECT_THAT(dump, HasSubstr("Thread 101 \"worker\" sleeping"));
    EXPECT_THAT(dump, HasSubstr("    #0  0x10000 in no module\n    #1  0x10001 in no module\n"));
    const size_t shown = Count(dump, " in no module\n");
    EXPECT_GE(shown, kLeastFramesOfACut);
    EXPECT_LT(shown, 250u);
    EXPECT_THAT(dump, HasSubstr(absl::StrCat("    #", shown - 1, " ")));
    const std::string note = absl::StrCat("    (", 250 - shown,
                                          " more frames left out to keep the dump within its "
                                          "size)\n");
    ASSERT_THAT(dump, HasSubstr(note));
    EXPECT_EQ(LeftOutLine(dump), absl::StrCat("Left out to keep this dump within ", budget,
                                              " bytes: ", 250 - shown, " frames"));
    EXPECT_THAT(whole, StartsWith(dump.substr(0, dump.find(note))));
  }
}

// A group too large for what is left keeps its first members, its shared
// lines and its stack; the members it leaves out are counted and named.
TEST(DumpSizeLimitTest, ALargeGroupKeepsItsFirstMembersAndItsStack) {
  DumpBuilder builder;
  std::vector<pid_t> pool;
  for (pid_t tid = 1000; tid < 1500; ++tid) pool.push_back(tid);
  builder.Entry(pool, 10, "pool");
  const DumpCapture& capture = builder.capture();
  const size_t budget = 8000;
  const std::string dump = FormatDump(capture, builder.analysis(), budget);
  EXPECT_LE(dump.size(), budget);
  EXPECT_THAT(dump, HasSubstr("\n500 threads with the same stack:\nThread 1000 \"pool\" "));
  size_t shown = 0;
  while (dump.find(absl::StrCat("Thread ", 1000 + shown, " \"pool\"")) != std::string::npos) {
    ++shown;
  }
  ASSERT_GT(shown, 10u);
  ASSERT_LT(shown, 500u);
  EXPECT_THAT(dump, HasSubstr(absl::StrCat("    (", 500 - shown,
                                           " more threads with this stack left out to keep the "
                                           "dump within its size)\n"
                                           "    (blocked in futex; read without a signal)\n"
                                           "    #0  0x10000 in no module\n")));
  EXPECT_THAT(dump, HasSubstr("    #9  0x10009 in no module\n"));
  EXPECT_EQ(LeftOutLine(dump),
            absl::StrCat("Left out to keep this dump within ", budget, " bytes: ", 500 - shown,
                         " threads (TIDs ", 1000 + shown, "-1499)"));
}

// Thousands of threads left out: the TIDs as ranges, the first ones named
// and the rest counted, the line itself bounded.
TEST(DumpSizeLimitTest, TheLeftOutTidsAreRangesAndBounded) {
  DumpBuilder builder;
  for (pid_t tid = 100; tid < 110; ++tid) builder.Entry({tid}, 2);
  std::vector<pid_t> left_out;
  for (pid_t tid = 1000; tid < 1500; ++tid) left_out.push_back(tid);
  for (pid_t tid = 1601; tid < 3000; tid += 2) left_out.push_back(tid);
  for (pid_t tid : left_out) builder.Entry({tid}, 2);
  const DumpCapture& capture = builder.capture();
  const std::vector<std::string> whole = Paragraphs(FormatDump(capture, builder.analysis()));
  size_t budget = whole[0].size() + kLeftOutLineBytes;
  for (size_t i = 1; i <= 10; ++i) budget += whole[i].size();
  const std::string dump = FormatDump(capture, builder.analysis(), budget);
  EXPECT_LE(dump.size(), budget);
  EXPECT_THAT(dump, HasSubstr("Thread 109 "));
  EXPECT_THAT(dump, Not(HasSubstr("Thread 1000 ")));

  const std::string line = LeftOutLine(dump);
  EXPECT_LE(line.size() + 2, kLeftOutLineBytes);
  const std::string prefix =
      absl::StrCat("Left out to keep this dump within ", budget, " bytes: ", left_out.size(),
                   " threads (TIDs 1000-1499, 1601, 1603, ");
  ASSERT_THAT(line, StartsWith(prefix));
  const std::string suffix = absl::StrCat(" more) and ", 2 * left_out.size(), " frames");
  ASSERT_THAT(line, EndsWith(suffix));
  // Each TID named once, in order, and the count of the rest adds up.
  std::vector<std::string> items = absl::StrSplit(
      line.substr(line.find("(TIDs ") + 6, line.size() - suffix.size() - line.find("(TIDs ") - 6),
      ", ");
  ASSERT_GE(items.size(), 3u);
  size_t more = 0;
  ASSERT_TRUE(absl::SimpleAtoi(absl::StripPrefix(items.back(), "and "), &more)) << items.back();
  items.pop_back();
  size_t named = 500;
  for (size_t i = 1; i < items.size(); ++i) {
    EXPECT_EQ(items[i], absl::StrCat(1601 + 2 * (i - 1)));
    ++named;
  }
  EXPECT_EQ(named + more, left_out.size());
}

// Summary lines past the budget are counted; the header and the counts by
// state stay whatever the budget.
TEST(DumpSizeLimitTest, SummaryLinesPastTheBudgetAreCounted) {
  DumpBuilder builder;
  builder.Entry({101}, 3);
  for (uint64_t i = 0; i < 200; ++i) builder.Convoy(0x9000 + 0x40 * i);
  const DumpCapture& capture = builder.capture();
  const size_t budget = 3000;
  const std::string dump = FormatDump(capture, builder.analysis(), budget);
  EXPECT_LE(dump.size(), budget);
  EXPECT_THAT(dump, StartsWith("Threads of process 100: 1 (0 threads to sample and the one "
                               "writing this dump)\nBy state: 1 sleeping\n"
                               "Convoy: 3 threads wait for mutex 0x9000\n"));
  const size_t convoys = Count(dump, "Convoy: ");
  EXPECT_GT(convoys, 10u);
  EXPECT_EQ(LeftOutLine(dump), absl::StrCat("Left out to keep this dump within ", budget,
                                            " bytes: 1 thread (TID 101), 3 frames and ",
                                            200 - convoys, " lines of the summary"));
}

// The budget counts the text as it is sent: bytes that are not UTF-8 (a
// module's path in a note) are written "\xNN" then, four bytes for one.
TEST(DumpSizeLimitTest, TheBudgetHoldsForTheTextAsSent) {
  DumpBuilder builder;
  for (pid_t tid = 101; tid < 200; ++tid) builder.Entry({tid}, 4);
  DumpCapture capture = builder.capture();
  for (ThreadCapture& thread : capture.threads) {
    thread.note = "stack not read: cannot read /opt/\xff\xfe\xff\xfe\xff\xfe\xff\xfe/lib.so";
  }
  const size_t budget = 6000;
  const std::string dump = FormatDump(capture, builder.analysis(), budget);
  EXPECT_LE(ValidUtf8(dump).size(), budget);
  EXPECT_GT(dump.size(), budget / 2);
  EXPECT_THAT(LeftOutLine(dump), ContainsRegex("[0-9]+ threads \\(TIDs [0-9]+-199\\)"));
}

}  // namespace
}  // namespace qvrpc
