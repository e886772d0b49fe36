// Waits on files, pipes, connections and children on hand-made captures:
// /proc/locks and fdinfo text as the kernel writes it, the lock in a
// request's way, and the lines the dump writes for file locks, opens,
// connects, timeouts, children, the other end of a pipe, and readers queued
// behind a writer.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/file_locks.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/glibc_locks.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_dump_analysis.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_dump_capture.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_dump_format.h"

namespace qvrpc {
namespace {

using ::testing::HasSubstr;

// /proc/locks as Linux 6.18 wrote it for two files: an OFD lock with an OFD
// request queued on it and a POSIX request of another process queued on
// that request; a flock lock with a flock request of the same process.
constexpr char kProcLocks[] =
    "1: OFDLCK ADVISORY  WRITE -1 fe:00:11001942 10 29\n"
    "1: -> OFDLCK ADVISORY  WRITE -1 fe:00:11001942 15 16\n"
    "1:  -> POSIX  ADVISORY  READ 24600 fe:00:11001942 0 EOF\n"
    "2: FLOCK  ADVISORY  WRITE 24597 fe:00:11001941 0 EOF\n"
    "2: -> FLOCK  ADVISORY  WRITE 24597 fe:00:11001941 0 EOF\n"
    "3: LEASE  ACTIVE    READ  300 08:01:77 0 EOF\n"
    "not a lock line\n";

// The device in /proc/locks is written in hexadecimal and the inode in decimal, so fe:00:11001942
// is major 0xfe, minor 0, inode 11001942.
constexpr FileId kOfdFile{0xfe, 0, 11001942};
constexpr FileId kFlockFile{0xfe, 0, 11001941};

// An empty file list keeps the locks of all files, and a list with files in it keeps just the
// locks on those.
TEST(FileLocksTest, ProcLocksIsReadWithEachRequestUnderTheLockHeldAtItsRoot) {
  std::vector<FileLockEntry> all = ParseFileLocks(kProcLocks, {});
  // Of the seven lines of text, the last does not parse and is dropped without ending the read.
  // The lease stays, as kOther, so that the indexes still follow the text.
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[5].kind, FileLockEntry::Kind::kOther);

  std::vector<FileLockEntry> ofd = ParseFileLocks(kProcLocks, {kOfdFile});
  ASSERT_EQ(ofd.size(), 3u);
  EXPECT_EQ(ofd[0].kind, FileLockEntry::Kind::kOpenFileDescription);
  EXPECT_FALSE(ofd[0].blocked);
  EXPECT_TRUE(ofd[0].exclusive);
  // An OFD lock belongs to an open file and not to a process, which is why the kernel writes -1
  // where the pid would be.
  EXPECT_EQ(ofd[0].pid, -1);
  EXPECT_EQ(ofd[0].start, 10);
  // The end is inclusive, as in the text: this lock covers bytes 10 to 29, which is 20 bytes.
  EXPECT_EQ(ofd[0].end, 29);
  EXPECT_TRUE(ofd[1].blocked);
  // The holder is an index into the vector returned, so it can only be used with that same vector.
  EXPECT_EQ(ofd[1].holder, 0u);
  // Queued on a request, it still waits behind the lock held.
  EXPECT_EQ(ofd[2].kind, FileLockEntry::Kind::kPosix);
  EXPECT_FALSE(ofd[2].exclusive);
  EXPECT_EQ(ofd[2].pid, 24600);
  // EOF becomes an absent end rather than a large number, so an open range cannot be taken for one
  // that ends at some byte.
  EXPECT_EQ(ofd[2].end, std::nullopt);
  EXPECT_EQ(ofd[2].holder, 0u);

  std::vector<FileLockEntry> flocked = ParseFileLocks(kProcLocks, {kFlockFile});
  ASSERT_EQ(flocked.size(), 2u);
  // In the unfiltered list this flock lock is entry 3. Filtered by file it is entry 0, and the
  // holder of the request follows the new numbering.
  EXPECT_EQ(flocked[1].holder, 0u);
  EXPECT_EQ(flocked[0].pid, 24597);

  // Each of these three lines has one thing that stops it: an inode that is no number, an access
  // that is neither READ nor WRITE, and no text at all.
  EXPECT_EQ(ParseFileLockLine("1: FLOCK ADVISORY WRITE 1 fe:00:zz 0 EOF"), std::nullopt);
  EXPECT_EQ(ParseFileLockLine("1: FLOCK ADVISORY SHARE 1 fe:00:1 0 EOF"), std::nullopt);
  EXPECT_EQ(ParseFileLockLine(""), std::nullopt);
}

TEST(FileLocksTest, FdinfoListsTheLocksHeldThroughItsFile) {
  // A lock in fdinfo is the same text as in /proc/locks after a "lock:" prefix; the other fields
  // of the file must be passed over.
  const char fdinfo[] =
      "pos:\t0\nflags:\t0100002\nmnt_id:\t27\nino:\t11001941\n"
      "lock:\t1: FLOCK  ADVISORY  WRITE 24597 fe:00:11001941 0 EOF\n";
  std::vector<FileLockEntry> held = ParseHeldFileLocks(fdinfo);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].kind, FileLockEntry::Kind::kFlock);
  EXPECT_EQ(held[0].inode, 11001941u);
  // The two sources must give entries that compare equal, since that is what ties a lock in the
  // system-wide list to a descriptor that holds it.
  EXPECT_TRUE(SameFileLock(held[0], ParseFileLocks(kProcLocks, {kFlockFile})[0]));
  EXPECT_TRUE(ParseHeldFileLocks("pos:\t0\nflags:\t02\n").empty());
}

// The search looks for the queued entry that fits the request and returns the lock held at its
// root. No fit, or fits that lead to different locks, give nullopt instead of a guess.
TEST(FileLocksTest, TheLockInARequestsWayIsFoundOnlyWhereItIsOne) {
  const std::vector<FileLockEntry> locks = ParseFileLocks(kProcLocks, {});
  // The added lines queue a second request for bytes 15 to 16 of the same file behind another
  // lock. A request with that range now fits two entries with different holders.
  const std::string two_roots = std::string(kProcLocks) +
                                "4: OFDLCK ADVISORY  READ -1 fe:00:11001942 40 49\n"
                                "4: -> OFDLCK ADVISORY  WRITE -1 fe:00:11001942 15 16\n";
  const std::vector<FileLockEntry> ambiguous = ParseFileLocks(two_roots, {});
  using Kind = FileLockEntry::Kind;
  // Entries of the first list are numbered 0 to 5: the OFD lock, its two requests, the flock lock,
  // its request, the lease. An exclusive flock by 24597 fits entry 4, whose holder is 3, so 3 is
  // expected. The OFD cases pass pid 9 and still match, because OFD entries carry no pid to
  // compare.
  const struct Case {
    const char* name;
    const std::vector<FileLockEntry>* locks;
    FileId file;
    // The values are the kind, whether it is exclusive, whether the range is known, then start and
    // end. An end left out of a known range means up to the end of the file; with the range
    // unknown, kind and access alone decide.
    FileLockRequest request;
    pid_t pid;
    std::optional<size_t> found;
  } kCases[] = {
      {"flock of this process", &locks, kFlockFile, {Kind::kFlock, true}, 24597, 3},
      {"flock of another process", &locks, kFlockFile, {Kind::kFlock, true}, 1, std::nullopt},
      {"shared, not exclusive", &locks, kFlockFile, {Kind::kFlock, false}, 24597, std::nullopt},
      {"OFD, its range", &locks, kOfdFile, {Kind::kOpenFileDescription, true, true, 15, 16}, 9, 0},
      {"OFD, another range",
       &locks,
       kOfdFile,
       {Kind::kOpenFileDescription, true, true, 15, 17},
       9,
       std::nullopt},
      {"OFD, range unknown", &locks, kOfdFile, {Kind::kOpenFileDescription, true}, 9, 0},
      {"POSIX to the end", &locks, kOfdFile, {Kind::kPosix, false, true, 0}, 24600, 0},
      {"POSIX on another file",
       &locks,
       kFlockFile,
       {Kind::kPosix, false, true, 0},
       24600,
       std::nullopt},
      {"behind two locks",
       &ambiguous,
       kOfdFile,
       {Kind::kOpenFileDescription, true, true, 15, 16},
       9,
       std::nullopt},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(BlockingFileLock(*c.locks, c.file, c.request, c.pid), c.found) << c.name;
  }
}

// Program counters of the frames the hand-made stacks pass through.
constexpr uint64_t kSyscall = 0x7f0000006000;
constexpr uint64_t kLockWait = 0x7f0000001000;
constexpr uint64_t kRwlockRead = 0x7f0000004000;
constexpr uint64_t kRwlockWrite = 0x7f0000005000;
// Base of the outermost frames: thread 11 gets 0x550000001000 + 0x10 * 11 = 0x5500000010b0, so
// threads with different ids never share that address.
constexpr uint64_t kCaller = 0x550000001000;
// The lock lines in the tests below use this number where the lock or the request belongs to the
// dumped process itself.
constexpr pid_t kPid = 100;

// Copies the low bytes of the value, which holds on a little-endian machine. The caller keeps
// offset plus size within the string and size at 8 or less, as nothing here checks it.
void Put(std::string& bytes, size_t offset, uint64_t value, size_t size) {
  memcpy(bytes.data() + offset, &value, size);
}

// Gives the object's memory as it would be read from a blocked thread. It is meant for plain
// structs, where the bytes are the whole value.
template <typename T>
std::string Bytes(const T& value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// Builds a capture without a live process. Add all threads with Blocked and fill the rest through
// capture(), then run the analysis, and only then ask for lines: WaitLine pairs threads and
// results by index.
class Capture {
 public:
  Capture() {
    capture_.pid = kPid;
    capture_.self = kPid;
    // The flag is part of the key and must agree with how Blocked marks frames: true for the
    // innermost frame, false for its callers. With the wrong flag the name would not be found.
    Symbol(kSyscall, true, "syscall");
    Symbol(kLockWait, true, "futex_wait");
    Symbol(kRwlockRead, false, "pthread_rwlock_rdlock");
    Symbol(kRwlockWrite, false, "pthread_rwlock_wrlock");
  }

  // Adds one sleeping thread and returns it so that the caller can attach memory at once. Do not
  // keep the reference over another call: the push and the sort can move the threads. The list of
  // program counters must not be empty, since its first one is also the pc of the system call.
  ThreadCapture& Blocked(pid_t tid, long number, std::array<uint64_t, 6> args,
                         std::vector<uint64_t> pcs = {kSyscall}) {
    ThreadCapture thread;
    // State 'S' and the two zero times are what the dump later prints as "sleeping, cpu user
    // 0.000s system 0.000s", and thread 51 is named t51.
    thread.thread = {.tid = tid, .name = "t" + std::to_string(tid), .stat = {"t", 'S', 0, 0}};
    thread.syscall = SyscallEntry{.number = number, .args = args, .sp = 0x7ffd0000, .pc = pcs[0]};
    thread.attempts = 1;
    UnwoundStack stack;
    stack.complete = true;
    for (size_t i = 0; i < pcs.size(); ++i) stack.frames.push_back({pcs[i], i == 0, 0});
    // A caller of its own, such as Worker11, ends each stack, so no two threads in a test have the
    // same stack.
    const uint64_t own = kCaller + 0x10 * tid;
    stack.frames.push_back({own, false, 0});
    Symbol(own, false, "Worker" + std::to_string(tid));
    thread.stack = stack;
    capture_.threads.push_back(std::move(thread));
    // Tests may add threads in any order, as the child test does with 64 before 61, yet the list
    // is in order of tid after each call.
    std::sort(
        capture_.threads.begin(), capture_.threads.end(),
        [](const ThreadCapture& a, const ThreadCapture& b) { return a.thread.tid < b.thread.tid; });
    // The sort may have put the new thread anywhere, so it is looked up again by tid. This needs
    // each tid to be used once per capture; a repeated one could return the earlier thread.
    return *std::find_if(capture_.threads.begin(), capture_.threads.end(),
                         [tid](const ThreadCapture& t) { return t.thread.tid == tid; });
  }

  DumpCapture& capture() { return capture_; }

  // Relies on analysis.threads running parallel to the threads captured. An analysis made before a
  // later Blocked call would give the wrong thread's wait.
  std::string WaitLine(const DumpAnalysis& analysis, pid_t tid) const {
    for (size_t i = 0; i < capture_.threads.size(); ++i) {
      if (capture_.threads[i].thread.tid == tid)
        return FormatWait(analysis.threads[i].wait, capture_);
    }
    // The failure has to be recorded here, because the empty string returned is also a valid
    // expectation, for a thread with no wait to describe.
    ADD_FAILURE() << "no thread " << tid;
    return "";
  }

 private:
  void Symbol(uint64_t pc, bool activation, std::string function) {
    capture_.symbols[{pc, activation}] = {
        SymbolLine{.function = std::move(function), .module = "libc.so.6"}};
  }

  DumpCapture capture_;
};

// An empty line means that the analysis finds nothing to say about the thread's wait.
struct LineCase {
  pid_t tid;
  const char* line;
};

// The analysis runs once over the finished capture, because one thread's line can depend on
// another thread, such as the reader at the far end of a pipe.
void ExpectLines(Capture& built, const std::vector<LineCase>& cases) {
  const DumpAnalysis analysis = AnalyseDump(built.capture());
  for (const LineCase& c : cases) EXPECT_EQ(built.WaitLine(analysis, c.tid), c.line) << c.tid;
}

// Takes a length, not a last byte: start 0 with length 100 covers bytes 0 to 99. A length of 0
// would mean up to the end of the file.
std::string FlockBytes(short type, short whence, int64_t start, int64_t length) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = whence;
  lock.l_start = start;
  lock.l_len = length;
  return Bytes(lock);
}

// The device equals the fe:00 of the lock lines, and the inode is the number after it, so a
// descriptor with inode 1 goes with fe:00:1.
DescriptorInfo FileDescriptor(const char* path, uint64_t inode) {
  DescriptorInfo info{.kind = DescriptorInfo::Kind::kFile, .target = path};
  info.device = makedev(0xfe, 0);
  info.inode = inode;
  return info;
}

TEST(FileWaitsTest, AFileLockSaysTheLockInItsWayAndWhoHoldsIt) {
  Capture built;
  DumpCapture& capture = built.capture();
  capture.descriptors[4] = FileDescriptor("/srv/a", 1);
  capture.descriptors[5] = FileDescriptor("/srv/b", 2);
  capture.descriptors[6] = FileDescriptor("/srv/c", 3);
  capture.descriptors[7] = FileDescriptor("/srv/d", 4);
  capture.file_locks = ParseFileLocks(
      "1: FLOCK  ADVISORY  WRITE 100 fe:00:1 0 EOF\n"
      "1: -> FLOCK  ADVISORY  WRITE 100 fe:00:1 0 EOF\n"
      "2: POSIX  ADVISORY  WRITE 300 fe:00:2 0 99\n"
      "2: -> POSIX  ADVISORY  READ 100 fe:00:2 0 99\n"
      "3: OFDLCK ADVISORY  READ  -1 fe:00:3 100 EOF\n"
      "3: -> OFDLCK ADVISORY  WRITE -1 fe:00:3 100 199\n"
      "4: FLOCK  ADVISORY  READ 100 fe:00:4 0 EOF\n"
      "4: -> FLOCK  ADVISORY  WRITE 100 fe:00:4 0 EOF\n",
      {});
  // Descriptors 3 and 9 hold the first lock through one open file. Descriptor 4, on which thread
  // 11 waits, is not listed, so a process can be seen blocking itself. The OFD lock and the last
  // flock have no descriptor here, and their lines must say so.
  capture.held_file_locks = {{3, capture.file_locks[0]}, {9, capture.file_locks[0]}};
  capture.command_lines[300] = "backup --all";
  built.Blocked(11, SYS_flock, {4, LOCK_EX});
  // The third argument is the address of the struct flock. Memory is kept per thread, so the
  // threads can all use 0x9000 with different contents. The range 0 to 99 equals that of the
  // queued READ line of process 100, which leads to process 300.
  built.Blocked(12, SYS_fcntl, {5, F_SETLKW, 0x9000})
      .wait_memory.Add(0x9000, FlockBytes(F_RDLCK, SEEK_SET, 0, 100));
  // Start 100 and length 100 give bytes 100 to 199, the range of the queued OFD line. The lock
  // held has EOF as its end and is printed as "to the end".
  built.Blocked(13, SYS_fcntl, {6, F_OFD_SETLKW, 0x9000})
      .wait_memory.Add(0x9000, FlockBytes(F_WRLCK, SEEK_SET, 100, 100));
  // No descriptor is known to hold this lock, but its line carries pid 100, the dumped process,
  // hence "taken by this process".
  built.Blocked(14, SYS_flock, {7, LOCK_EX});
  // Relative to the file's end: /proc/locks's range cannot be matched.
  built.Blocked(15, SYS_fcntl, {6, F_SETLKW, 0x9000})
      .wait_memory.Add(0x9000, FlockBytes(F_WRLCK, SEEK_END, 0, 1));
  built.Blocked(16, SYS_fcntl, {5, F_SETLKW, 0x9000});  // struct flock unread
  // F_GETFL waits for no lock, so being in fcntl is not enough for a line; the command decides.
  built.Blocked(17, SYS_fcntl, {5, F_GETFL});
  ExpectLines(built,
              {{11,
                "waits for a file lock (flock, exclusive) on descriptor 4 (/srv/a), behind an "
                "exclusive flock held through descriptors 3, 9 of this process"},
               {12,
                "waits for a file lock (POSIX, read, bytes 0 to 99) on descriptor 5 (/srv/b), "
                "behind a POSIX write lock on bytes 0 to 99 held by process 300 \"backup --all\""},
               {13,
                "waits for a file lock (OFD, write, bytes 100 to 199) on descriptor 6 (/srv/c), "
                "behind an OFD read lock on bytes 100 to the end held through an open file that "
                "no descriptor of this process has"},
               {14,
                "waits for a file lock (flock, exclusive) on descriptor 7 (/srv/d), behind a "
                "shared flock held through an open file that no descriptor of this process has, "
                "taken by this process"},
               {15, "waits for a file lock (POSIX, write) on descriptor 6 (/srv/c)"},
               {16, "waits for a file lock on descriptor 5 (/srv/b)"},
               {17, ""}});
}

TEST(FileWaitsTest, AnOpenAConnectAndTheOtherEndOfAPipe) {
  Capture built;
  DumpCapture& capture = built.capture();
  // Only a path in this set gets the FIFO part of the line; the opens of other paths below end
  // after the access mode.
  capture.fifo_paths = {"/run/in.fifo", "/run/out.fifo"};
  const std::string long_path(300, 'x');
  // The 300 bytes captured hold no terminating NUL, so the path is shown as cut. The dots stand
  // outside the quotes to keep them apart from the name.
  const std::string cut_line =
      "waits to open \"" + long_path.substr(0, kOpenPathBytes) + "\"... for reading";
  // The length is given so that the final NUL is kept: 12 characters and the terminator make 13.
  // Without it the path would look cut short.
  built.Blocked(21, SYS_openat, {static_cast<uint64_t>(AT_FDCWD), 0x9000, O_RDONLY})
      .wait_memory.Add(0x9000, std::string("/run/in.fifo\0", 13));
  // The arguments of open start with the path, one place earlier than in openat. O_CLOEXEC is set
  // to check that only the access mode picks "for writing".
  built.Blocked(22, SYS_open, {0x9000, O_WRONLY | O_CLOEXEC})
      .wait_memory.Add(0x9000, std::string("/run/out.fifo\0", 14));
  // A quote inside the path is escaped in the line, so the end of the name stays clear.
  built.Blocked(23, SYS_openat, {static_cast<uint64_t>(AT_FDCWD), 0x9000, O_RDONLY})
      .wait_memory.Add(0x9000, std::string("/dev/tty\"1\0", 11));
  built.Blocked(24, SYS_openat, {static_cast<uint64_t>(AT_FDCWD), 0x9000, O_RDONLY})
      .wait_memory.Add(0x9000, long_path);
  built.Blocked(25, SYS_openat, {static_cast<uint64_t>(AT_FDCWD), 0x9000, O_RDONLY});

  // There is no remote address, as the connection is still being made, and the line says "not
  // connected".
  capture.descriptors[5] = {.kind = DescriptorInfo::Kind::kSocket,
                            .target = "socket:[1]",
                            .protocol = "TCP",
                            .local = "127.0.0.1:40000"};
  sockaddr_in in{};
  in.sin_family = AF_INET;
  // Ports and addresses lie in memory in network byte order; 0x0a000001 must come out as 10.0.0.1.
  in.sin_port = htons(5432);
  in.sin_addr.s_addr = htonl(0x0a000001);
  built.Blocked(31, SYS_connect, {5, 0x9000, sizeof in}).wait_memory.Add(0x9000, Bytes(in));
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(443);
  in6.sin6_addr.s6_addr[15] = 1;
  built.Blocked(32, SYS_connect, {5, 0x9000, sizeof in6}).wait_memory.Add(0x9000, Bytes(in6));
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  strcpy(un.sun_path, "/run/db.sock");
  // The length passed covers the whole struct, so the path has to end at its first NUL and not at
  // the length.
  built.Blocked(33, SYS_connect, {5, 0x9000, sizeof un}).wait_memory.Add(0x9000, Bytes(un));
  // Shorter than its family's address: the kernel refuses it, nothing shown.
  built.Blocked(34, SYS_connect, {5, 0x9000, 4}).wait_memory.Add(0x9000, Bytes(in));

  capture.descriptors[7] = {.kind = DescriptorInfo::Kind::kPipe, .target = "pipe:[9]"};
  capture.descriptors[8] = {.kind = DescriptorInfo::Kind::kPipe, .target = "pipe:[10]"};
  capture.descriptors[6] = {.kind = DescriptorInfo::Kind::kPipe, .target = "pipe:[9]"};
  // The key is a descriptor and the value lists the descriptors of the opposite end. The empty
  // list for 8 is a finding of its own: no one in this process can drain that pipe.
  capture.other_ends[7] = {6};
  capture.other_ends[8] = {};
  built.Blocked(41, SYS_write, {7});
  built.Blocked(42, SYS_write, {8});
  // This thread is here for the line of thread 41, which names it as the reader of the other end.
  built.Blocked(43, SYS_read, {6});
  ExpectLines(
      built,
      {{21,
        "waits to open \"/run/in.fifo\" for reading, a FIFO: until a process opens it for "
        "writing"},
       {22,
        "waits to open \"/run/out.fifo\" for writing, a FIFO: until a process opens it for "
        "reading"},
       {23, "waits to open \"/dev/tty\\\"1\" for reading"},
       {24, cut_line.c_str()},
       {25, "waits to open a file"},
       {31, "waits to connect descriptor 5 (TCP 127.0.0.1:40000, not connected) to 10.0.0.1:5432"},
       {32, "waits to connect descriptor 5 (TCP 127.0.0.1:40000, not connected) to [::1]:443"},
       {33, "waits to connect descriptor 5 (TCP 127.0.0.1:40000, not connected) to /run/db.sock"},
       {34, "waits to connect descriptor 5 (TCP 127.0.0.1:40000, not connected)"},
       {41,
        "waits to write descriptor 7 (pipe:[9]); its other end is descriptor 6 of this "
        "process, which thread 43 \"t43\" waits to read"},
       {42,
        "waits to write descriptor 8 (pipe:[10]); no descriptor of this process can read its "
        "other end"}});
}

TEST(FileWaitsTest, TimeoutsGoWithTheCall) {
  Capture built;
  // Five and a quarter seconds in nanoseconds, and two and a half in microseconds. The dump gives
  // one decimal, so 5.25 appears as 5.2; mixing up the units of the two structs would show in the
  // fraction.
  const timespec five{5, 250'000'000};
  const timeval two{2, 500'000};
  // For poll a timeout of -1 means none. For ppoll and select it is a null pointer, as in threads
  // 53 and 58.
  built.Blocked(51, SYS_poll, {0, 0, static_cast<uint64_t>(-1)});
  built.Blocked(52, SYS_poll, {0, 0, 1500});
  built.Blocked(53, SYS_ppoll, {0, 0, 0});
  built.Blocked(54, SYS_ppoll, {0, 0, 0x9000}).wait_memory.Add(0x9000, Bytes(five));
  built.Blocked(55, SYS_select, {0, 0, 0, 0, 0x9000}).wait_memory.Add(0x9000, Bytes(two));
  built.Blocked(56, SYS_pselect6, {0, 0, 0, 0, 0x9000}).wait_memory.Add(0x9000, Bytes(five));
  // The pointer is set but its memory was not captured, so the note must leave the timeout out and
  // not claim there is none.
  built.Blocked(57, SYS_select, {0, 0, 0, 0, 0x9000});  // unread
  built.Blocked(58, SYS_select, {0, 0, 0, 0, 0});
  // The fourth argument is in milliseconds here, while epoll_pwait2 has a pointer to a timespec in
  // the same place. Less than a second is printed as ms.
  built.Blocked(59, SYS_epoll_wait, {9, 0, 64, 250});
  built.Blocked(60, SYS_epoll_pwait2, {9, 0, 64, 0x9000}).wait_memory.Add(0x9000, Bytes(five));
  const DumpAnalysis analysis = AnalyseDump(built.capture());
  const std::string dump = FormatDump(built.capture(), analysis);
  const struct {
    pid_t tid;
    const char* note;
  } kCases[] = {
      {51, "(blocked in poll, no timeout; read without a signal)"},
      {52, "(blocked in poll, timeout 1.5s; read without a signal)"},
      {53, "(blocked in ppoll, no timeout; read without a signal)"},
      {54, "(blocked in ppoll, timeout 5.2s; read without a signal)"},
      {55, "(blocked in select, timeout 2.5s; read without a signal)"},
      {56, "(blocked in pselect6, timeout 5.2s; read without a signal)"},
      {57, "(blocked in select; read without a signal)"},
      {58, "(blocked in select, no timeout; read without a signal)"},
      {59, "(blocked in epoll_wait, timeout 250ms; read without a signal)"},
      {60, "(blocked in epoll_pwait2, timeout 5.2s; read without a signal)"},
  };
  for (const auto& c : kCases) {
    // The thread's header is matched together with the note, so a note printed under another
    // thread does not pass.
    EXPECT_THAT(dump, HasSubstr(absl::StrCat("\"t", c.tid,
                                             "\" sleeping, cpu user 0.000s system "
                                             "0.000s\n    ",
                                             c.note, "\n")))
        << c.tid;
  }
}

TEST(FileWaitsTest, AChildSaysItIsStopped) {
  Capture built;
  DumpCapture& capture = built.capture();
  capture.command_lines = {{3001, "sleep 1000"}, {3002, "make"}, {3003, ""}};
  // 'T' is stopped, by the signal if one is known, and 't' is stopped by a tracer. Child 3006 has
  // no entry, and the lines must manage without its state.
  capture.child_states = {{3001, {'T', SIGSTOP}},
                          {3002, {'t', 0}},
                          {3003, {'S', 0}},
                          {3004, {'T', 0}},
                          {3005, {'S', 0}}};
  // Children are kept by the thread that made them, which lets a thread in vfork be matched with
  // its own child.
  capture.children[61] = {3003};
  capture.children[62] = {3005, 3006};
  capture.children[63] = {3004};
  built.Blocked(64, SYS_wait4, {3001});
  built.Blocked(65, SYS_wait4, {3002});
  // The empty command line leaves out the parentheses. A sleeping child is normal here, so its
  // state is told only in the vfork line.
  built.Blocked(66, SYS_wait4, {3003});
  built.Blocked(61, SYS_vfork, {});
  built.Blocked(62, SYS_vfork, {});
  built.Blocked(63, SYS_vfork, {});
  // Thread 67 has no children of its own, but wait4 covers those of the whole process: the line
  // joins the lists of 61, 62 and 63 in order of pid.
  built.Blocked(67, SYS_wait4, {static_cast<uint64_t>(-1)});
  ExpectLines(built,
              {{64, "waits for child 3001 (sleep 1000), which is stopped by SIGSTOP"},
               {65, "waits for child 3002 (make), which is stopped by a tracer"},
               {66, "waits for child 3003"},
               {61, "waits for child 3003 to start a program or exit; the child is sleeping"},
               // Which of two is the vfork child is not known.
               {62, "waits for child 3005 to start a program or exit"},
               {63, "waits for child 3004 to start a program or exit; the child is stopped"},
               {67, "waits for any child: 3003, 3004 (stopped), 3005, 3006"}});
}

TEST(FileWaitsTest, ReadersQueuedBehindAWaitingWriterAndTheirConvoy) {
  // A read phase claimed by a writer (write-locked flag, no write phase),
  // two readers in it, and readers told to wait on the readers word.
  constexpr uint64_t kRwlock = 0x601000;
  // The reader count sits above the flag bits, so 2 shifted by kRwlockReaderShift is what the
  // lines print as "2 readers".
  constexpr uint32_t kQueued =
      glibc::kRwlockWriteLocked | glibc::kRwlockReadersWaiting | 2 << glibc::kRwlockReaderShift;
  constexpr uint32_t kNoWriter = glibc::kRwlockReadersWaiting | 2 << glibc::kRwlockReaderShift;
  constexpr uint64_t kOther = 0x602000;
  constexpr uint64_t kPrivateWait = 128;
  // The block starts as zeros and only the readers word is set, so every other field of the rwlock
  // reads as 0.
  std::string queued(glibc::kRwlockSize, '\0');
  Put(queued, glibc::kRwlockReaders, kQueued, 4);
  std::string no_writer(glibc::kRwlockSize, '\0');
  Put(no_writer, glibc::kRwlockReaders, kNoWriter, 4);
  Capture built;
  // The futex address is the readers word inside the rwlock, while the memory added starts at the
  // rwlock itself, so the analysis has to find the base from the word.
  auto reader = [&](pid_t tid, uint64_t rwlock, const std::string& bytes) {
    built
        .Blocked(tid, SYS_futex, {rwlock + glibc::kRwlockReaders, kPrivateWait, kQueued},
                 {kLockWait, kRwlockRead})
        .wait_memory.Add(rwlock, bytes);
  };
  // A writer on the write-phase futex has already claimed the lock and waits just for the readers
  // to leave. That sets it apart from thread 74, which waits on the writers' futex.
  auto writer = [&](pid_t tid, uint64_t rwlock, const std::string& bytes) {
    built
        .Blocked(tid, SYS_futex,
                 {rwlock + glibc::kRwlockWritePhaseFutex, kPrivateWait, glibc::kRwlockFutexUsed},
                 {kLockWait, kRwlockWrite})
        .wait_memory.Add(rwlock, bytes);
  };
  writer(71, kRwlock, queued);
  reader(72, kRwlock, queued);
  reader(73, kRwlock, queued);
  // The writer that claimed the read phase is not read blocked (it runs);
  // another waits behind it on the writers' futex: neither is named.
  built
      .Blocked(74, SYS_futex,
               {kOther + glibc::kRwlockWritersFutex, kPrivateWait, 1 | glibc::kRwlockFutexUsed},
               {kLockWait, kRwlockWrite})
      .wait_memory.Add(kOther, queued);
  reader(75, kOther, queued);
  reader(76, kOther, queued);
  // Readers told to wait, but no writer claims the read phase any more.
  built
      .Blocked(77, SYS_futex, {kOther + 0x1000 + glibc::kRwlockReaders, kPrivateWait, kNoWriter},
               {kLockWait, kRwlockRead})
      .wait_memory.Add(kOther + 0x1000, no_writer);
  const DumpAnalysis analysis = AnalyseDump(built.capture());
  // The rwlock stores how many readers it has but not which threads they are, so the line can give
  // only the count.
  EXPECT_EQ(built.WaitLine(analysis, 71), "waits to write-lock rwlock 0x601000 held by 2 readers");
  EXPECT_EQ(built.WaitLine(analysis, 72),
            "waits to read-lock rwlock 0x601000 held by 2 readers, queued behind the writer "
            "thread 71 \"t71\", which waits for them to leave");
  EXPECT_EQ(built.WaitLine(analysis, 76),
            "waits to read-lock rwlock 0x602000 held by 2 readers, queued behind a writer that "
            "waits for them to leave");
  // The lock is at 0x602000 + 0x1000 = 0x603000. With the write-locked flag clear, the part about
  // a writer must be absent.
  EXPECT_EQ(built.WaitLine(analysis, 77), "waits to read-lock rwlock 0x603000 held by 2 readers");
  // The three are threads 71, 72 and 73: the writer counts as a waiter along with the two readers
  // queued behind it.
  EXPECT_THAT(FormatDump(built.capture(), analysis),
              HasSubstr("\nConvoy: 3 threads wait for rwlock 0x601000 held by 2 readers\n"));
}

}  // namespace
}  // namespace qvrpc
