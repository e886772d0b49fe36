#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_CLI_CONSOLE_LOGGER_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_CLI_CONSOLE_LOGGER_H_

#include <initializer_list>
#include <mutex>
#include <string_view>

namespace qvrpc {

/// Writes records "YYYY/MM/DD HH:MM:SS message" to one file descriptor, the
/// date and time taken in the local time zone as each record is written. A
/// newline ends the record unless the message already ends with one.
///
/// A record leaves in one writev call under the logger's lock; that call is
/// continued after partial writes, EINTR and EAGAIN, so a record arrives whole
/// even in a slow or non-blocking pipe. A broken pipe ends the process through
/// SIGPIPE's default action.
class ConsoleLogger {
 public:
  explicit ConsoleLogger(int fd) : fd_(fd) {}

  ConsoleLogger(const ConsoleLogger&) = delete;
  ConsoleLogger& operator=(const ConsoleLogger&) = delete;

  /// Writes one record whose message is the parts joined. Returns false if the
  /// record could not be written in full.
  bool Print(std::initializer_list<std::string_view> message_parts);

  /// True while every record so far was written in full.
  bool ok();

  /// Makes every later Print fail without writing anything: for a descriptor
  /// that was closed when the process started and now holds a stand-in.
  void Disable();

 private:
  std::mutex mu_;
  int fd_;
  bool enabled_ = true;  // Guarded by mu_.
  bool ok_ = true;       // Guarded by mu_.
};

/// The logger of standard error: the one writer of the program's output.
ConsoleLogger& Console();

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_CLI_CONSOLE_LOGGER_H_
