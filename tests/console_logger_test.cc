/*
 * Checks the bytes a ConsoleLogger puts on a file descriptor: how a record ends, which time zone
 * its timestamp follows, that large and concurrent records arrive whole, and that a failure stays
 * visible in ok(). Most tests print into a Pipe, close its write end so that the reading side
 * meets end of file, and strip the 20-byte timestamp before comparing. Where the output exceeds
 * what a pipe holds, a second thread drains it while the logger writes, and is joined before the
 * received text is examined.
 */
#include "qvrpc/qvrpc_internal_service_cli/console_logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "gtest/gtest.h"

namespace qvrpc {
namespace {

class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe2(ends_, O_CLOEXEC), 0); }
  ~Pipe() {
    CloseWriter();
    close(ends_[0]);
  }
  int reader() const { return ends_[0]; }
  int writer() const { return ends_[1]; }
  void CloseWriter() {
    if (ends_[1] >= 0) close(ends_[1]);
    // Marks the end as closed, so that the destructor, which calls this again, does not close a
    // descriptor number that may have been reused.
    ends_[1] = -1;
  }
  // Everything written until the writer is closed.
  std::string ReadAll() {
    // While a write end is open, read blocks on an empty pipe instead of returning 0, and the loop
    // below would not finish.
    CloseWriter();
    std::string all;
    char buffer[4096];
    ssize_t n;
    while ((n = read(ends_[0], buffer, sizeof buffer)) > 0) all.append(buffer, n);
    return all;
  }

 private:
  int ends_[2] = {-1, -1};
};

// The record with its 20-byte timestamp checked and removed.
std::string WithoutTimestamp(const std::string& record) {
  EXPECT_GE(record.size(), 20u);
  for (size_t i : {4, 7}) EXPECT_EQ(record[i], '/') << record;
  EXPECT_EQ(record[10], ' ') << record;
  for (size_t i : {13, 16}) EXPECT_EQ(record[i], ':') << record;
  EXPECT_EQ(record[19], ' ') << record;
  return record.substr(20);
}

TEST(ConsoleLoggerTest, NewlineEndsEachRecordOnce) {
  struct Case {
    std::initializer_list<std::string_view> parts;
    std::string written;
  };
  // Parts are joined without separators, and a newline is added unless the joined text already
  // ends in one: "a", "", "b" give "ab\n", while "Header:\n", "" gains nothing.
  const Case cases[] = {
      {{"plain"}, "plain\n"},
      {{"ends\n"}, "ends\n"},
      {{"two\n\n"}, "two\n\n"},
      {{""}, "\n"},
      {{}, "\n"},
      {{"Header:\n", ""}, "Header:\n"},
      {{"Header:\n", "A\nB"}, "Header:\nA\nB\n"},
      {{"a", "", "b"}, "ab\n"},
      {{"x\n", "", ""}, "x\n"},
      {{"%s %d %n"}, "%s %d %n\n"},
      {{std::string_view("nul\0byte", 8)}, std::string("nul\0byte\n", 9)},
  };
  for (const Case& c : cases) {
    Pipe pipe;
    ConsoleLogger logger(pipe.writer());
    EXPECT_TRUE(logger.Print(c.parts));
    EXPECT_EQ(WithoutTimestamp(pipe.ReadAll()), c.written);
  }
}

TEST(ConsoleLoggerTest, TimestampFollowsTheTimeZoneOfEachRecord) {
  const char* saved = getenv("TZ");
  std::string saved_tz = saved ? saved : "";
  Pipe pipe;
  ConsoleLogger logger(pipe.writer());
  setenv("TZ", "UTC0", 1);
  logger.Print({"utc"});
  // POSIX TZ offsets count westwards, so -12 means twelve hours ahead of UTC: 15 h in the first
  // record is 3 h in the second.
  setenv("TZ", "XXX-12", 1);
  logger.Print({"east"});
  saved ? setenv("TZ", saved_tz.c_str(), 1) : unsetenv("TZ");
  std::string both = pipe.ReadAll();
  // Two timestamps, then "utc\n" and "east\n". The second record therefore starts at 20 + 4 = 24,
  // and its hour 11 bytes later.
  ASSERT_EQ(both.size(), 2 * 20 + 4 + 5);
  int utc_hour = std::stoi(both.substr(11, 2));
  int east_hour = std::stoi(both.substr(24 + 11, 2));
  EXPECT_EQ(east_hour, (utc_hour + 12) % 24);
}

TEST(ConsoleLoggerTest, LargeRecordArrivesWholeThroughAFullNonBlockingPipe) {
  std::string text;
  // Counting numbers make a lost, repeated or swapped piece change the text, which a single
  // repeated character would not.
  for (int i = 0; text.size() < 4 * 1024 * 1024; ++i) text += std::to_string(i) + " ";
  for (bool non_blocking : {false, true}) {
    Pipe pipe;
    if (non_blocking) {
      // With this flag a full pipe fails the write with EAGAIN instead of blocking, so the logger
      // has to wait and resume by itself.
      ASSERT_EQ(fcntl(pipe.writer(), F_SETFL, O_NONBLOCK), 0);
    }
    std::string received;
    std::thread reader([&] {
      char buffer[997];
      ssize_t n;
      while ((n = read(pipe.reader(), buffer, sizeof buffer)) > 0) {
        received.append(buffer, n);
        if (received.size() % 16 == 0) usleep(20);
      }
    });
    ConsoleLogger logger(pipe.writer());
    EXPECT_TRUE(logger.Print({"Thread dump:\n", text}));
    EXPECT_TRUE(logger.ok());
    pipe.CloseWriter();
    reader.join();
    EXPECT_TRUE(WithoutTimestamp(received) == "Thread dump:\n" + text + "\n");
  }
}

TEST(ConsoleLoggerTest, FailedWritesAreRemembered) {
  // Linux fails writes to this device with ENOSPC.
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  ConsoleLogger logger(full);
  EXPECT_TRUE(logger.ok());
  EXPECT_FALSE(logger.Print({"lost"}));
  EXPECT_FALSE(logger.ok());
  close(full);

  Pipe pipe;
  ConsoleLogger disabled(pipe.writer());
  disabled.Disable();
  EXPECT_FALSE(disabled.Print({"never written"}));
  EXPECT_FALSE(disabled.ok());
  EXPECT_EQ(pipe.ReadAll(), "");
}

TEST(ConsoleLoggerTest, ConcurrentRecordsDoNotInterleave) {
  Pipe pipe;
  ConsoleLogger logger(pipe.writer());
  std::string all;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipe.reader(), buffer, sizeof buffer)) > 0) all.append(buffer, n);
  });
  // Far above PIPE_BUF, up to which the kernel itself keeps a pipe write in one piece, so whole
  // records here depend on the logger.
  const std::string a(100000, 'a');
  const std::string b(100000, 'b');
  std::thread first([&] {
    for (int i = 0; i < 20; ++i) logger.Print({a});
  });
  std::thread second([&] {
    for (int i = 0; i < 20; ++i) logger.Print({b});
  });
  first.join();
  second.join();
  pipe.CloseWriter();
  reader.join();
  size_t records = 0;
  for (size_t start = 0; start < all.size(); ++records) {
    size_t end = all.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string body = WithoutTimestamp(all.substr(start, end - start));
    EXPECT_TRUE(body == a || body == b) << "record " << records << " is mixed";
    start = end + 1;
  }
  EXPECT_EQ(records, 40u);
}

TEST(ConsoleLoggerDeathTest, BrokenPipeEndsTheProcessBySigpipe) {
  // The block runs in a child process. If Print returned, the child would exit with 0 and the
  // expectation would fail.
  EXPECT_EXIT(
      {
        int ends[2];
        if (pipe(ends) != 0) _exit(2);
        close(ends[0]);
        signal(SIGPIPE, SIG_IGN);  // Left ignored by someone else.
        ConsoleLogger logger(ends[1]);
        logger.Print({"into the void"});
        _exit(0);
      },
      ::testing::KilledBySignal(SIGPIPE), "");
}

}  // namespace
}  // namespace qvrpc
