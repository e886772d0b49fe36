// The thread dump's parsers on text and records as the kernel writes them,
// its formatting, and reads of this process's own memory.

#include <linux/perf_event.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/blocked_thread.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/own_memory.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/perf_sampler.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_dump_format.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_list.h"

namespace qvrpc {
namespace {

// Feeds literal kernel text and hand-packed records to the thread dump's parsers and checks the
// fields that come back. Malformed input must give an empty optional, never a half-filled result,
// so each parser test pairs accepted text with damaged variants. The later tests read words from
// pages mapped for the purpose and compare formatted lines character by character. The tests share
// no state and can run in any order.
TEST(ThreadStatTest, ParsesStateAndCpuTimesAfterAnyName) {
  struct Case {
    const char* text;
    const char* name;
    char state;
    long user, system;
    int processor;
  };
  const Case kCases[] = {
      {"4242 (worker) S 1 4242 4242 0 -1 4194560 120 0 0 0 17 5 0 0 20 0 9 0 100 0 0", "worker",
       'S', 17, 5, -1},
      // A name may hold spaces and parentheses: the last ')' ends it.
      {"7 (a) b (c) R 1 7 7 0 -1 0 0 0 0 0 3 9 0 0 20 0 1 0 5", "a) b (c", 'R', 3, 9, -1},
      {"9 () D 1 9 9 0 -1 0 0 0 0 0 0 0 0 0", "", 'D', 0, 0, -1},
      {"5153 (cat) R 5151 5151 5151 0 -1 4194304 97 0 0 0 0 0 0 0 20 0 1 0 1435397 5582848 "
       "246 18446744073709551615 94851282591744 94851282610289 140722958484704 0 0 0 0 0 0 0 0 "
       "0 17 1 0 0 0 0 0 94851282624688 94851282626080 94851293544448 140722958489486 "
       "140722958489506 140722958489506 140722958491627 0",
       "cat", 'R', 0, 0, 1},
  };
  // The CPU times are the 11th and 12th numbers after the state letter, 17 and 5 for the first
  // case. Processor stands much further on, so the shortened lines expect -1 and only the full
  // "cat" line yields a real one, 1.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    std::optional<ThreadStat> stat = ParseThreadStat(c.text);
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(stat->name, c.name);
    EXPECT_EQ(stat->state, c.state);
    EXPECT_EQ(stat->user_ticks, c.user);
    EXPECT_EQ(stat->system_ticks, c.system);
    EXPECT_EQ(stat->processor, c.processor);
  }
  // In order: empty text, a name with no closing parenthesis, a line that ends before the CPU
  // times, and a state of two letters. The last has all twelve numbers, so only its state can be
  // the reason for refusal.
  for (const char* bad :
       {"", "12 (name S 1 2", "1 (x) S 1 2 3", "1 (x) SS 1 2 3 4 5 6 7 8 9 10 11 12"}) {
    EXPECT_FALSE(ParseThreadStat(bad).has_value()) << bad;
  }
}

TEST(ThreadStatusTest, FindsTheNamedSignalMask) {
  const char* status =
      "Name:\tworker\nState:\tS (sleeping)\nSigPnd:\t0000000000000000\n"
      "SigBlk:\t0000008000000001\nSigIgn:\t0000000000001000\n";
  // The mask is hexadecimal, with signal n at bit n-1: here bits 0 and 39, which are signals 1 and
  // 40.
  EXPECT_EQ(ParseSignalMask(status, "SigBlk"), uint64_t{0x8000000001});
  // An all-zero mask is a value of its own, distinct from the empty optional for a missing field.
  EXPECT_EQ(ParseSignalMask(status, "SigPnd"), uint64_t{0});
  EXPECT_FALSE(ParseSignalMask(status, "ShdPnd").has_value());
  EXPECT_FALSE(ParseSignalMask("SigBlk:\tnot-hex\n", "SigBlk").has_value());
}

TEST(SyscallEntryTest, ParsesBlockedRunningAndFaultingThreads) {
  // A thread blocked in a system call shows the call number, six arguments, the stack pointer and
  // the program counter, so sp and pc are the last two of nine fields.
  std::optional<SyscallEntry> futex =
      ParseSyscallEntry("202 0x7f1c2a7fe910 0x80 0x0 0x0 0x0 0x0 0x7f1c2a7fd7c0 0x7f1c2c2a3f16\n");
  ASSERT_TRUE(futex.has_value());
  EXPECT_FALSE(futex->running);
  EXPECT_EQ(futex->number, 202);
  EXPECT_EQ(futex->sp, 0x7f1c2a7fd7c0u);
  EXPECT_EQ(futex->pc, 0x7f1c2c2a3f16u);
  EXPECT_STREQ(SyscallName(futex->number), "futex");

  std::optional<SyscallEntry> running = ParseSyscallEntry("running\n");
  ASSERT_TRUE(running.has_value());
  EXPECT_TRUE(running->running);

  // A number of -1 means blocked outside any system call. No arguments follow it, just sp and pc.
  std::optional<SyscallEntry> fault = ParseSyscallEntry("-1 0x7ffd5a1c8e50 0x55d0c2a01234\n");
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->number, -1);
  EXPECT_EQ(fault->pc, 0x55d0c2a01234u);

  // "202 0x1 0x2" has the short form that only -1 may use, and -2 is refused even in that form.
  // The last text has all nine fields, but its program counter is not a number.
  for (const char* bad : {"", "202 0x1 0x2", "-1 0x1", "x 0x1 0x2", "-2 0x1 0x2",
                          "230 0x1 0x2 0x3 0x4 0x5 0x6 0x7 nothex"}) {
    EXPECT_FALSE(ParseSyscallEntry(bad).has_value()) << bad;
  }
  // An unknown number gives a null pointer, so a caller has to check before printing the name.
  EXPECT_EQ(SyscallName(99999), nullptr);
}

TEST(SchedStatTest, ParsesThreeCounters) {
  std::optional<SchedStat> stat = ParseSchedStat("123456 789 42\n");
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(*stat, (SchedStat{123456, 789, 42}));
  EXPECT_FALSE(ParseSchedStat("1 2").has_value());
  EXPECT_FALSE(ParseSchedStat("1 2 x").has_value());
}

// Packs the words in the machine's own byte order, the layout in which the kernel writes a perf
// record.
std::string Words(std::initializer_list<uint64_t> words) {
  std::string bytes;
  for (uint64_t word : words) bytes.append(reinterpret_cast<const char*>(&word), sizeof word);
  return bytes;
}

// The two orders differ early on: perf has AX BX CX DX, DWARF has rax rdx rcx rbx. So the 4 stored
// for DX must land in slot 1 and the 2 stored for BX in slot 3. Distinct values make any swap
// visible.
TEST(PerfSampleTest, MapsPerfRegistersToDwarfAndKeepsTheCopiedStack) {
  // Registers in perf's order: AX BX CX DX SI DI BP SP IP, then R8..R15.
  std::string body = Words({PERF_SAMPLE_REGS_ABI_64, 1, 2, 3, 4, 5, 6, 0x7000, 0x8000, 0x9000, 16,
                            17, 18, 19, 20, 21, 22, 23});
  body += Words({24});  // The stack: 24 bytes asked for, 16 copied.
  body += std::string("0123456789abcdef") + std::string(8, 'x');
  // The count of bytes really copied comes after the stack area, not before it. With 16 here, the
  // eight filler bytes must be dropped from the result.
  body += Words({16});
  std::optional<RegistersAndStack> sample = ParsePerfSample(body);
  ASSERT_TRUE(sample.has_value());
  const MachineRegisters& r = sample->registers;
  EXPECT_EQ(r.value[0], 1u);  // rax
  EXPECT_EQ(r.value[1], 4u);  // rdx
  EXPECT_EQ(r.value[2], 3u);  // rcx
  EXPECT_EQ(r.value[3], 2u);  // rbx
  EXPECT_EQ(r.value[MachineRegisters::kFramePointer], 0x7000u);
  EXPECT_EQ(r.value[MachineRegisters::kStackPointer], 0x8000u);
  EXPECT_EQ(r.value[8], 16u);   // r8
  EXPECT_EQ(r.value[15], 23u);  // r15
  EXPECT_EQ(r.value[MachineRegisters::kProgramCounter], 0x9000u);
  EXPECT_EQ(sample->stack, "0123456789abcdef");

  EXPECT_FALSE(ParsePerfSample(Words({PERF_SAMPLE_REGS_ABI_NONE, 0})).has_value());
  // 40 bytes hold the ABI word and four registers, so the record ends inside the register block.
  // The next check removes just the final count, without which the valid part of the stack is
  // unknown.
  EXPECT_FALSE(ParsePerfSample(body.substr(0, 40)).has_value());
  EXPECT_FALSE(ParsePerfSample(body.substr(0, body.size() - 8)).has_value());
}

TEST(OwnMemoryTest, ReadsOwnMemoryAndReportsBadAddressesWithoutFaulting) {
  const long page = sysconf(_SC_PAGESIZE);
  // Two pages, the second made unreadable: a read across the boundary fails.
  char* area = static_cast<char*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  // An assertion rather than an expectation, because the writes below need a real mapping.
  ASSERT_NE(area, MAP_FAILED);
  memcpy(area + page - 8, "abcdefgh", 8);
  ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);

  OwnMemory memory;
  uint64_t word = 0;
  EXPECT_TRUE(memory.ReadWord(reinterpret_cast<uint64_t>(area + page - 8), &word));
  EXPECT_EQ(memcmp(&word, "abcdefgh", 8), 0);
  // Four of the eight bytes are readable and four are not; the read must fail as a whole.
  EXPECT_FALSE(memory.ReadWord(reinterpret_cast<uint64_t>(area + page - 4), &word));
  EXPECT_FALSE(memory.ReadWord(8, &word));
  // This address is four bytes below the top of the address space, so an eight-byte read would
  // wrap round past zero.
  EXPECT_FALSE(memory.ReadWord(~uint64_t{0} - 3, &word));

  // Pages are cached until Reset; a copied stack answers first.
  memcpy(area + page - 8, "ABCDEFGH", 8);
  // The memory now holds capitals, yet the lower-case word is expected: the page was cached by the
  // first read. Until Reset, a reader sees one unchanging copy.
  EXPECT_TRUE(memory.ReadWord(reinterpret_cast<uint64_t>(area + page - 8), &word));
  EXPECT_EQ(memcmp(&word, "abcdefgh", 8), 0);
  memory.Reset();
  EXPECT_TRUE(memory.ReadWord(reinterpret_cast<uint64_t>(area + page - 8), &word));
  EXPECT_EQ(memcmp(&word, "ABCDEFGH", 8), 0);
  // The word must come from the bytes handed over, whatever the process has at 0x1000 itself.
  memory.SetCopiedStack(0x1000, "12345678");
  EXPECT_TRUE(memory.ReadWord(0x1000, &word));
  EXPECT_EQ(memcmp(&word, "12345678", 8), 0);
  munmap(area, 2 * page);
}

TEST(ThreadDumpFormatTest, FramesNameFunctionLineAndModule) {
  struct Case {
    SymbolLine symbol;
    const char* line;
  };
  SymbolLine in_libc{.function = "pthread_cond_wait", .module = "libc.so.6"};
  SymbolLine with_line{.function = "Serve(int)",
                       .location = "/src/server.cc:42",
                       .module = "host",
                       .in_main_executable = true};
  // Copied from with_line, so the expected lines differ just in the function and the "[inlined]"
  // mark.
  SymbolLine inlined = with_line;
  inlined.function = "Step()";
  inlined.inlined = true;
  SymbolLine unnamed{.module = "libc.so.6", .module_offset = 0x891f4};
  const Case kCases[] = {
      {in_libc, "    #0  0x7f00 pthread_cond_wait (libc.so.6)\n"},
      {with_line, "    #0  0x7f00 Serve(int) at /src/server.cc:42\n"},
      {inlined, "    #0  0x7f00 Step() at /src/server.cc:42 [inlined]\n"},
      {unnamed, "    #0  0x7f00 libc.so.6+0x891f4\n"},
  };
  for (const Case& c : kCases) EXPECT_EQ(FormatFrame(0, 0x7f00, c.symbol), c.line);
  // The frame number fills two columns, left-aligned: "#0" is followed by two spaces and "#12" by
  // one, which keeps the addresses in line.
  EXPECT_EQ(FormatFrame(12, 0x1, unnamed), "    #12 0x1 libc.so.6+0x891f4\n");

  // At 100 ticks a second, 150 user ticks are 1.500s and 25 system ticks 0.250s. The state letter
  // S is written out as "sleeping".
  ThreadInfo thread{.tid = 77, .name = "worker", .stat = {"worker", 'S', 150, 25}};
  EXPECT_EQ(FormatThreadHeader(thread, 100),
            "Thread 77 \"worker\" sleeping, cpu user 1.500s system 0.250s\n");
  EXPECT_EQ(FormatSummary(3, 4, 1.5, 0),
            "\nSampled 3 of 4 threads in 1.500 ms; longest pause 0.0 us\n");
}

}  // namespace
}  // namespace qvrpc
