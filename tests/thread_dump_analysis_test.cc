// The dump's analysis and text on hand-made captures: threads stopped in
// glibc's lock functions with the lock's bytes as a dump would have read
// them, descriptors, children and sleeps; what they wait for, who holds
// what, the cycles, the convoys, the groups, and the text of all of it.

#include "qvrpc/qvrpc_internal_service/thread_dump/thread_dump_analysis.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/glibc_locks.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_dump_capture.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_dump_format.h"

namespace qvrpc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Program counters of the functions the hand-made stacks pass through.
constexpr uint64_t kLockWait = 0x7f0000001000;
constexpr uint64_t kMutexLock = 0x7f0000002000;
constexpr uint64_t kCondWait = 0x7f0000003000;
constexpr uint64_t kRwlockRead = 0x7f0000004000;
constexpr uint64_t kRwlockWrite = 0x7f0000005000;
constexpr uint64_t kSyscall = 0x7f0000006000;
// Base of the host program's own return addresses. Blocked adds 0x10 times the thread id to it, so
// thread 11 returns to 0x5500000010b0; a test that passes kCaller itself as the caller gives
// several threads one common stack.
constexpr uint64_t kCaller = 0x550000001000;
constexpr uint64_t kPrivateWait = 128;        // FUTEX_WAIT | FUTEX_PRIVATE_FLAG
constexpr uint64_t kPrivateBitset = 128 | 9;  // FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG

// Copies the first `size` bytes of `value`, which are its low bytes on the little-endian layout
// these captures use; with size 4 the upper half is dropped. The string must already reach offset
// + size, and size must not exceed 8, the width of `value`.
void Put(std::string& bytes, size_t offset, uint64_t value, size_t size) {
  memcpy(bytes.data() + offset, &value, size);
}

// Builds a zeroed mutex and fills in the four fields named here. The lock word and the owner field
// are set separately because the holder is not kept in the same place for each kind: the PI tests
// pass the holder's id inside `lock` and leave `owner` at 0.
std::string MutexBytes(uint32_t lock, pid_t owner, int kind = 0, uint32_t count = 0) {
  std::string bytes(glibc::kMutexSize, '\0');
  Put(bytes, glibc::kMutexLock, lock, 4);
  Put(bytes, glibc::kMutexCount, count, 4);
  Put(bytes, glibc::kMutexOwner, static_cast<uint32_t>(owner), 4);
  Put(bytes, glibc::kMutexKind, static_cast<uint32_t>(kind), 4);
  return bytes;
}

// The readers word carries both the reader count, shifted up by kRwlockReaderShift, and the phase
// and lock flags below it, so callers compose it themselves. `writer` is 0 where no thread holds
// the lock for writing.
std::string RwlockBytes(uint32_t readers_word, pid_t writer) {
  std::string bytes(glibc::kRwlockSize, '\0');
  Put(bytes, glibc::kRwlockReaders, readers_word, 4);
  Put(bytes, glibc::kRwlockCurrentWriter, static_cast<uint32_t>(writer), 4);
  return bytes;
}

// Assembles a DumpCapture thread by thread, keeping its threads sorted by id. The methods that add
// a thread return a reference into the capture's vector, which the next added thread may
// invalidate, so a test must finish filling one thread in before it adds another, or look the
// thread up again.
class CaptureBuilder {
 public:
  // The process and the dumping thread share id 100, as in a dump written by the main thread. The
  // functions that stand at the top of a stack are registered as activations and those below them
  // as return addresses, to match how Blocked marks its frames.
  CaptureBuilder() {
    capture_.pid = 100;
    capture_.self = 100;
    Symbol(kLockWait, true, "__lll_lock_wait", "libc.so.6");
    Symbol(kMutexLock, false, "pthread_mutex_lock", "libc.so.6");
    Symbol(kCondWait, false, "pthread_cond_wait", "libc.so.6");
    Symbol(kRwlockRead, false, "pthread_rwlock_rdlock", "libc.so.6");
    Symbol(kRwlockWrite, false, "pthread_rwlock_wrlock", "libc.so.6");
    Symbol(kSyscall, true, "syscall", "libc.so.6");
  }

  // The key is the program counter together with `activation`, so one address can have different
  // names as an interrupted instruction and as a return address. Registering a key again replaces
  // its earlier entry, which is why helpers may register the same functions on each call.
  void Symbol(uint64_t pc, bool activation, std::string function, std::string module,
              bool executable = false) {
    capture_.symbols[{pc, activation}] = {SymbolLine{.function = std::move(function),
                                                     .module = std::move(module),
                                                     .in_main_executable = executable}};
  }

  // A thread read blocked in the kernel: `syscall` with `args`, its stack
  // through `pcs` (the first the interrupted instruction) and then its own
  // caller, so that no two threads share a stack unless `caller` says so.
  ThreadCapture& Blocked(pid_t tid, std::string name, long number, std::array<uint64_t, 6> args,
                         std::vector<uint64_t> pcs, uint64_t caller = 0) {
    ThreadCapture thread;
    // State 'S' and zero processor ticks are what the expected texts show as "sleeping, cpu user
    // 0.000s system 0.000s". A test that wants another state changes it through the returned
    // reference.
    thread.thread = {.tid = tid, .name = name, .stat = {name, 'S', 0, 0}};
    // `pcs` must not be empty, since its first element is also the program counter of the system
    // call. The stack pointer is the same for each thread made here; tests that place bytes on a
    // stack must either use this value or overwrite it.
    thread.syscall = SyscallEntry{.number = number, .args = args, .sp = 0x7ffd0000, .pc = pcs[0]};
    // One attempt is the plain case, which the text leaves unmentioned; a larger number is written
    // out as "on attempt 3".
    thread.attempts = 1;
    thread.schedstat = SchedStat{1, 2, 3};
    UnwoundStack stack;
    stack.complete = true;
    // Just the first frame is marked as an activation, so its symbol is looked up under `true` and
    // the others under `false`. A function registered with the wrong flag would have no name in
    // the stack. The frames' stack pointers stay 0 unless a test sets them.
    for (size_t i = 0; i < pcs.size(); ++i) stack.frames.push_back({pcs[i], i == 0, 0});
    // Thread 11 without an explicit caller gets kCaller + 0xb0, named "Worker176": the number in
    // the name is the decimal offset from kCaller.
    const uint64_t own = caller != 0 ? caller : kCaller + 0x10 * tid;
    stack.frames.push_back({own, false, 0});
    // Threads that share a caller register it once, and a symbol that a test put at this address
    // beforehand is kept.
    if (capture_.symbols.count({own, false}) == 0) {
      Symbol(own, false, "Worker" + std::to_string(own - kCaller), "host", true);
    }
    thread.stack = stack;
    return Add(std::move(thread));
  }

  // A thread in the slow path of pthread_mutex_lock. The lock word is 2, glibc's value for a
  // locked mutex with waiters, and the futex call expects the same 2, so the bytes and the call
  // agree. The holder is named in the waiter's memory alone; `owner` needs no thread of its own in
  // the capture.
  ThreadCapture& WaitsForMutex(pid_t tid, std::string name, uint64_t mutex, pid_t owner,
                               int kind = 0, uint32_t count = 0, uint64_t caller = 0) {
    ThreadCapture& thread = Blocked(tid, std::move(name), SYS_futex, {mutex, kPrivateWait, 2},
                                    {kLockWait, kMutexLock}, caller);
    thread.wait_memory.Add(mutex, MutexBytes(2, owner, kind, count));
    return thread;
  }

  // A thread with neither a system call nor a stack, so nothing in it says that it waits. The
  // tests use it as a holder at which a chain of waits ends.
  ThreadCapture& Running(pid_t tid, std::string name) {
    ThreadCapture thread;
    thread.thread = {.tid = tid, .name = name, .stat = {name, 'R', 0, 0}};
    thread.note = "(running; sampled through perf events, no signal)";
    thread.running = true;
    return Add(std::move(thread));
  }

  // The reference stays good for the builder's lifetime, but indices into its threads do not:
  // adding a thread can shift them. Anything keyed by index has to be filled in after the last
  // thread was added.
  DumpCapture& capture() { return capture_; }

 private:
  ThreadCapture& Add(ThreadCapture thread) {
    // The id has to be read before the thread is moved into the vector, because the search after
    // the sort needs it.
    const pid_t tid = thread.thread.tid;
    capture_.threads.push_back(std::move(thread));
    // Sorting lets tests add threads in whatever order reads best and still expect fixed
    // positions, such as indices 0 and 1 for threads 21 and 22.
    std::sort(
        capture_.threads.begin(), capture_.threads.end(),
        [](const ThreadCapture& a, const ThreadCapture& b) { return a.thread.tid < b.thread.tid; });
    // The sort may have moved the new thread away from the back, so it is found again by its id.
    // This relies on ids being unique within one capture.
    return *std::find_if(capture_.threads.begin(), capture_.threads.end(),
                         [tid](const ThreadCapture& t) { return t.thread.tid == tid; });
  }

  DumpCapture capture_;
};

// The index of thread `tid` in the capture.
size_t IndexOf(const DumpCapture& capture, pid_t tid) {
  for (size_t i = 0; i < capture.threads.size(); ++i) {
    if (capture.threads[i].thread.tid == tid) return i;
  }
  // Records a failure without ending the test. The 0 returned afterwards is just a valid-looking
  // index, so further mismatches in the same test may follow from this one.
  ADD_FAILURE() << "no thread " << tid;
  return 0;
}

// The analysis keeps its threads in the same order as the capture, so one index serves both. The
// capture is also handed to the formatter, which needs it for names, descriptors and command
// lines.
std::string WaitLine(const DumpCapture& capture, const DumpAnalysis& analysis, pid_t tid) {
  return FormatWait(analysis.threads[IndexOf(capture, tid)].wait, capture);
}

TEST(ThreadDumpAnalysisTest, ACycleOfThreeIsOneDeadlockAndAThreadQueuedOnItIsNotInIt) {
  CaptureBuilder builder;
  // Each thread waits for a mutex whose bytes name the next: 11 to 12, 12 to 13 and 13 back to 11.
  builder.WaitsForMutex(11, "a", 0x1000, 12);
  builder.WaitsForMutex(12, "b", 0x2000, 13);
  builder.WaitsForMutex(13, "c", 0x3000, 11);
  builder.WaitsForMutex(14, "d", 0x1000, 12);  // Behind the cycle, not part of it.
  builder.WaitsForMutex(15, "e", 0x4000, 16);  // A chain that ends in a running thread.
  builder.Running(16, "f");
  const DumpCapture& capture = builder.capture();
  DumpAnalysis analysis = AnalyseDump(capture);

  // The cycle must be found once, not once for each thread it could be entered from, and the way
  // in from thread 14 must not add another. The assertion ends the test here because the next
  // lines index the result.
  ASSERT_EQ(analysis.deadlocks.size(), 1u);
  // The members come in the order of the waits, beginning with the thread of lowest index. Thread
  // 14 is missing although it waits for the same mutex as 11: nobody waits for 14, so no path
  // leads back to it.
  EXPECT_THAT(analysis.deadlocks[0].threads,
              ElementsAre(IndexOf(capture, 11), IndexOf(capture, 12), IndexOf(capture, 13)));
  // The sentence ends with the thread it began with, which shows the reader that the chain closes.
  // The newlines in the expected text check that it stands on a line of its own.
  EXPECT_THAT(FormatDump(capture, analysis),
              HasSubstr("\nDeadlock: thread 11 \"a\" waits for mutex 0x1000 held by thread 12 "
                        "\"b\", which waits for mutex 0x2000 held by thread 13 \"c\", which waits "
                        "for mutex 0x3000 held by thread 11 \"a\"\n"));
  EXPECT_EQ(WaitLine(capture, analysis, 15), "waits for mutex 0x4000 held by thread 16 \"f\"");
}

TEST(ThreadDumpAnalysisTest, TwoThreadsWaitingForEachOtherAndTwoSeparateCycles) {
  CaptureBuilder builder;
  builder.WaitsForMutex(21, "x", 0x1000, 22);
  builder.WaitsForMutex(22, "y", 0x2000, 21);
  builder.WaitsForMutex(31, "p", 0x3000, 32);
  builder.WaitsForMutex(32, "q", 0x4000, 31);
  DumpAnalysis analysis = AnalyseDump(builder.capture());
  ASSERT_EQ(analysis.deadlocks.size(), 2u);
  // These are positions in the sorted capture, not thread ids: 0 and 1 are threads 21 and 22, 2
  // and 3 are threads 31 and 32.
  EXPECT_THAT(analysis.deadlocks[0].threads, ElementsAre(0, 1));
  EXPECT_THAT(analysis.deadlocks[1].threads, ElementsAre(2, 3));
}

TEST(ThreadDumpAnalysisTest, AHolderThatEndedIsSaidSoAndAnotherProcessOnlyForASharedLock) {
  CaptureBuilder builder;
  // None of the holders in this test is among the captured threads, so what is said of them
  // depends on the lookup results stored in other_tasks below.
  builder.WaitsForMutex(41, "orphan", 0x1000, 4242);
  // The same id in another process now: a private mutex's holder was ours.
  builder.WaitsForMutex(42, "reused", 0x2000, 4343);
  // Differs from thread 42's mutex in address and in the process-shared bit. That bit is what
  // allows the holder to be a thread of another process.
  builder.WaitsForMutex(43, "shared", 0x3000, 4343, glibc::kMutexProcessShared);
  DumpCapture& capture = builder.capture();
  // A default lookup result stands for an id under which no task was found, which the text reports
  // as a holder that has ended.
  capture.other_tasks[4242] = TaskLookup{};
  capture.other_tasks[4343] = {TaskLookup::Kind::kOtherProcess, 4300, "server"};
  DumpAnalysis analysis = AnalyseDump(capture);

  EXPECT_EQ(WaitLine(capture, analysis, 41),
            "waits for mutex 0x1000 held by thread 4242, which has ended");
  EXPECT_EQ(WaitLine(capture, analysis, 42),
            "waits for mutex 0x2000 held by thread 4343, which has ended");
  EXPECT_EQ(WaitLine(capture, analysis, 43),
            "waits for process-shared mutex 0x3000 held by thread 4343 of process 4300 \"server\"");
  // The mutexes of threads 41 and 42 count as abandoned. The shared one does not, since its holder
  // is alive in process 4300.
  ASSERT_EQ(analysis.abandoned.size(), 2u);
  EXPECT_THAT(FormatDump(capture, analysis),
              HasSubstr("\nAbandoned: mutex 0x1000 held by thread 4242, which has ended; 1 thread "
                        "waits for it\n"));
  EXPECT_TRUE(analysis.deadlocks.empty());
}

TEST(ThreadDumpAnalysisTest, RwlockWithReadersNamesNoHolderAndOneWithAWriterNamesIt) {
  CaptureBuilder builder;
  // The count sits above the flag bits, so 3 is shifted into place. With no flag set, the lock is
  // held for reading, and the word tells how many readers there are but not which threads they
  // are.
  const uint32_t three_readers = 3 << glibc::kRwlockReaderShift;
  // The futex word lies inside the lock, at the write-phase field. The analysis has to take that
  // offset off to get back to 0x1000, where the lock's bytes are stored.
  ThreadCapture& writer = builder.Blocked(
      51, "writer", SYS_futex,
      {0x1000 + glibc::kRwlockWritePhaseFutex, kPrivateBitset, glibc::kRwlockFutexUsed},
      {kSyscall, kRwlockWrite});
  writer.wait_memory.Add(0x1000, RwlockBytes(three_readers, 0));
  // Both bits together say that a writer has the lock now, and this makes the current-writer
  // field, here 54, meaningful.
  const uint32_t write_locked = glibc::kRwlockWritePhase | glibc::kRwlockWriteLocked;
  for (pid_t tid : {52, 53}) {
    ThreadCapture& reader = builder.Blocked(
        tid, "reader", SYS_futex,
        {0x2000 + glibc::kRwlockWritePhaseFutex, kPrivateBitset, 1 | glibc::kRwlockFutexUsed},
        {kSyscall, kRwlockRead});
    reader.wait_memory.Add(0x2000, RwlockBytes(write_locked, 54));
  }
  builder.Running(54, "holder");
  const DumpCapture& capture = builder.capture();
  DumpAnalysis analysis = AnalyseDump(capture);

  EXPECT_EQ(WaitLine(capture, analysis, 51), "waits to write-lock rwlock 0x1000 held by 3 readers");
  EXPECT_EQ(WaitLine(capture, analysis, 52),
            "waits to read-lock rwlock 0x2000 held by thread 54 \"holder\"");
  const ThreadAnalysis& holder = analysis.threads[IndexOf(capture, 54)];
  // Thread 54's own capture says nothing of a lock. What it holds is gathered from the two readers
  // whose lock bytes name it, and both are merged into one entry for the address 0x2000.
  ASSERT_EQ(holder.holds.size(), 1u);
  EXPECT_EQ(holder.holds[0].waiters.size(), 2u);
  EXPECT_THAT(FormatDump(capture, analysis),
              HasSubstr("    holds rwlock 0x2000 for writing, wanted by 2 threads\n"));
}

TEST(ThreadDumpAnalysisTest, AThreadHoldingTwoLocksWantedByOthersAndAConvoyBehindOne) {
  CaptureBuilder builder;
  // A relative sleep, since the flags argument is 0. The request read at 0x9000 begins with the
  // bytes 10 0e, little-endian 0x0e10, which is 3600 seconds. The explicit length keeps the zero
  // bytes in the string.
  builder.Blocked(61, "owner", SYS_clock_nanosleep, {CLOCK_MONOTONIC, 0, 0x9000}, {kSyscall})
      .wait_memory.Add(0x9000, std::string("\x10\x0e\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
  builder.WaitsForMutex(62, "one", 0x1000, 61);
  // Kind 1 is glibc's recursive mutex, the kind for which the count field matters: the 2 passed
  // below becomes "(locked 2 times)".
  const int recursive = 1;
  for (pid_t tid : {63, 64, 65}) {
    // Passing kCaller gives the three waiters identical stacks, so that they can form one group.
    // Thread 62 keeps a caller of its own and stays apart.
    builder.WaitsForMutex(tid, "pool", 0x2000, 61, recursive, 2, kCaller);
  }
  const DumpCapture& capture = builder.capture();
  DumpAnalysis analysis = AnalyseDump(capture);

  const ThreadAnalysis& owner = analysis.threads[IndexOf(capture, 61)];
  ASSERT_EQ(owner.holds.size(), 2u);
  // The single waiter on 0x1000 does not make a convoy, while the three on 0x2000 do, although
  // both locks have the same holder.
  ASSERT_EQ(analysis.convoys.size(), 1u);
  EXPECT_EQ(analysis.convoys[0].address, 0x2000u);
  EXPECT_EQ(analysis.convoys[0].waiters.size(), 3u);
  const std::string dump = FormatDump(capture, analysis);
  // The line goes on to say what the holder itself is doing, which explains why the three threads
  // are stuck.
  EXPECT_THAT(dump, HasSubstr("\nConvoy: 3 threads wait for recursive mutex 0x2000 held by thread "
                              "61 \"owner\", which asked to sleep for 1h00m00s\n"));
  EXPECT_THAT(dump, HasSubstr("    asked to sleep for 1h00m00s\n"
                              "    holds mutex 0x1000 wanted by 1 thread\n"
                              "    holds recursive mutex 0x2000 (locked 2 times) wanted by 3 "
                              "threads\n"));
  // The three identical waiters are one entry.
  EXPECT_EQ(analysis.entries.size(), 3u);
  // Names and states are listed for each member, while the way of reading, the wait and the stack
  // follow once for the whole group, because they are the same for the three threads.
  EXPECT_THAT(dump, HasSubstr("\n3 threads with the same stack:\n"
                              "Thread 63 \"pool\" sleeping, cpu user 0.000s system 0.000s\n"
                              "Thread 64 \"pool\" sleeping, cpu user 0.000s system 0.000s\n"
                              "Thread 65 \"pool\" sleeping, cpu user 0.000s system 0.000s\n"
                              "    (blocked in futex; read without a signal)\n"
                              "    waits for recursive mutex 0x2000 held by thread 61 \"owner\" "
                              "(locked 2 times)\n"
                              "    #0  "));
}

TEST(ThreadDumpAnalysisTest, MutexStatesThatNameNoThread) {
  CaptureBuilder builder;
  // The lock word already reads 0 although the thread is still blocked on it: the lock was
  // released between the thread's going to sleep and its waking.
  builder.Blocked(71, "handover", SYS_futex, {0x1000, kPrivateWait, 2}, {kLockWait, kMutexLock})
      .wait_memory.Add(0x1000, MutexBytes(0, 0));
  // The lock word says locked, with waiters, but the owner field is 0, so there is a lock to
  // report and no holder.
  builder.Blocked(72, "unrecorded", SYS_futex, {0x2000, kPrivateWait, 2}, {kLockWait, kMutexLock})
      .wait_memory.Add(0x2000, MutexBytes(2, 0));
  // A robust mutex keeps its holder in the lock word.
  builder.Blocked(73, "robust", SYS_futex, {0x3000, kPrivateWait, 2}, {kLockWait, kMutexLock})
      .wait_memory.Add(0x3000, MutexBytes(glibc::kFutexWaiters | 74, 74, glibc::kMutexRobust));
  // A futex the stack does not place in a glibc lock.
  builder.Blocked(75, "other", SYS_futex, {0x4000, kPrivateWait, 2}, {kSyscall})
      .wait_memory.Add(0x4000, MutexBytes(2, 74));
  // A PI futex's word is its owner, whoever made it.
  builder.Blocked(76, "pi", SYS_futex, {0x5000, 128 | 6, 0}, {kSyscall})
      .wait_memory.Add(0x5000, std::string("\x4a\0\0\x80", 4));
  builder.Running(74, "holder");
  const DumpCapture& capture = builder.capture();
  DumpAnalysis analysis = AnalyseDump(capture);
  EXPECT_EQ(WaitLine(capture, analysis, 71),
            "waits for mutex 0x1000, free when read (being handed over)");
  EXPECT_EQ(WaitLine(capture, analysis, 72),
            "waits for mutex 0x2000, locked by a thread it does not record");
  // The holder's id is found by taking the waiters flag off the lock word, kFutexWaiters | 74,
  // which leaves 74.
  EXPECT_EQ(WaitLine(capture, analysis, 73),
            "waits for robust mutex 0x3000 held by thread 74 \"holder\"");
  // The bytes at 0x4000 would read as an ordinary mutex held by thread 74. Without a lock function
  // on the stack they must not be read that way, so the line names the futex alone and thread 74
  // gets no blame.
  EXPECT_EQ(WaitLine(capture, analysis, 75), "waits on futex 0x4000");
  // 0x4a is 74, and the 0x80 in the last byte is the waiters bit at the top of the little-endian
  // word. For the PI lock operation the kernel itself defines this layout, so no glibc frame is
  // needed to trust it.
  EXPECT_EQ(WaitLine(capture, analysis, 76),
            "waits for PI futex 0x5000 held by thread 74 \"holder\"");
}

TEST(ThreadDumpAnalysisTest, ConditionVariableFromTheWaitersRecordAndItsMutexAfterward) {
  CaptureBuilder builder;
  const uint64_t cond = 0x601040;
  const uint64_t mutex = 0x601080;
  // Must equal the stack pointer that Blocked gives the thread, because the waiter's record is
  // looked for at offsets from it.
  const uint64_t sp = 0x7ffd0000;
  // The waiter's record (sequence, condition variable, mutex, private flag)
  // at SP+0x90, and the cleanup buffer that points at it.
  std::string stack(256, '\0');
  Put(stack, 0x90, 2, 8);  // Sequence 1, group 0.
  Put(stack, 0x98, cond, 8);
  Put(stack, 0xa0, mutex, 8);
  Put(stack, 0xa8, 128, 4);
  Put(stack, 0x48, sp + 0x90, 8);
  builder
      .Blocked(81, "waiter", SYS_futex, {cond + glibc::kCondSignals, kPrivateBitset, 0},
               {kSyscall, kCondWait})
      .wait_memory.Add(sp, stack);
  // Without stack bytes there is no record to read, so the start of the condition variable stays
  // unknown and the text gives the futex word. It is the second signal word: 0x601040 + 0x28 + 4 =
  // 0x60106c.
  builder.Blocked(82, "lost", SYS_futex, {cond + glibc::kCondSignals + 4, kPrivateBitset, 0},
                  {kSyscall, kCondWait});
  // Woken, it locks the mutex again.
  builder
      .Blocked(83, "returning", SYS_futex, {mutex, kPrivateWait, 2},
               {kLockWait, kSyscall, kCondWait})
      .wait_memory.Add(mutex, MutexBytes(2, 84));
  builder.Running(84, "signaller");
  const DumpCapture& capture = builder.capture();
  DumpAnalysis analysis = AnalyseDump(capture);
  // The condition variable and the mutex both come from the record on the stack. The futex address
  // is merely a field inside the first of them.
  EXPECT_EQ(WaitLine(capture, analysis, 81),
            "waits on condition variable 0x601040 (mutex 0x601080)");
  EXPECT_EQ(WaitLine(capture, analysis, 82),
            "waits on a condition variable (its futex word is 0x60106c)");
  // The thread blocks on the mutex like one in pthread_mutex_lock, so the holder is read in the
  // same way. The pthread_cond_wait frame further out adds the reason to the sentence.
  EXPECT_EQ(WaitLine(capture, analysis, 83),
            "waits for mutex 0x601080 held by thread 84 \"signaller\", to return from a condition "
            "variable wait");
}

// A thread parked by glibc after the kernel refused its PI mutex: a wait on
// a zero in the lock code's own frame, at `sp`, whose frames end at sp+0xc0.
// `pointers` are the words of that frame from sp+0x60 on.
ThreadCapture& Parked(CaptureBuilder& builder, pid_t tid, std::string name, uint64_t sp,
                      std::vector<uint64_t> pointers, uint64_t word_offset = 0x54) {
  // Both functions are registered by Parked itself, so a test can call it without preparing
  // symbols; a second call stores the same entries again.
  constexpr uint64_t kFutexWrapper = 0x7f0000007000;
  constexpr uint64_t kMutexLockFull = 0x7f0000008000;
  builder.Symbol(kFutexWrapper, true, "__futex_abstimed_wait_common", "libc.so.6");
  builder.Symbol(kMutexLockFull, false, "__pthread_mutex_lock_full", "libc.so.6");
  // The word waited on is expected to be 0 and no timeout is given, so this wait has no end. At sp
  // + 0x54 it lies between the stack pointers of the lock function's frame and its caller's, which
  // marks it as a local word and not a lock.
  ThreadCapture& thread = builder.Blocked(tid, std::move(name), SYS_futex,
                                          {sp + word_offset, kPrivateBitset, 0, 0, 0, ~0u},
                                          {kFutexWrapper, kMutexLockFull});
  // Blocked gave the thread the common stack pointer. It is replaced so that several parked
  // threads can each have a stack region of their own.
  thread.syscall->sp = sp;
  std::vector<StackFrame>& frames = thread.stack->frames;
  // The stack pointers bound the frames: the futex wrapper has sp to sp+0x40, the lock function
  // sp+0x40 to sp+0xc0, and the caller begins there. The analysis needs them to tell the lock
  // code's own words from other memory.
  frames[0].sp = sp;
  frames[1].sp = sp + 0x40;
  frames[2].sp = sp + 0xc0;
  // Zero bytes also supply the 0 the thread waits on at the default offset. From 0x60 on, twelve
  // pointers fit before the lock function's frame ends at 0xc0.
  std::string stack(0x100, '\0');
  for (size_t i = 0; i < pointers.size(); ++i) Put(stack, 0x60 + 8 * i, pointers[i], 8);
  thread.wait_memory.Add(sp, stack);
  return thread;
}

TEST(ThreadDumpAnalysisTest, APiMutexRefusedWithEdeadlkIsNamedOnlyWhereItsCycleProvesIt) {
  constexpr int kPi = glibc::kMutexPriorityInherit;
  CaptureBuilder builder;
  // 11 holds 0x2000 and is refused 0x1000 (held by 12, which waits for
  // 0x2000). Its frames point at 0x1000's kind field, and at 0x2000.
  Parked(builder, 11, "refused", 0x7ffd0000, {0x1000 + glibc::kMutexKind, 0x2000})
      .wait_memory.Add(0x1000, MutexBytes(glibc::kFutexWaiters | 12, 0, kPi));
  // The thread is looked up again because the reference from Parked was used up in the statement
  // before. These bytes show the second mutex as held by thread 11 itself, so it cannot be the one
  // that 11 was refused.
  builder.capture().threads[IndexOf(builder.capture(), 11)].wait_memory.Add(
      0x2000, MutexBytes(glibc::kFutexWaiters | 11, 0, kPi));
  // Waits in the kernel's PI lock operation on the mutex that 11 holds. This is the edge that
  // closes the cycle: 0x1000 belongs to 12, 12 wants 0x2000, and 0x2000 belongs to 11.
  builder.Blocked(12, "waiting", SYS_futex, {0x2000, 128 | 6, 0}, {kSyscall})
      .wait_memory.Add(0x2000, MutexBytes(glibc::kFutexWaiters | 11, 0, kPi));
  // 13 points at a PI mutex held by 14, which waits for nobody: no proof,
  // and its own locked PI mutex proves nothing either.
  Parked(builder, 13, "unproved", 0x7ffe0000, {0x3000, 0x4000})
      .wait_memory.Add(0x3000, MutexBytes(14, 0, kPi));
  // A mutex that thread 13 already holds. Its frame points at it as well, so the analysis has to
  // pass over candidates whose holder is the parked thread.
  builder.capture().threads[IndexOf(builder.capture(), 13)].wait_memory.Add(
      0x4000, MutexBytes(13, 0, kPi));
  builder.Running(14, "running");
  const DumpCapture& capture = builder.capture();
  DumpAnalysis analysis = AnalyseDump(capture);
  EXPECT_EQ(WaitLine(capture, analysis, 11),
            "waits for ever: the kernel refused PI mutex 0x1000 with EDEADLK (a deadlock with "
            "thread 12 \"waiting\")");
  // With no cycle to prove which mutex was refused, the text names neither candidate and leaves
  // both possible errors open.
  EXPECT_EQ(WaitLine(capture, analysis, 13),
            "waits for ever: the kernel refused its PI mutex (EDEADLK, or ESRCH for a holder that "
            "ended), and glibc does not return from such a lock");
  ASSERT_EQ(analysis.deadlocks.size(), 1u);
  // The wait of thread 11 is in no lock word the kernel could show, so the sentence carries the
  // EDEADLK remark in the middle of an otherwise ordinary chain.
  EXPECT_THAT(FormatDump(capture, analysis),
              HasSubstr("\nDeadlock: thread 11 \"refused\" waits for ever for PI mutex 0x1000 "
                        "(the kernel refused it with EDEADLK) held by thread 12 \"waiting\", "
                        "which waits for PI mutex 0x2000 held by thread 11 \"refused\"\n"));
}

TEST(ThreadDumpAnalysisTest, LockLikeBytesInTheLockCodesOwnFramesNameNoHolder) {
  CaptureBuilder builder;
  // A word of the lock code's own frame that reads as a locked mutex held by
  // 22, and another that reads as a free one: neither is the lock asked for.
  const uint64_t sp = 0x7ffd0000;
  ThreadCapture& locked = Parked(builder, 21, "locked", sp, {22, 22, 22});
  // Turns the parked thread into one that seems to wait for a contended lock: an expected value of
  // 2 on a word of the lock function's frame.
  locked.syscall->args = {sp + 0x60, kPrivateWait, 2};
  // The memory has to be emptied first. Bytes that were added earlier win over later ones at the
  // same address, so the zeros and pointers from Parked would otherwise hide the mutex placed
  // here.
  locked.wait_memory = CapturedMemory();
  locked.wait_memory.Add(sp + 0x60, MutexBytes(2, 22) + std::string(0x60, '\0'));
  ThreadCapture& free_word = Parked(builder, 23, "free", 0x7ffe0000, {});
  // The stack holds 0 at this word while the call now expects 2, the same picture as a mutex being
  // handed over. Its place in the lock code's frame has to keep it from being reported as one.
  free_word.syscall->args[2] = 2;
  // A copy of a locked PI mutex on the parked thread's own stack is no lock.
  const uint64_t copy = 0x7fff0000 + 0x90;
  ThreadCapture& copier = Parked(builder, 24, "copy", 0x7fff0000, {copy});
  std::string stack(0x100, '\0');
  Put(stack, 0x60, copy, 8);
  const std::string bytes =
      MutexBytes(glibc::kFutexWaiters | 22, 0, glibc::kMutexPriorityInherit);
  // The copy lies at 0x7fff0090 and the pointer at 0x7fff0060 leads to it, so it would pass as a
  // candidate for the refused mutex if its address were not checked against the thread's own
  // stack.
  memcpy(stack.data() + 0x90, bytes.data(), bytes.size());
  // Parked has already stored zeros where the copy goes, and those would be kept, so the memory is
  // replaced as a whole.
  copier.wait_memory = CapturedMemory();
  copier.wait_memory.Add(0x7fff0000, stack);
  builder.Running(22, "other");
  const DumpCapture& capture = builder.capture();
  DumpAnalysis analysis = AnalyseDump(capture);
  EXPECT_EQ(WaitLine(capture, analysis, 21), "waits on futex 0x7ffd0060");
  EXPECT_EQ(WaitLine(capture, analysis, 23), "waits on futex 0x7ffe0054");
  EXPECT_THAT(WaitLine(capture, analysis, 24), HasSubstr("the kernel refused its PI mutex ("));
  EXPECT_TRUE(analysis.deadlocks.empty());
  // Bytes in the three waiters name 22 as a holder. Had one of them been believed, a lock would be
  // listed here.
  EXPECT_TRUE(analysis.threads[IndexOf(capture, 22)].holds.empty());
}

TEST(ThreadDumpAnalysisTest, InitialisationsNameTheThreadProvedToRunThemAndCloseCycles) {
  constexpr uint64_t kGuardAcquire = 0x7f0000009000;
  constexpr uint64_t kOnceSlow = 0x7f000000a000;
  constexpr uint64_t kGuard = 0x601100;
  constexpr uint64_t kOtherGuard = 0x601108;
  constexpr uint64_t kOnce = 0x601200;
  CaptureBuilder builder;
  builder.Symbol(kGuardAcquire, false, "__cxa_guard_acquire", "libstdc++.so.6");
  builder.Symbol(kOnceSlow, true, "__pthread_once_slow", "libc.so.6");
  // 31 waits for the static whose initialiser 32 runs: 32's frame returns
  // into the code between 31's acquire and the release. 32 waits for a
  // mutex 31 holds.
  builder.Blocked(31, "waiter", SYS_futex, {kGuard, 0, 0x10100}, {kSyscall, kGuardAcquire});
  // The return address that Blocked gives thread 31 by default, kCaller + 0x1f0, which is where 31
  // would go on after __cxa_guard_acquire returns.
  const uint64_t acquire_return = kCaller + 0x10 * 31;
  // The caller is 4 bytes past 31's return address, inside the 8-byte range stored for 31 below.
  // That frame is the proof that 32 runs the initialiser.
  builder.WaitsForMutex(32, "initialiser", 0x1000, 31, 0, 0, acquire_return + 4);
  // 33 waits for another static; no thread is inside its code.
  builder.Blocked(33, "unproved", SYS_futex, {kOtherGuard, 0, 0x10100}, {kSyscall, kGuardAcquire});
  // 34 waits for a once that 35's frame shows it runs.
  builder.Blocked(34, "once-waiter", SYS_futex, {kOnce, kPrivateWait, 1}, {kOnceSlow});
  builder.Running(35, "once-runner");
  DumpCapture& capture = builder.capture();
  // The key is a position in the sorted threads, so this has to come after the last thread was
  // added; an earlier index could have moved to another thread.
  capture.guarded_code[IndexOf(capture, 31)] = {acquire_return, acquire_return + 8};
  capture.guarded_code[IndexOf(capture, 33)] = {kCaller + 0x10 * 33, kCaller + 0x10 * 33 + 8};
  // Maps the address of the once control to the positions of the threads that run it, and is
  // likewise filled in after the threads are complete.
  capture.once_runners[kOnce] = {IndexOf(capture, 35)};
  capture.static_names[kOtherGuard] = "static Worker()::other";
  DumpAnalysis analysis = AnalyseDump(capture);
  // Thread 31's static has no entry in static_names, so the text falls back to the function that
  // the waiter would return to: 0x10 * 31 is 496, hence "Worker496".
  const std::string waiter_static =
      absl::StrCat("waits for the initialisation of a static of Worker", 0x10 * 31,
                   " (guard 0x601100)");
  EXPECT_EQ(WaitLine(capture, analysis, 31),
            absl::StrCat(waiter_static, ", run by thread 32 \"initialiser\""));
  // Here the static's stored name takes the place of the function's. The initialiser stays
  // unproved because no other thread has a frame within 33's range.
  EXPECT_EQ(WaitLine(capture, analysis, 33),
            "waits for the initialisation of static Worker()::other (guard 0x601108), whose "
            "initialiser the stacks read do not prove");
  EXPECT_EQ(WaitLine(capture, analysis, 34),
            "waits for the initialisation of pthread_once 0x601200, run by thread 35 "
            "\"once-runner\"");
  // An initialisation counts as an edge like a lock does: 31 waits for 32 to finish the static,
  // and 32 waits for the mutex that 31 holds. The unproved wait of 33 gives no edge.
  ASSERT_EQ(analysis.deadlocks.size(), 1u);
  EXPECT_THAT(FormatDump(capture, analysis),
              HasSubstr(absl::StrCat("\nDeadlock: thread 31 \"waiter\" ", waiter_static,
                                     ", run by thread 32 \"initialiser\", which waits for mutex "
                                     "0x1000 held by thread 31 \"waiter\"\n")));
}

TEST(CapturedMemoryTest, BytesReadTwiceKeepTheirFirstValueAndRangesJoin) {
  CapturedMemory memory;
  // Covers 0x1000 up to 0x1010. The next range then contributes just its last 8 bytes, from 0x1010
  // to 0x1018, because the first 8 are taken.
  memory.Add(0x1000, std::string(16, 'a'));
  memory.Add(0x1008, std::string(16, 'b'));  // Overlaps the end of the first.
  memory.Add(0x0ff8, std::string(40, 'c'));  // Covers both and more on each side.
  // The last range fills 8 bytes before the others and 8 after them, so one unbroken run goes from
  // 0x0ff8 to 0x1020: 8 + 16 + 8 + 8 = 40 bytes.
  EXPECT_EQ(memory.ContiguousFrom(0x0ff8), 40u);
  char bytes[40];
  ASSERT_TRUE(memory.Read(0x0ff8, bytes, sizeof bytes));
  EXPECT_EQ(std::string(bytes, sizeof bytes),
            std::string(8, 'c') + std::string(16, 'a') + std::string(8, 'b') + std::string(8, 'c'));
  // Nine bytes from 0x0ff0 include 0x0ff8, the first one stored, while eight stop just short of
  // it. The last check does the same at the other side: 0x1020 is one past the end.
  EXPECT_TRUE(memory.Overlaps(0x0ff0, 9));
  EXPECT_FALSE(memory.Overlaps(0x0ff0, 8));
  EXPECT_FALSE(memory.Overlaps(0x1020, 8));
}

TEST(ThreadDumpAnalysisTest, DescriptorsChildrenSleepsAndSignals) {
  CaptureBuilder builder;
  DumpCapture& capture = builder.capture();
  capture.descriptors[5] = {.kind = DescriptorInfo::Kind::kSocket,
                            .target = "socket:[77]",
                            .protocol = "TCP",
                            .local = "127.0.0.1:40112",
                            .remote = "127.0.0.1:5432"};
  capture.descriptors[6] = {.kind = DescriptorInfo::Kind::kSocket,
                            .target = "socket:[78]",
                            .protocol = "TCP",
                            .local = "[::]:1338",
                            .listening = true};
  capture.descriptors[7] = {.kind = DescriptorInfo::Kind::kPipe, .target = "pipe:[99]"};
  // The newline in the path checks that names from the system are escaped, since a raw one would
  // break the dump's line structure.
  capture.descriptors[8] = {.kind = DescriptorInfo::Kind::kFile, .target = "/var/log/a\nb"};
  capture.descriptors[9] = {.kind = DescriptorInfo::Kind::kSocket,
                            .target = "socket:[79]",
                            .protocol = "UNIX",
                            .remote = "/run/db.sock",
                            .peer_pid = 321};
  // Six descriptors are watched, and the expected line describes the first four and counts the
  // rest as "2 more". Descriptor 11 has no entry of its own.
  capture.descriptors[10] = {.kind = DescriptorInfo::Kind::kOther,
                             .target = "anon_inode:[eventpoll]",
                             .watched = {5, 6, 7, 8, 9, 11}};
  // The children are filed under thread 90, yet thread 101, which waits for any child, is told of
  // them too: wait4 by default covers the children of the whole thread group.
  capture.children[90] = {3001, 3002};
  capture.command_lines[3001] = "sleep 1000";
  // An empty command line leaves the child's number alone in the text, without brackets.
  capture.command_lines[3002] = "";

  builder.Blocked(91, "reader", SYS_read, {5}, {kSyscall});
  builder.Blocked(92, "acceptor", SYS_accept4, {6}, {kSyscall});
  builder.Blocked(93, "writer", SYS_write, {7}, {kSyscall});
  builder.Blocked(94, "logger", SYS_write, {8}, {kSyscall});
  builder.Blocked(95, "client", SYS_recvfrom, {9}, {kSyscall});
  // Descriptor 12 was not captured, so its number is all that can be said of it.
  builder.Blocked(96, "gone", SYS_read, {12}, {kSyscall});
  builder.Blocked(97, "loop", SYS_epoll_wait, {10}, {kSyscall});
  std::string pollfds;
  // Each entry takes 8 bytes with the descriptor in the first 4; the events stay zero. The -1 is
  // an entry that poll ignores: it counts among the 3 but has no description, so it ends up in "1
  // more".
  for (int fd : {5, -1, 7}) {
    std::string entry(8, '\0');
    Put(entry, 0, static_cast<uint32_t>(fd), 4);
    pollfds += entry;
  }
  builder.Blocked(98, "poller", SYS_poll, {0x8000, 3, 1000}, {kSyscall})
      .wait_memory.Add(0x8000, pollfds);
  std::string set(16, '\0');
  // A descriptor set has one bit for each descriptor, so bits 5 and 9 select those two. The first
  // argument of select, 10, is one more than the highest.
  Put(set, 0, (1u << 5) | (1u << 9), 8);
  builder.Blocked(99, "selector", SYS_select, {10, 0x8100, 0, 0, 0x8200}, {kSyscall})
      .wait_memory.Add(0x8100, set);
  builder.Blocked(101, "parent", SYS_wait4, {static_cast<uint64_t>(-1)}, {kSyscall});
  builder.Blocked(102, "one-child", SYS_wait4, {3001}, {kSyscall});
  // A negative id other than -1 asks wait4 for a process group, here 77. With waitid the group has
  // its own id type, and 0 then means the caller's group.
  builder.Blocked(107, "group", SYS_wait4, {static_cast<uint64_t>(-77)}, {kSyscall});
  builder.Blocked(108, "own-group", SYS_waitid, {P_PGID, 0}, {kSyscall});
  builder.Blocked(90, "spawner", SYS_clone, {}, {kSyscall});
  ThreadCapture& until = builder.Blocked(103, "until", SYS_clock_nanosleep,
                                         {CLOCK_MONOTONIC, TIMER_ABSTIME, 0x8300}, {kSyscall});
  std::string deadline(16, '\0');
  Put(deadline, 0, 100, 8);  // At 100 s; now is 88.5 s.
  until.wait_memory.Add(0x8300, deadline);
  // The deadline is an absolute time, so it means something only against the same clock. The
  // capture therefore keeps that clock's reading with the thread: 100 s - 88.5 s = 11.5 s.
  until.clock_now_ns = 88'500'000'000;
  std::string signals(8, '\0');
  // Signal n is bit n - 1 of the mask, so SIGINT (2) sets bit 1 and SIGTERM (15) sets bit 14.
  Put(signals, 0, (1u << (SIGINT - 1)) | (1u << (SIGTERM - 1)), 8);
  builder.Blocked(104, "main", SYS_rt_sigtimedwait, {0x8400}, {kSyscall})
      .wait_memory.Add(0x8400, signals);
  builder.Blocked(105, "paused", SYS_pause, {}, {kSyscall});
  builder.Blocked(106, "unknown", 999, {}, {kSyscall});
  DumpAnalysis analysis = AnalyseDump(capture);

  // Pairs a thread with the exact text of its wait. An empty text means that the analysis must not
  // claim to know what the thread waits for.
  struct Case {
    pid_t tid;
    const char* line;
  };
  const Case kCases[] = {
      {91, "waits to read descriptor 5 (TCP 127.0.0.1:40112 -> 127.0.0.1:5432)"},
      {92, "waits to accept a connection on descriptor 6 (TCP listening on [::]:1338)"},
      {93, "waits to write descriptor 7 (pipe:[99])"},
      {94, "waits to write descriptor 8 (/var/log/a\\nb)"},
      {95, "waits to read descriptor 9 (UNIX socket to /run/db.sock, peer process 321)"},
      {96, "waits to read descriptor 12"},
      {97,
       "waits in epoll_wait on descriptor 10, which watches 6 descriptors: 5 (TCP "
       "127.0.0.1:40112 -> 127.0.0.1:5432), 6 (TCP listening on [::]:1338), 7 (pipe:[99]), 8 "
       "(/var/log/a\\nb), and 2 more"},
      {98,
       "waits in poll on 3 descriptors: 5 (TCP 127.0.0.1:40112 -> 127.0.0.1:5432), 7 "
       "(pipe:[99]), and 1 more"},
      {99,
       "waits in select on 2 descriptors: 5 (TCP 127.0.0.1:40112 -> 127.0.0.1:5432), 9 "
       "(UNIX socket to /run/db.sock, peer process 321)"},
      {101, "waits for any child: 3001 (sleep 1000), 3002"},
      {102, "waits for child 3001 (sleep 1000)"},
      {107, "waits for any child in process group 77"},
      {108, "waits for any child in its process group"},
      {90, "waits for child 3001 (sleep 1000) to start a program or exit"},
      {103, "asked to sleep until 11.5s from now"},
      {104, "waits for signals SIGINT, SIGTERM"},
      {105, "waits for a signal"},
      {106, ""},
  };
  // The thread id is added to the failure message, as the loop would otherwise not show which row
  // failed.
  for (const Case& c : kCases) EXPECT_EQ(WaitLine(capture, analysis, c.tid), c.line) << c.tid;
  // A system call the code has no name for is still reported by its number, in the description of
  // the call and not as a wait.
  EXPECT_EQ(analysis.threads[IndexOf(capture, 106)].call, "blocked in system call 999");
}

TEST(ThreadDumpAnalysisTest, HowLongEachThreadWaitedAndStatesCounted) {
  CaptureBuilder builder;
  builder.Blocked(111, "sleeper", SYS_pause, {}, {kSyscall}).last_ran_ns = 1'000'000'000;
  builder.Blocked(112, "fresh", SYS_pause, {}, {kSyscall}).last_ran_ns = 253'000'000'000;
  // No time of last running was captured, so the duration must stay absent and not come out as 0.
  builder.Blocked(113, "no-sched", SYS_pause, {}, {kSyscall});
  // A time is set on purpose: a running thread gets no waiting time even when the numbers for one
  // are there.
  builder.Running(114, "spinner").last_ran_ns = 1;
  // Read 2 s before the dump's end: its wait is the one at that moment.
  ThreadCapture& early = builder.Blocked(115, "early", SYS_pause, {}, {kSyscall});
  early.last_ran_ns = 1'000'000'000;
  early.read_at_ns = 8'000'000'000;
  // Last ran on a CPU whose clock is 700 ms behind the dumping thread's.
  ThreadCapture& elsewhere = builder.Blocked(116, "elsewhere", SYS_pause, {}, {kSyscall});
  elsewhere.thread.stat.processor = 1;
  elsewhere.last_ran_ns = 252'300'000'000;
  DumpCapture& capture = builder.capture();
  // Two readings of the dump's end on different clocks. Last-run times are compared with the
  // first, 253.5 s, and the moments at which threads were read with the second, 10 s.
  capture.now_ns = 253'500'000'000;
  capture.now_monotonic_ns = 10'000'000'000;
  // Added to a monotonic time, this gives the clock of CPU 1: 10 s + 242.8 s = 252.8 s at the
  // dump's end, against 253.5 s on the dumping thread's clock.
  capture.cpu_clock_offsets_ns[1] = 242'800'000'000;
  DumpAnalysis analysis = AnalyseDump(capture);
  // 253.5 s - 1 s. The text below shows "4m12s", as the half second is dropped at that scale.
  EXPECT_EQ(analysis.threads[0].waited_ns, 252'500'000'000);
  EXPECT_EQ(analysis.threads[1].waited_ns, 500'000'000);
  EXPECT_FALSE(analysis.threads[2].waited_ns.has_value());
  EXPECT_FALSE(analysis.threads[3].waited_ns.has_value());
  // The thread was read at 8 s of 10 s, so the end of its wait moves back by 2 s: 251.5 s - 1 s =
  // 250.5 s.
  EXPECT_EQ(analysis.threads[4].waited_ns, 250'500'000'000);
  // Measured on CPU 1's own clock, 252.8 s - 252.3 s = 0.5 s. Against the dumping thread's clock
  // it would come out 700 ms too long.
  EXPECT_EQ(analysis.threads[5].waited_ns, 500'000'000);
  EXPECT_THAT(analysis.states,
              ElementsAre(std::pair<char, int>{'S', 5}, std::pair<char, int>{'R', 1}));
  const std::string dump = FormatDump(capture, analysis);
  EXPECT_THAT(dump, HasSubstr("By state: 5 sleeping, 1 running\n"));
  EXPECT_THAT(dump, HasSubstr("Thread 111 \"sleeper\" sleeping, cpu user 0.000s system 0.000s, "
                              "waiting 4m12s\n"));
  EXPECT_THAT(dump, HasSubstr("Thread 112 \"fresh\" sleeping, cpu user 0.000s system 0.000s, "
                              "waiting 500ms\n"));
}

// A thread descriptor as glibc lays it out: pointing at itself, the id in
// its tid word.
std::string ThreadDescriptorBytes(uint64_t address, pid_t tid) {
  // The string ends right after the thread id, the last field that is set. Both pointers to the
  // descriptor's own address are filled in, which is what lets a reader tell a real descriptor
  // from other bytes holding the same id.
  std::string bytes(glibc::kThreadTid + 4, '\0');
  Put(bytes, glibc::kThreadSelf, address, 8);
  Put(bytes, glibc::kThreadSelfAgain, address, 8);
  Put(bytes, glibc::kThreadTid, static_cast<uint32_t>(tid), 4);
  return bytes;
}

TEST(ThreadDumpAnalysisTest, AJoinNamesTheJoinedThreadAndIsAnEdgeOfTheGraph) {
  constexpr uint64_t kJoinWait = 0x7f0000007000;
  constexpr uint64_t kJoin = 0x7f0000008000;
  constexpr uint64_t kLocker = 0x10000;
  constexpr uint64_t kCopy = 0x20000;
  CaptureBuilder builder;
  builder.Symbol(kJoinWait, true, "__futex_abstimed_wait_common", "libc.so.6");
  builder.Symbol(kJoin, false, "__pthread_clockjoin_ex", "libc.so.6");
  // The joiner holds the mutex the joined thread waits for.
  builder.Blocked(41, "joiner", SYS_futex, {kLocker + glibc::kThreadTid, 9, 42}, {kJoinWait, kJoin})
      .wait_memory.Add(kLocker, ThreadDescriptorBytes(kLocker, 42));
  // Closes the cycle: thread 42 cannot end until it gets the mutex that 41 holds while 41 waits
  // for 42 to end.
  builder.WaitsForMutex(42, "locker", 0x5000, 41);
  // The same id, copied where no descriptor is: no join is read from it.
  std::string copy = ThreadDescriptorBytes(kCopy, 42);
  // Clearing one of the two self pointers is enough to make the bytes fail as a descriptor,
  // although the id still matches the value the futex call expects.
  Put(copy, glibc::kThreadSelf, 0, 8);
  builder.Blocked(43, "copy", SYS_futex, {kCopy + glibc::kThreadTid, 9, 42}, {kJoinWait, kJoin})
      .wait_memory.Add(kCopy, copy);
  // A word that no longer holds what the joiner expects.
  builder.Blocked(44, "stale", SYS_futex, {kLocker + glibc::kThreadTid, 9, 45}, {kJoinWait, kJoin})
      .wait_memory.Add(kLocker, ThreadDescriptorBytes(kLocker, 42));
  const DumpCapture& capture = builder.capture();
  DumpAnalysis analysis = AnalyseDump(capture);
  EXPECT_EQ(WaitLine(capture, analysis, 41), "waits to join thread 42 \"locker\"");
  // The bare futex address is the start of the bytes plus the offset of the thread id: 0x20000 +
  // 0x2d0.
  EXPECT_EQ(WaitLine(capture, analysis, 43), "waits on futex 0x202d0");
  // The descriptor itself is sound and names 42, but the call expects 45. As the two disagree, no
  // joined thread is named.
  EXPECT_EQ(WaitLine(capture, analysis, 44), "waits on futex 0x102d0");
  ASSERT_EQ(analysis.deadlocks.size(), 1u);
  EXPECT_THAT(analysis.deadlocks[0].threads,
              ElementsAre(IndexOf(capture, 41), IndexOf(capture, 42)));
  EXPECT_THAT(FormatDump(capture, analysis),
              HasSubstr("\nDeadlock: thread 41 \"joiner\" waits to join thread 42 \"locker\", "
                        "which waits for mutex 0x5000 held by thread 41 \"joiner\"\n"));

  // Two threads that join each other.
  CaptureBuilder mutual;
  mutual.Symbol(kJoinWait, true, "__futex_abstimed_wait_common", "libc.so.6");
  mutual.Symbol(kJoin, false, "__pthread_clockjoin_ex", "libc.so.6");
  // kCopy holds a complete descriptor this time, so the join is recognised, and with the join in
  // the other direction the two threads form a cycle that has no lock in it.
  mutual.Blocked(46, "left", SYS_futex, {kCopy + glibc::kThreadTid, 9, 47}, {kJoinWait, kJoin})
      .wait_memory.Add(kCopy, ThreadDescriptorBytes(kCopy, 47));
  mutual.Blocked(47, "right", SYS_futex, {kLocker + glibc::kThreadTid, 9, 46}, {kJoinWait, kJoin})
      .wait_memory.Add(kLocker, ThreadDescriptorBytes(kLocker, 46));
  EXPECT_THAT(FormatDump(mutual.capture(), AnalyseDump(mutual.capture())),
              HasSubstr("\nDeadlock: thread 46 \"left\" waits to join thread 47 \"right\", "
                        "which waits to join thread 46 \"left\"\n"));
}

TEST(ThreadDumpAnalysisTest, BarriersAndSemaphoresSayWhatTheyCount) {
  constexpr uint64_t kBarrierWait = 0x7f0000009000;
  constexpr uint64_t kSemaphoreWait = 0x7f000000a000;
  CaptureBuilder builder;
  builder.Symbol(kBarrierWait, true, "pthread_barrier_wait", "libc.so.6");
  builder.Symbol(kSemaphoreWait, false, "__new_sem_wait_slow64", "libc.so.6");
  // `in` counts the arrivals over the barrier's whole use, and `round` is the count at which the
  // current round began, so the difference is the number now waiting.
  auto barrier = [](uint32_t in, uint32_t round, uint32_t count) {
    std::string bytes(glibc::kBarrierSize, '\0');
    Put(bytes, glibc::kBarrierIn, in, 4);
    Put(bytes, glibc::kBarrierCurrentRound, round, 4);
    Put(bytes, glibc::kBarrierCount, count, 4);
    Put(bytes, glibc::kBarrierShared, glibc::kFutexSharedFlag, 4);
    return bytes;
  };
  // In its second round, two of three arrived.
  builder.Blocked(51, "round", SYS_futex, {0x1004, kPrivateWait, 3}, {kBarrierWait})
      .wait_memory.Add(0x1000, barrier(5, 3, 3));
  // A round that is no multiple of the count: not a barrier's.
  builder.Blocked(52, "odd", SYS_futex, {0x2004, kPrivateWait, 3}, {kBarrierWait})
      .wait_memory.Add(0x2000, barrier(5, 3, 4));
  // The round moved on since the waiter read it: it is being let through.
  builder.Blocked(53, "moved", SYS_futex, {0x3004, kPrivateWait, 0}, {kBarrierWait})
      .wait_memory.Add(0x3000, barrier(3, 3, 3));
  std::string semaphore(glibc::kSemaphoreSize, '\0');
  // The value word at the start stays 0, which is why the thread sleeps; the number of waiters is
  // a field of its own.
  Put(semaphore, glibc::kSemaphoreWaiters, 2, 4);
  Put(semaphore, glibc::kSemaphorePrivate, glibc::kFutexSharedFlag, 4);
  builder.Blocked(54, "sem", SYS_futex, {0x4000, kPrivateBitset, 0}, {kSyscall, kSemaphoreWait})
      .wait_memory.Add(0x4000, semaphore);
  const DumpCapture& capture = builder.capture();
  DumpAnalysis analysis = AnalyseDump(capture);
  // 5 arrivals less the 3 at which this round began leave 2, so 1 of 3 is missing. The futex is
  // the round field, 4 bytes into the barrier, and the text gives the barrier's own address.
  EXPECT_EQ(WaitLine(capture, analysis, 51),
            "waits at barrier 0x1000: 2 of 3 threads arrived, 1 missing");
  // With a count of 4, a round could begin at 0, 4 or 8 but not at 3, so the bytes are not taken
  // for a barrier.
  EXPECT_EQ(WaitLine(capture, analysis, 52), "waits on futex 0x2004");
  // The bytes are consistent by themselves, but the call expects round 0 and the field now reads
  // 3. Counting missing threads would be wrong for a round that is over.
  EXPECT_EQ(WaitLine(capture, analysis, 53), "waits on futex 0x3004");
  EXPECT_EQ(WaitLine(capture, analysis, 54), "waits on semaphore 0x4000 (value 0, 2 waiters)");
}

// libstdc++'s wait code as the symbolizer names it, inlined into the frame
// that calls syscall(): what each tells.
TEST(ThreadDumpAnalysisTest, LibstdcxxWaitsByTheirWaitCode) {
  // `expected` is the value passed to the futex call. The word in memory reads 2 in each case, so
  // rows with another value show which of the two numbers goes where in the text.
  struct Case {
    const char* function;
    uint32_t expected;
    const char* line;
  };
  // Most rows differ in nothing but the function name, so the name has to decide the wording.
  // Integer atomics show the old value, and the unsigned one checks that 0xfffffffe is not printed
  // as -2; the float shows no value at all.
  const Case kCases[] = {
      {"void std::__atomic_wait_address<int, std::latch::wait() const::{lambda()#1}>(int const*, "
       "std::latch::wait() const::{lambda()#1})",
       2, "waits on std::latch 0x6000: 2 still to count down"},
      {"void std::__atomic_wait_address_bare<std::__atomic_semaphore::_M_acquire()::{lambda()#1}>"
       "(int const*, std::__atomic_semaphore::_M_acquire()::{lambda()#1})",
       2, "waits on std::counting_semaphore 0x6000 (value 2)"},
      {"void std::__atomic_wait_address<std::__barrier_phase_t, std::__tree_barrier<std::__empty_"
       "completion>::wait(std::__barrier_phase_t&&) const::{lambda()#1}>(std::__barrier_phase_t "
       "const*, std::__tree_barrier<std::__empty_completion>::wait(std::__barrier_phase_t&&) "
       "const::{lambda()#1})",
       2, "waits at a std::barrier, on libstdc++'s shared futex word 0x6000"},
      {"std::__atomic_base<int>::wait(int, std::memory_order) const", 7,
       "waits for atomic 0x6000 to change from 7 (2 when read)"},
      {"void std::__atomic_wait_address_v<bool, std::__atomic_base<bool>::wait(bool, "
       "std::memory_order) const::{lambda()#1}>(bool const*, bool, std::__atomic_base<bool>::"
       "wait(bool, std::memory_order) const::{lambda()#1})",
       2, "waits in an atomic wait, on libstdc++'s shared futex word 0x6000"},
      {"std::atomic<unsigned int>::wait(unsigned int, std::memory_order) const", 0xfffffffe,
       "waits for atomic 0x6000 to change from 4294967294 (2 when read)"},
      {"std::atomic<float>::wait(float, std::memory_order) const", 2,
       "waits for atomic 0x6000 to change"},
      {"void std::__detail::__platform_wait<int>(int const*, int)", 2,
       "waits in an atomic wait on futex 0x6000"},
      {"std::atomic<Colour>::wait(Colour, std::memory_order) const", 2,
       "waits in an atomic wait on futex 0x6000"},
      // Names of other code that only mention these classes.
      {"Work(std::barrier<std::__empty_completion>&)", 2, "waits on futex 0x6000"},
      {"std::__atomic_base<int>::notify_all()", 2, "waits on futex 0x6000"},
      {"MyLatch::wait()", 2, "waits on futex 0x6000"},
  };
  constexpr uint64_t kWaitCode = 0x7f000000b000;
  for (const Case& c : kCases) {
    // A fresh capture for each row, so that no symbol or thread of an earlier row takes part.
    CaptureBuilder builder;
    builder
        .Blocked(61, "waiter", SYS_futex, {0x6000, kPrivateWait, c.expected}, {kSyscall, kWaitCode})
        .wait_memory.Add(0x6000, std::string("\x02\0\0\0", 4));
    // The wait code inlined into a caller of the host's.
    builder.capture().symbols[{kWaitCode, false}] = {
        SymbolLine{.function = c.function, .module = "host", .inlined = true},
        SymbolLine{.function = "Worker()", .module = "host"}};
    const DumpCapture& capture = builder.capture();
    DumpAnalysis analysis = AnalyseDump(capture);
    EXPECT_EQ(WaitLine(capture, analysis, 61), c.line) << c.function;
  }
}

TEST(ThreadDumpFormatTest, AWholeDumpOfAGroupAnEscapedNameAndFramesWithoutNames) {
  CaptureBuilder builder;
  DumpCapture& capture = builder.capture();
  // A symbol without a function name, to be printed as module and offset.
  capture.symbols[{0x7f0000009000, false}] = {
      SymbolLine{.module = "libx.so", .module_offset = 0x9000}};
  // The module "?" marks an address that belongs to no module, which the text says in words.
  capture.symbols[{0x1234, false}] = {SymbolLine{.module = "?"}};
  ThreadCapture self;
  // The processor times are in clock ticks: 150 and 25 come out as 1.500s and 0.250s, at 100 ticks
  // to the second.
  self.thread = {.tid = 100, .name = "host", .stat = {"host", 'R', 150, 25}};
  self.note = "(this thread is writing the dump)";
  self.running = true;
  // Goes straight into the vector, as neither Blocked nor Running makes such a thread. Id 100 is
  // the lowest here, so the order holds when the builder sorts again.
  capture.threads.push_back(self);
  for (pid_t tid : {101, 102}) {
    // Both threads get the same frames and the same caller, so they form one group in spite of
    // their different names, states and attempts.
    ThreadCapture& thread =
        builder.Blocked(tid, tid == 101 ? "wor\"ker\n" : "worker", SYS_futex,
                        {0x5000, kPrivateBitset, 0}, {kSyscall, 0x7f0000009000, 0x1234}, kCaller);
    if (tid == 102) {
      // Woken between its reads: runnable, but still where its stack shows.
      thread.attempts = 3;
      thread.woken = true;
      thread.thread.stat.state = 'R';
    }
  }
  DumpAnalysis analysis = AnalyseDump(capture);
  // Compares the whole text, so a change to spacing, order or wording shows up here. The line on
  // how a thread was read stands under each member because the two differ, while the wait and the
  // stack are printed once. The woken thread counts as running, which makes 2 with the dumping
  // thread.
  EXPECT_EQ(FormatDump(capture, analysis),
            "Threads of process 100: 3 (2 threads to sample and the one writing this dump)\n"
            "By state: 2 running, 1 sleeping\n"
            "\n"
            "Thread 100 \"host\" running, cpu user 1.500s system 0.250s\n"
            "    (this thread is writing the dump)\n"
            "\n"
            "2 threads with the same stack:\n"
            "Thread 101 \"wor\\\"ker\\n\" sleeping, cpu user 0.000s system 0.000s\n"
            "    (blocked in futex; read without a signal)\n"
            "Thread 102 \"worker\" running, cpu user 0.000s system 0.000s\n"
            "    (blocked in futex, woken as it was read; read without a signal, on attempt 3)\n"
            "    waits on futex 0x5000\n"
            "    #0  0x7f0000006000 syscall (libc.so.6)\n"
            "    #1  0x7f0000009000 libx.so+0x9000\n"
            "    #2  0x1234 in no module\n"
            "    #3  0x550000001000 Worker0\n");
}

TEST(ThreadDumpFormatTest, Durations) {
  // Units grow with the length and the precision shrinks: a decimal for very short times, none at
  // 12 ms, and whole minutes beyond a day. The last row is 86400 + 3600 + 60 + 1 seconds, of which
  // the final second is dropped.
  const std::pair<int64_t, const char*> kCases[] = {
      {0, "0.0ms"},
      {400'000, "0.4ms"},
      {12'000'000, "12ms"},
      {1'500'000'000, "1.5s"},
      {252'000'000'000, "4m12s"},
      {3'600'000'000'000, "1h00m00s"},
      {90'061'000'000'000, "1d01h01m"},
  };
  for (const auto& [ns, text] : kCases) EXPECT_EQ(FormatDuration(ns), text) << ns;
}

}  // namespace
}  // namespace qvrpc
