#include "qvrpc/qvrpc_internal_service_cli/console_logger.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

namespace qvrpc {
namespace {

// "YYYY/MM/DD HH:MM:SS " in the local time zone; tzset() first so that the
// zone in force is read for each record, as localtime_r alone need not do.
size_t FormatTimestamp(char* out, size_t size) {
  time_t now = time(nullptr);
  tzset();
  tm local{};
  localtime_r(&now, &local);
  int n = snprintf(out, size, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                   local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return n < 0 ? 0 : static_cast<size_t>(n) < size ? n : size - 1;
}

// A parent may leave SIGPIPE ignored or blocked, and both survive exec; the
// write then fails with EPIPE instead, so deliver the signal at its default.
[[noreturn]] void EndByBrokenPipe() {
  signal(SIGPIPE, SIG_DFL);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
  raise(SIGPIPE);
  _exit(1);
}

bool WriteFully(int fd, iovec* iov, int count) {
  while (count > 0) {
    ssize_t written = writev(fd, iov, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd writable{fd, POLLOUT, 0};
        poll(&writable, 1, -1);
        continue;
      }
      if (errno == EPIPE) EndByBrokenPipe();
      return false;
    }
    size_t left = static_cast<size_t>(written);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
      if (written == 0) return false;
    }
  }
  return true;
}

}  // namespace

bool ConsoleLogger::Print(std::initializer_list<std::string_view> message_parts) {
  std::lock_guard<std::mutex> lock(mu_);
  char timestamp[64];
  std::vector<iovec> iov;
  iov.reserve(message_parts.size() + 2);
  iov.push_back({timestamp, FormatTimestamp(timestamp, sizeof timestamp)});
  bool ends_with_newline = false;
  for (std::string_view part : message_parts) {
    if (part.empty()) continue;
    iov.push_back({const_cast<char*>(part.data()), part.size()});
    ends_with_newline = part.back() == '\n';
  }
  static char newline[] = "\n";
  if (!ends_with_newline) iov.push_back({newline, 1});

  bool written = enabled_ && WriteFully(fd_, iov.data(), static_cast<int>(iov.size()));
  ok_ = ok_ && written;
  return written;
}

bool ConsoleLogger::ok() {
  std::lock_guard<std::mutex> lock(mu_);
  return ok_;
}

void ConsoleLogger::Disable() {
  std::lock_guard<std::mutex> lock(mu_);
  enabled_ = false;
}

ConsoleLogger& Console() {
  static ConsoleLogger* const logger = new ConsoleLogger(STDERR_FILENO);
  return *logger;
}

}  // namespace qvrpc
