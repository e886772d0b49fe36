/*
 * Turns a captured thread dump and its analysis into text and keeps that text within a byte
 * budget. FormatDump writes the summary lines, then one entry for each group of threads with the
 * same stack, measuring as it goes; once the total passes max_bytes it drops the text and
 * LimitedDump builds the dump again from the recorded sizes. LinesOf, FrameLines and FormatWait
 * supply the parts of an entry, the last choosing a phrase by the kind of wait. The second pass
 * relies on an entry coming out the same each time it is formatted. Thread indexes point into both
 * capture.threads and analysis.threads, so the two must describe the same dump.
 */
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_dump_format.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/dump_size_limit.h"
#include "qvrpc/qvrpc_internal_service/utf8_text.h"

namespace qvrpc {
namespace {

// How many of a call's descriptors, or of a process's children, are named.
constexpr size_t kNamedDescriptors = 4;
constexpr size_t kNamedChildren = 4;
// The header and the counts by state, kept whatever the budget.
constexpr size_t kSummaryLinesAlwaysKept = 2;

// What one entry takes in full.
struct EntrySize {
  // The size as EntryText::Size() counts it, so it can be set against the budget without keeping
  // the text.
  size_t bytes = 0;
  // Printed frame lines, functions inlined into a frame counted too; they are added to the
  // left-out count when the whole entry is dropped.
  size_t frames = 0;
};

std::string Address(uint64_t address) { return absl::StrFormat("0x%x", address); }

// Zero takes the plural: 0 gives "0 readers", 1 gives "1 reader".
std::string Plural(size_t count, const char* one, const char* many) {
  return absl::StrCat(count, " ", count == 1 ? one : many);
}

}  // namespace

// A host's text in quotes: escaped, and a quote in it written \" so that the
// closing quote is always the one that closes it.
std::string Quoted(const std::string& text) {
  // The text is escaped first and its quotes marked afterwards, so the backslashes added here are
  // not escaped again. A name a"b comes out as "a\"b".
  std::string quoted = "\"";
  for (char c : EscapedText(text)) {
    if (c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

namespace {

// `index` is a position in capture.threads, not a thread id, and is not checked against the size.
std::string ThreadName(const DumpCapture& capture, size_t index) {
  const ThreadInfo& thread = capture.threads[index].thread;
  return absl::StrCat("thread ", thread.tid, " ", Quoted(thread.name));
}

// Gives an empty string for the kinds that name no thread, such as kUnlocked or kNotRecorded.
// QueueHolders counts on that to skip them, and LockWait words those kinds itself.
std::string HolderText(const LockHolder& holder, const DumpCapture& capture) {
  switch (holder.kind) {
    case LockHolder::Kind::kThread:
      return ThreadName(capture, holder.thread_index);
    case LockHolder::Kind::kEnded:
      return absl::StrCat("thread ", holder.tid, ", which has ended");
    case LockHolder::Kind::kOtherProcess:
      // The kind says only that the owner is not among the captured threads. When its process is
      // the dumped one, the thread belongs here after all and was merely too new to be captured.
      if (holder.process == capture.pid) {
        return absl::StrCat("thread ", holder.tid, " ", Quoted(holder.name),
                            ", which started while the dump ran");
      }
      return absl::StrCat("thread ", holder.tid, " of process ", holder.process, " ",
                          Quoted(holder.name));
    default:
      return "";
  }
}

// "the initialisation of a static of F() (guard 0x...)", "... of
// std::call_once flag 0x...".
std::string InitialisationPhrase(const WaitFor& wait) {
  // A static's name ends in a function or variable, so its guard address goes in parentheses:
  // "static F()::x (guard 0x10)". Anything else, such as a once flag, is followed directly by its
  // address.
  if (absl::StartsWith(wait.initialised, "a static") ||
      absl::StartsWith(wait.initialised, "static ")) {
    return absl::StrCat("waits for the initialisation of ", wait.initialised, " (guard ",
                        Address(wait.address), ")");
  }
  return absl::StrCat("waits for the initialisation of ", wait.initialised, " ",
                      Address(wait.address));
}

// "mutex 0x...", "rwlock 0x...", with the verb of the wait.
std::string LockPhrase(const WaitFor& wait) {
  // The phrase has to end where a holder can follow, since LockWait and DeadlockLine both append "
  // held by" to it. A plain mutex takes the default case.
  switch (wait.kind) {
    case WaitFor::Kind::kRwlockRead:
      return absl::StrCat("waits to read-lock ", wait.lock_name, " ", Address(wait.address));
    case WaitFor::Kind::kRwlockWrite:
      return absl::StrCat("waits to write-lock ", wait.lock_name, " ", Address(wait.address));
    // FormatWait words a refused lock on its own, so this shorter form is the one that appears
    // inside a deadlock line.
    case WaitFor::Kind::kRefusedLock:
      return absl::StrCat("waits for ever for ", wait.lock_name, " ", Address(wait.address),
                          " (the kernel refused it with EDEADLK)");
    case WaitFor::Kind::kInitialisation:
      return InitialisationPhrase(wait);
    default:
      return absl::StrCat("waits for ", wait.lock_name, " ", Address(wait.address));
  }
}

std::string LockWait(const WaitFor& wait, const DumpCapture& capture) {
  // Built in three steps: the lock, then its holder or why none can be named, then what else
  // delays the thread. The later parts are appended as clauses, so their order is the order of the
  // sentence.
  std::string line = LockPhrase(wait);
  const LockHolder& holder = wait.holder;
  switch (holder.kind) {
    case LockHolder::Kind::kThread:
    case LockHolder::Kind::kEnded:
    case LockHolder::Kind::kOtherProcess:
      absl::StrAppend(&line, " held by ", HolderText(holder, capture));
      // The count is given only for a lock taken more than once by its holder, so an ordinary lock
      // gets no "(locked 1 times)".
      if (wait.lock_count > 1) absl::StrAppend(&line, " (locked ", wait.lock_count, " times)");
      break;
    case LockHolder::Kind::kNotRecorded:
      line += ", locked by a thread it does not record";
      break;
    case LockHolder::Kind::kUnlocked:
      line += ", free when read (being handed over)";
      break;
    case LockHolder::Kind::kInconsistent:
      line += ", whose holder died holding it";
      break;
    case LockHolder::Kind::kNone:
      // With no single holder to name, a read-locked rwlock can still tell how many readers it
      // has, as in "held by 3 readers". Without readers the line stops after the address.
      if (wait.readers > 0)
        absl::StrAppend(&line, " held by ", Plural(wait.readers, "reader", "readers"));
      break;
  }
  // The lock may be held by readers and still not admit another one, because a writer is queued
  // first. "Them" in the text means those readers.
  if (wait.behind_waiting_writer) {
    line += ", queued behind ";
    // waiting_writer is an optional index into the threads; without it the writer is mentioned but
    // not named.
    line += wait.waiting_writer
                ? absl::StrCat("the writer ", ThreadName(capture, *wait.waiting_writer),
                               ", which waits for them to leave")
                : "a writer that waits for them to leave";
  }
  if (wait.after_condition_wait) line += ", to return from a condition variable wait";
  return line;
}

std::string DescriptorText(int fd, const DumpCapture& capture) {
  auto it = capture.descriptors.find(fd);
  // A descriptor that was not looked up is still printed, as its bare number.
  if (it == capture.descriptors.end()) return absl::StrCat(fd);
  const DescriptorInfo& info = it->second;
  std::string what;
  switch (info.kind) {
    case DescriptorInfo::Kind::kClosed:
      what = "no longer open";
      break;
    case DescriptorInfo::Kind::kSocket: {
      // rfind with position 0 can match only at the start, so this is a prefix test that does not
      // search the rest of the string.
      const bool unix_socket = info.protocol.rfind("UNIX", 0) == 0;
      what = unix_socket ? absl::StrCat(info.protocol, " socket") : info.protocol;
      // The cases run from the most specific down. Listening comes first because such a socket has
      // a local address and no peer, and would otherwise fall to the last case and be called not
      // connected.
      if (info.listening) {
        absl::StrAppend(&what, " listening on ", EscapedText(info.local));
      } else if (!info.local.empty() && !info.remote.empty()) {
        absl::StrAppend(&what, " ", EscapedText(info.local), " -> ", EscapedText(info.remote));
      } else if (!info.remote.empty()) {
        absl::StrAppend(&what, " to ", EscapedText(info.remote));
      } else if (!info.local.empty()) {
        // A UNIX socket's peer often has no name, so a missing remote address does not show that
        // it is unconnected; only other protocols get that remark.
        absl::StrAppend(&what, " ", EscapedText(info.local), unix_socket ? "" : ", not connected");
      }
      if (info.peer_pid > 0) absl::StrAppend(&what, ", peer process ", info.peer_pid);
      break;
    }
    default:
      // The target text comes from outside the program, so it is escaped before it goes into the
      // dump.
      what = EscapedText(info.target);
      break;
  }
  return absl::StrCat(fd, " (", what, ")");
}

// `total` is the full count and may exceed fds.size() when only part of the list was captured.
// With 6 descriptors in `fds` and a total of 9, four are named and the line ends in ", and 5
// more".
std::string DescriptorList(const std::vector<int>& fds, uint64_t total,
                           const DumpCapture& capture) {
  std::vector<std::string> named;
  for (size_t i = 0; i < fds.size() && i < kNamedDescriptors; ++i) {
    named.push_back(DescriptorText(fds[i], capture));
  }
  std::string list = absl::StrJoin(named, ", ");
  if (total > named.size()) absl::StrAppend(&list, ", and ", total - named.size(), " more");
  return list;
}

// After a write to a pipe or connection: the descriptors of this process
// on its other end, and who waits to read them.
std::string OtherEndText(const WaitFor& wait, const DumpCapture& capture) {
  // The caller must have checked that other_ends is set, as FormatWait does. An empty list differs
  // from an unset one: it means the descriptors were looked at and none was the other end.
  const std::vector<int>& ends = *wait.other_ends;
  // The lookup is guarded by count because at() throws for a descriptor that is not in the map.
  const bool pipe =
      capture.descriptors.count(wait.descriptors.front()) != 0 &&
      capture.descriptors.at(wait.descriptors.front()).kind == DescriptorInfo::Kind::kPipe;
  // For a pipe, finding no reading end in this process is worth telling. A connection's other end
  // is commonly in another process or on another host, so nothing is said of it.
  if (ends.empty()) {
    return pipe ? "; no descriptor of this process can read its other end" : "";
  }
  std::vector<std::string> named;
  for (int fd : ends) named.push_back(absl::StrCat(fd));
  std::string text =
      absl::StrCat("; its other end is ", ends.size() == 1 ? "descriptor " : "descriptors ",
                   absl::StrJoin(named, ", "), " of this process");
  // The other end is in this process but no captured thread waits to read it, so the writer may
  // stay blocked until some thread comes back to it.
  if (wait.other_end_readers.empty()) {
    return text + ", which no thread waits to read";
  }
  std::vector<std::string> readers;
  for (size_t reader : wait.other_end_readers) readers.push_back(ThreadName(capture, reader));
  return absl::StrCat(text, ", which ", absl::StrJoin(readers, ", "),
                      wait.other_end_readers.size() == 1 ? " waits to read" : " wait to read");
}

std::string FileLockKindText(FileLockEntry::Kind kind) {
  switch (kind) {
    case FileLockEntry::Kind::kFlock:
      return "flock";
    case FileLockEntry::Kind::kPosix:
      return "POSIX";
    case FileLockEntry::Kind::kOpenFileDescription:
      return "OFD";
    case FileLockEntry::Kind::kOther:
      break;
  }
  return "";
}

// "exclusive", "write, bytes 10 to 29", "read, bytes 100 to the end".
std::string FileLockShape(FileLockEntry::Kind kind, bool exclusive, bool range_known, int64_t start,
                          std::optional<int64_t> end) {
  // flock locks the whole file, so it has a mode but no byte range, and the range arguments are
  // ignored.
  if (kind == FileLockEntry::Kind::kFlock) return exclusive ? "exclusive" : "shared";
  std::string text = exclusive ? "write" : "read";
  // Without a known range the mode stands alone, and `start` and `end` are not looked at.
  if (!range_known) return text;
  if (end) return absl::StrCat(text, ", bytes ", start, " to ", *end);
  return absl::StrCat(text, ", bytes ", start, " to the end");
}

std::string ProcessText(pid_t pid, const DumpCapture& capture) {
  auto it = capture.command_lines.find(pid);
  // An empty command line is treated like a missing one, so that the text never ends in an empty
  // pair of quotes.
  if (it == capture.command_lines.end() || it->second.empty()) return absl::StrCat("process ", pid);
  return absl::StrCat("process ", pid, " ", Quoted(it->second));
}

// The sentence says what was asked for, then which lock is in the way, then who has that lock. It
// stops early wherever the next part is not known.
std::string FileLockWait(const WaitFor& wait, const DumpCapture& capture) {
  const FileLockRequest& request = wait.file_lock;
  std::string line = "waits for a file lock";
  // For kOther there is no kind name to print, so the whole parenthesis is left out rather than
  // shown half empty.
  if (request.kind != FileLockEntry::Kind::kOther) {
    absl::StrAppend(&line, " (", FileLockKindText(request.kind), ", ",
                    FileLockShape(request.kind, request.exclusive, request.range_known,
                                  request.start, request.end),
                    ")");
  }
  absl::StrAppend(&line, " on descriptor ", DescriptorText(wait.descriptors.front(), capture));
  // The conflicting lock was not found, so the line ends with the request and the descriptor.
  if (!wait.file_lock_holder) return line;
  const FileLockEntry& held = *wait.file_lock_holder;
  if (held.kind == FileLockEntry::Kind::kFlock) {
    absl::StrAppend(&line,
                    held.exclusive ? ", behind an exclusive flock" : ", behind a shared flock");
  } else {
    const std::string kind = FileLockKindText(held.kind);
    // The article follows the word after it: "an OFD write lock", but "a POSIX read lock". For
    // kOther the kind is empty and its space goes too, giving "a write lock on bytes 0 to the
    // end".
    absl::StrAppend(
        &line,
        held.kind == FileLockEntry::Kind::kOpenFileDescription ? ", behind an " : ", behind a ",
        kind, kind.empty() ? "" : " ", held.exclusive ? "write lock" : "read lock", " on bytes ",
        held.start, " to ", held.end ? absl::StrCat(*held.end) : std::string("the end"));
  }
  // A POSIX lock belongs to a process, so its pid is the holder. flock and OFD locks belong to an
  // open file that several processes can share, so for them a pid tells only who took the lock,
  // and the wording below is "taken by".
  const bool posix = held.kind == FileLockEntry::Kind::kPosix;
  // Descriptors of this process that hold the lock are the most useful answer, so they are given
  // before the pid is considered.
  if (!wait.holder_descriptors.empty()) {
    std::vector<std::string> named;
    for (int fd : wait.holder_descriptors) named.push_back(absl::StrCat(fd));
    absl::StrAppend(&line, " held through ",
                    wait.holder_descriptors.size() == 1 ? "descriptor " : "descriptors ",
                    absl::StrJoin(named, ", "), " of this process");
    // The lock can be held through a descriptor here and yet have been taken by another process,
    // for example when the open file was inherited. The pid is added only in that case.
    if (held.pid > 0 && held.pid != capture.pid) {
      absl::StrAppend(&line, ", taken by ", ProcessText(held.pid, capture));
    }
    return line;
  }
  // The lock carries this process's pid but matched none of its descriptors. For POSIX that is
  // enough to name the holder; for the others the open file itself must be elsewhere.
  if (held.pid == capture.pid) {
    return line + (posix ? " held by this process"
                         : " held through an open file that no descriptor of this process "
                           "has, taken by this process");
  }
  if (held.pid > 0) {
    return absl::StrCat(line, posix ? " held by " : " taken by ", ProcessText(held.pid, capture));
  }
  // Reached when the recorded pid is zero or negative, so there is no process to name.
  return line + " held through an open file that no descriptor of this process has";
}

std::string OpenWait(const WaitFor& wait, const DumpCapture& capture) {
  // An empty path that was not cut means the path is unknown. One that was cut is still shown,
  // with "..." after its quotes.
  if (wait.path.empty() && !wait.path_cut) return "waits to open a file";
  std::string line = absl::StrCat("waits to open ", Quoted(wait.path), wait.path_cut ? "..." : "");
  // Negative flags mean the mode is unknown. O_RDONLY is 0 on Linux, so 0 could not stand for
  // unknown; -1 matches none of the modes below. The mask drops other bits, so O_WRONLY | O_CREAT
  // still reads as writing.
  const int access = wait.open_flags < 0 ? -1 : wait.open_flags & O_ACCMODE;
  if (access == O_RDONLY) line += " for reading";
  if (access == O_WRONLY) line += " for writing";
  if (access == O_RDWR) line += " for reading and writing";
  // A cut path is only the beginning of the real one and could match some other FIFO, so it is not
  // looked up.
  if (wait.path_cut || capture.fifo_paths.count(wait.path) == 0) return line;
  // Opening a FIFO for one direction blocks until the other direction is opened, so the missing
  // side is the opposite of `access`. The remaining modes get no such reason.
  if (access == O_RDONLY) return line + ", a FIFO: until a process opens it for writing";
  if (access == O_WRONLY) return line + ", a FIFO: until a process opens it for reading";
  return line + ", a FIFO";
}

// With a command line the text ends in ')', without one in a digit. ChildWait tests that last
// character to see where a child's state can be put.
std::string ChildText(pid_t pid, const DumpCapture& capture) {
  auto it = capture.command_lines.find(pid);
  if (it == capture.command_lines.end() || it->second.empty()) return absl::StrCat(pid);
  return absl::StrCat(pid, " (", EscapedText(it->second), ")");
}

std::string SignalName(int signal) {
  // Real-time signals are tested first, since sigabbrev_np has no names for them. They are written
  // relative to SIGRTMIN because libc sets its value at run time; SIGRTMIN itself comes out as
  // "SIGRTMIN+0".
  if (signal >= SIGRTMIN && signal <= SIGRTMAX) return absl::StrCat("SIGRTMIN+", signal - SIGRTMIN);
  const char* name = sigabbrev_np(signal);
  // sigabbrev_np leaves out the prefix, giving "KILL" for SIGKILL, and returns null for a number
  // it does not know.
  return name != nullptr ? absl::StrCat("SIG", name) : absl::StrCat("signal ", signal);
}

// For a sleep until a set time, sleep_ns is what was left when the thread was read, so it can be
// zero or negative. For a relative sleep it is the length that was asked for.
std::string SleepText(const WaitFor& wait) {
  if (!wait.sleep_ns) return "sleeps";
  if (!wait.sleep_until) return absl::StrCat("asked to sleep for ", FormatDuration(*wait.sleep_ns));
  if (*wait.sleep_ns <= 0) return "asked to sleep until a time now past";
  return absl::StrCat("asked to sleep until ", FormatDuration(*wait.sleep_ns), " from now");
}

// "stopped by SIGSTOP", "stopped by a tracer", "stopped"; for any other
// state its name where `any_state`, else empty.
std::string ChildStateText(pid_t pid, const DumpCapture& capture, bool any_state) {
  // An empty result means there is nothing to add, either because the child's state was not read
  // or because the caller wants only stops reported. Callers test for it before adding
  // punctuation.
  auto it = capture.child_states.find(pid);
  if (it == capture.child_states.end()) return "";
  const ChildState& state = it->second;
  // Case matters here: 'T' is a stop by job control, 't' one made by a tracer. The signal is named
  // only where it is known.
  if (state.state == 'T') {
    return state.stop_signal > 0 ? absl::StrCat("stopped by ", SignalName(state.stop_signal))
                                 : "stopped";
  }
  if (state.state == 't') return "stopped by a tracer";
  return any_state ? ThreadStateName(state.state) : "";
}

std::string ChildWait(const WaitFor& wait, const DumpCapture& capture) {
  // The order of the tests matters. Waiting for an exec and waiting on a process group are told
  // apart first, and what is left is either one given child or any child.
  if (wait.until_exec) {
    if (wait.children.empty()) return "waits for its child to start a program or exit";
    std::string line = absl::StrCat("waits for child ", ChildText(wait.children.front(), capture),
                                    " to start a program or exit");
    // With one child, that child is the one it waits for.
    const std::string state =
        wait.children.size() == 1 ? ChildStateText(wait.children.front(), capture, true) : "";
    if (!state.empty()) absl::StrAppend(&line, "; the child is ", state);
    return line;
  }
  if (wait.in_process_group) {
    // Group 0 means the caller's own process group, as it does for waitpid.
    return wait.process_group == 0
               ? "waits for any child in its process group"
               : absl::StrCat("waits for any child in process group ", wait.process_group);
  }
  // A wait for one child must come with that child in `children`, since front() is used without a
  // check.
  if (!wait.any_child) {
    std::string line = absl::StrCat("waits for child ", ChildText(wait.children.front(), capture));
    const std::string state = ChildStateText(wait.children.front(), capture, false);
    if (!state.empty()) absl::StrAppend(&line, ", which is ", state);
    return line;
  }
  if (wait.children.empty()) return "waits for any child";
  std::vector<std::string> named;
  for (size_t i = 0; i < wait.children.size() && i < kNamedChildren; ++i) {
    std::string text = ChildText(wait.children[i], capture);
    const std::string state = ChildStateText(wait.children[i], capture, false);
    // The state goes inside an existing parenthesis, or gets one of its own: "12 (sleep 5)"
    // becomes "12 (sleep 5; stopped)", and "12" becomes "12 (stopped)". The text begins with the
    // pid, so back() has a character to look at.
    if (!state.empty() && text.back() == ')') {
      text.insert(text.size() - 1, absl::StrCat("; ", state));
    } else if (!state.empty()) {
      absl::StrAppend(&text, " (", state, ")");
    }
    named.push_back(std::move(text));
  }
  std::string line = absl::StrCat("waits for any child: ", absl::StrJoin(named, ", "));
  // Compared with the number named, not with the limit: with 6 children four are named and ", and
  // 2 more" follows; with 4 nothing is added.
  if (wait.children.size() > named.size()) {
    absl::StrAppend(&line, ", and ", wait.children.size() - named.size(), " more");
  }
  return line;
}

// The objects that keep no owner: what they hold, and who is missing.
std::string SynchronisationWait(const WaitFor& wait) {
  switch (wait.kind) {
    case WaitFor::Kind::kSemaphore: {
      const std::string name = wait.lock_name.empty() ? "semaphore" : wait.lock_name;
      std::string line = absl::StrCat("waits on ", name, " ", Address(wait.address));
      // The waiter count is printed only together with the value. If the value is missing, the
      // line ends at the address.
      if (wait.value && wait.waiters) {
        absl::StrAppend(&line, " (value ", *wait.value, ", ",
                        Plural(*wait.waiters, "waiter", "waiters"), ")");
      } else if (wait.value) {
        absl::StrAppend(&line, " (value ", *wait.value, ")");
      }
      return line;
    }
    case WaitFor::Kind::kBarrier:
      // With 3 of 5 arrived this says 2 are missing. It relies on `arrived` not being greater than
      // `total`.
      return absl::StrCat("waits at barrier ", Address(wait.address), ": ", wait.arrived, " of ",
                          wait.total, " threads arrived, ", wait.total - wait.arrived, " missing");
    case WaitFor::Kind::kLatch: {
      std::string line = absl::StrCat("waits on std::latch ", Address(wait.address));
      if (wait.value) absl::StrAppend(&line, ": ", *wait.value, " still to count down");
      return line;
    }
    case WaitFor::Kind::kStdBarrier:
      // The address is that of a futex word several objects can share, not of the barrier, so the
      // text says so to keep it from being taken for the object's own.
      return absl::StrCat("waits at a std::barrier, on libstdc++'s shared futex word ",
                          Address(wait.address));
    case WaitFor::Kind::kAtomicWait:
      // Four forms, from most to least known: the old and current values, the atomic's own
      // address, the library's shared word, and last just a futex address. Moving a later test up
      // would hide the better answer.
      if (wait.value && wait.expected) {
        return absl::StrCat("waits for atomic ", Address(wait.address), " to change from ",
                            *wait.expected, " (", *wait.value, " when read)");
      }
      if (wait.own_word)
        return absl::StrCat("waits for atomic ", Address(wait.address), " to change");
      if (wait.shared_word) {
        return absl::StrCat("waits in an atomic wait, on libstdc++'s shared futex word ",
                            Address(wait.address));
      }
      return absl::StrCat("waits in an atomic wait on futex ", Address(wait.address));
    default:
      return "";
  }
}

// A lock line for the holder's side, matching the waiters' lines. The comma belongs to the write
// case: "holds rwlock 0x10 for writing, wanted by 2 threads", against "holds mutex 0x10 wanted by
// 1 thread".
std::string HeldText(const HeldLock& held) {
  std::string line = absl::StrCat("holds ", held.lock_name, " ", Address(held.address));
  if (held.lock_count > 1) absl::StrAppend(&line, " (locked ", held.lock_count, " times)");
  if (held.lock_name == "rwlock" && held.write_locked) line += " for writing,";
  absl::StrAppend(&line, " wanted by ", Plural(held.waiters.size(), "thread", "threads"));
  return line;
}

// What the holder of a lock is doing, after "which".
std::string Activity(size_t index, const DumpCapture& capture, const DumpAnalysis& analysis) {
  const ThreadCapture& thread = capture.threads[index];
  const ThreadAnalysis& result = analysis.threads[index];
  // A known wait tells most, so it is tried first; then running, then the call, and last the bare
  // state. Each result has to read on after "which", as in "which waits for mutex 0x10 held by
  // ...".
  std::string wait = FormatWait(result.wait, capture);
  if (!wait.empty()) return wait;
  if (thread.running) return "is running";
  if (!result.call.empty()) return absl::StrCat("is ", result.call);
  return absl::StrCat("is ", ThreadStateName(thread.thread.stat.state));
}

// deadlock.threads is a cycle in which each thread waits for the next. It must not be empty, since
// the first thread opens the line.
std::string DeadlockLine(const Deadlock& deadlock, const DumpCapture& capture,
                         const DumpAnalysis& analysis) {
  std::string line = absl::StrCat("Deadlock: ", ThreadName(capture, deadlock.threads[0]));
  for (size_t i = 0; i < deadlock.threads.size(); ++i) {
    const WaitFor& wait = analysis.threads[deadlock.threads[i]].wait;
    // The modulo closes the circle: with threads A and B the line reads "A waits ... held by B,
    // which waits ... held by A". A thread that waits for itself is a cycle of one, and (0 + 1) %
    // 1 leads back to it.
    const size_t next = deadlock.threads[(i + 1) % deadlock.threads.size()];
    std::string edge;
    switch (wait.kind) {
      case WaitFor::Kind::kJoin:
        edge = "waits to join";
        break;
      case WaitFor::Kind::kInitialisation:
        // An initialisation is run by a thread and not held by one, so it needs another link word
        // than the locks.
        edge = absl::StrCat(LockPhrase(wait), ", run by");
        break;
      default:
        edge = absl::StrCat(LockPhrase(wait), " held by");
        break;
    }
    absl::StrAppend(&line, i == 0 ? " " : ", which ", edge, " ", ThreadName(capture, next));
  }
  return line + "\n";
}

// Returns the end of a convoy's line with a leading space, or nothing when neither a holder nor a
// reader is known, so the caller can append it as it is.
std::string QueueHolders(const LockQueue& queue, const DumpCapture& capture,
                         const DumpAnalysis& analysis) {
  std::vector<std::string> holders;
  for (const LockHolder& holder : queue.holders) {
    std::string text = HolderText(holder, capture);
    if (text.empty()) continue;
    // thread_index has meaning only for kThread; holders of the other kinds were not captured, so
    // there is no activity to look up.
    if (holder.kind == LockHolder::Kind::kThread) {
      absl::StrAppend(&text, ", which ", Activity(holder.thread_index, capture, analysis));
    }
    holders.push_back(std::move(text));
  }
  // The reader count is used only when no holder could be named, otherwise the line would state
  // the holding twice.
  if (holders.empty() && queue.readers > 0) {
    return absl::StrCat(" held by ", Plural(queue.readers, "reader", "readers"));
  }
  if (holders.empty()) return "";
  std::string text = absl::StrCat(" held by ", absl::StrJoin(holders, "; then by "));
  // The waiters were read one after another, so each may have seen a different owner. More than
  // one name therefore means the lock moved on, not that it had several owners at once.
  if (holders.size() > 1) text += " (it changed hands while the dump read it)";
  return text;
}

// States are listed in the order analysis.states gives them. This must remain the second summary
// line, because LimitedDump keeps the first two by position.
std::string StatesLine(const DumpAnalysis& analysis) {
  std::vector<std::string> parts;
  for (const auto& [state, count] : analysis.states) {
    parts.push_back(absl::StrCat(count, " ", ThreadStateName(state)));
  }
  return absl::StrCat("By state: ", absl::StrJoin(parts, ", "), "\n");
}

// The timeout of a wait on descriptors, as the call was given it.
std::string TimeoutText(const WaitFor& wait) {
  // The text starts with a comma so that LinesOf can put it straight after the call's name. Other
  // kinds of wait give nothing, and so does a call whose timeout was not read.
  if (wait.kind != WaitFor::Kind::kDescriptors && wait.kind != WaitFor::Kind::kEpoll) return "";
  if (wait.no_timeout) return ", no timeout";
  if (wait.timeout_ns) return absl::StrCat(", timeout ", FormatDuration(*wait.timeout_ns));
  return "";
}

// Each field is finished text with its indent and line break, or empty. FormatEntry can therefore
// compare fields between threads and join them without adding anything.
struct ThreadLines {
  std::string header;
  std::string note;
  std::string wait;
  std::string holds;
};

ThreadLines LinesOf(size_t index, const DumpCapture& capture, const DumpAnalysis& analysis) {
  const ThreadCapture& thread = capture.threads[index];
  const ThreadAnalysis& result = analysis.threads[index];
  ThreadLines lines;
  lines.header = FormatThreadHeader(thread.thread, capture.ticks_per_second, result.waited_ns);
  // A thread read while blocked in the kernel gets a note made from its call, for instance "(poll,
  // no timeout; read without a signal, on attempt 2)". For the others the note from the capture is
  // used.
  if (thread.syscall) {
    lines.note = FormatNote(absl::StrCat(
        "(", result.call, TimeoutText(result.wait), thread.woken ? ", woken as it was read" : "",
        "; read without a signal",
        thread.attempts > 1 ? absl::StrCat(", on attempt ", thread.attempts) : "", ")"));
  } else {
    lines.note = FormatNote(thread.note);
  }
  std::string wait = FormatWait(result.wait, capture);
  if (!wait.empty()) lines.wait = FormatNote(wait);
  // One line per lock, joined into a single string. Two threads count as having the same locks
  // only if these strings are equal, addresses, counts and order included.
  for (const HeldLock& held : result.holds) lines.holds += FormatNote(HeldText(held));
  return lines;
}

std::vector<std::string> FrameLines(const UnwoundStack& stack, const DumpCapture& capture) {
  std::vector<std::string> lines;
  // Numbers count printed lines, not stack frames. A frame with two functions inlined into it
  // takes #0 to #2, all with the same address, and the next frame starts at #3.
  int number = 0;
  for (const StackFrame& frame : stack.frames) {
    // The key holds is_activation as well as the address, because the same address can name
    // another line when it is a return address.
    auto it = capture.symbols.find({frame.pc, frame.is_activation});
    // A frame without symbols still gets its line and number, so the stack shows no silent gap.
    if (it == capture.symbols.end() || it->second.empty()) {
      lines.push_back(FormatFrame(number++, frame.pc, SymbolLine{}, frame.found_by_search));
      continue;
    }
    const std::vector<SymbolLine>& symbols = it->second;
    for (size_t i = 0; i < symbols.size(); ++i) {
      // The mark goes on the frame's own function, after those inlined into it.
      lines.push_back(FormatFrame(number++, frame.pc, symbols[i],
                                  frame.found_by_search && i + 1 == symbols.size()));
    }
  }
  return lines;
}

// Threads with the same stack become one entry. `members` must not be empty, since its first
// thread provides the stack and the lines the others are compared with.
EntryText FormatEntry(const std::vector<size_t>& members, const DumpCapture& capture,
                      const DumpAnalysis& analysis) {
  EntryText entry;
  // The blank line before an entry is part of the entry, so it is counted in its size and goes
  // away with it.
  entry.intro.push_back('\n');
  std::vector<ThreadLines> lines;
  lines.reserve(members.size());
  for (size_t index : members) lines.push_back(LinesOf(index, capture, analysis));
  // A line all members share is written once, after their headers.
  auto shared = [&](std::string ThreadLines::*line) {
    // A single member agrees with itself, so all its lines count as shared and come out after its
    // header in the usual order. Lines that are empty for all members also match and add nothing.
    return std::all_of(lines.begin(), lines.end(),
                       [&](const ThreadLines& l) { return l.*line == lines[0].*line; });
  };
  const bool same_note = shared(&ThreadLines::note);
  const bool same_wait = shared(&ThreadLines::wait);
  const bool same_holds = shared(&ThreadLines::holds);
  if (members.size() > 1) {
    absl::StrAppend(&entry.intro, members.size(), " threads with the same stack:\n");
  }
  entry.members.reserve(members.size());
  entry.tids.reserve(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    const ThreadLines& l = lines[i];
    std::string member = l.header;
    // A line that differs goes under its own thread's header; one that matches is added once to
    // `shared` below. Each of the three must be handled in both places, or it would be printed
    // twice or lost.
    if (!same_note) member += l.note;
    if (!same_wait) member += l.wait;
    if (!same_holds) member += l.holds;
    entry.members.push_back(std::move(member));
    // `members` and `tids` grow together, so position i in both is the same thread.
    entry.tids.push_back(capture.threads[members[i]].thread.tid);
  }
  if (same_note) entry.shared += lines[0].note;
  if (same_wait) entry.shared += lines[0].wait;
  if (same_holds) entry.shared += lines[0].holds;
  const ThreadCapture& first = capture.threads[members[0]];
  // Without a stack the frames and the end text stay empty, and the note alone tells why.
  if (first.stack) {
    entry.frames = FrameLines(*first.stack, capture);
    entry.stack_end = FormatStackEnd(first.stack->complete, first.stack->frames_left_out,
                                     first.stack->end_reason);
  }
  return entry;
}

// The header, the counts by state, then the deadlocks, convoys and locks
// whose holder ended: one line each.
std::vector<std::string> SummaryLines(const DumpCapture& capture, const DumpAnalysis& analysis) {
  // The header and the states must come first, because kSummaryLinesAlwaysKept counts from the
  // front. The rest is in the order in which LimitedDump offers it room.
  std::vector<std::string> lines;
  lines.push_back(FormatDumpHeader(capture.pid, capture.threads.size()));
  lines.push_back(StatesLine(analysis));
  for (const Deadlock& deadlock : analysis.deadlocks) {
    lines.push_back(DeadlockLine(deadlock, capture, analysis));
  }
  for (const LockQueue& convoy : analysis.convoys) {
    lines.push_back(absl::StrCat("Convoy: ", convoy.waiters.size(), " threads wait for ",
                                 convoy.lock_name, " ", Address(convoy.address),
                                 QueueHolders(convoy, capture, analysis), "\n"));
  }
  for (const LockQueue& queue : analysis.abandoned) {
    for (const LockHolder& holder : queue.holders) {
      // Holders that are still alive are passed over, so a queue can give no line, or one for each
      // ended holder seen.
      if (holder.kind != LockHolder::Kind::kEnded) continue;
      lines.push_back(absl::StrCat("Abandoned: ", queue.lock_name, " ", Address(queue.address),
                                   " held by ", HolderText(holder, capture), "; ",
                                   Plural(queue.waiters.size(), "thread waits", "threads wait"),
                                   " for it\n"));
    }
  }
  return lines;
}

// The header and the counts by state always; summary lines while they fit;
// then entries in the order they matter, whole or cut, written in the
// dump's order; and the line that says what was left out.
std::string LimitedDump(const DumpCapture& capture, const DumpAnalysis& analysis,
                        const std::vector<std::string>& summary,
                        const std::vector<EntrySize>& sizes, size_t max_bytes) {
  // Room for the closing line is taken off first, so that adding it does not break the limit. The
  // test keeps the unsigned subtraction from wrapping round to a huge budget when max_bytes is
  // small.
  const size_t budget = max_bytes > kLeftOutLineBytes ? max_bytes - kLeftOutLineBytes : 0;
  LeftOut left_out;
  std::string out;
  size_t used = 0;
  for (size_t i = 0; i < summary.size(); ++i) {
    const size_t size = ValidUtf8Size(summary[i]);
    // A line that does not fit is skipped, not the end of the loop, so a shorter one after it can
    // still be kept. The first two go in regardless and may take `used` past the budget.
    if (i >= kSummaryLinesAlwaysKept && used + size > budget) {
      ++left_out.summary_lines;
      continue;
    }
    out += summary[i];
    used += size;
  }
  const std::vector<std::vector<size_t>>& entries = analysis.entries;
  enum class Kept : uint8_t { kNo, kWhole, kCut };
  std::vector<Kept> kept(entries.size(), Kept::kNo);
  std::map<size_t, EntryText> cuts;
  // KeepingOrder decides who gets the room, and indexes are handed out in that order. An entry
  // that does not fit does not stop the search, so a smaller one later can still be taken whole.
  for (size_t index : KeepingOrder(capture, analysis)) {
    if (used + sizes[index].bytes <= budget) {
      kept[index] = Kept::kWhole;
      used += sizes[index].bytes;
      continue;
    }
    // The check that `used` is below the budget comes first because budget - used is unsigned and
    // would wrap. Only the sizes were kept, so the entry is formatted again before it is cut.
    // CutEntry also gets left_out, to note what it removes.
    std::optional<EntryText> cut =
        used < budget
            ? CutEntry(FormatEntry(entries[index], capture, analysis), budget - used, left_out)
            : std::nullopt;
    if (cut) {
      kept[index] = Kept::kCut;
      used += cut->Size();
      cuts.emplace(index, *std::move(cut));
      continue;
    }
    // Nothing of this entry is kept, so all its threads are listed as left out. Its frames are
    // counted once, not once per thread, as the stack would have been printed once.
    for (size_t member : entries[index]) {
      left_out.tids.push_back(capture.threads[member].thread.tid);
    }
    left_out.frames += static_cast<int64_t>(sizes[index].frames);
  }
  out.reserve(used + kLeftOutLineBytes);
  // The choice was made by importance, but the writing follows the order of the entries. Whole
  // entries are formatted again here, one at a time, so that only the cut ones have to stay in
  // memory.
  for (size_t index = 0; index < entries.size(); ++index) {
    if (kept[index] == Kept::kWhole) FormatEntry(entries[index], capture, analysis).AppendTo(out);
    if (kept[index] == Kept::kCut) cuts.at(index).AppendTo(out);
  }
  if (!left_out.empty()) out += FormatLeftOut(left_out, max_bytes);
  return out;
}

}  // namespace

// With a limit of 1000, a summary of 200 and entries of 500 and 400, the first entry brings the
// total to 700 and is written; the second makes 1100, so the text is dropped and LimitedDump
// starts over.
std::string FormatDump(const DumpCapture& capture, const DumpAnalysis& analysis, size_t max_bytes) {
  const std::vector<std::string> summary = SummaryLines(capture, analysis);
  std::string out;
  size_t size = 0;
  for (const std::string& line : summary) {
    out += line;
    // Measured with ValidUtf8Size, as in LimitedDump, so that both passes count the same line
    // alike.
    size += ValidUtf8Size(line);
  }
  // Each entry is written as it is measured while the whole dump fits, so
  // that a dump within its budget is made once; one that is not is made
  // again from the sizes, and what was written so far let go.
  bool whole = size <= max_bytes;
  std::vector<EntrySize> sizes;
  sizes.reserve(analysis.entries.size());
  for (const std::vector<size_t>& members : analysis.entries) {
    EntryText entry = FormatEntry(members, capture, analysis);
    // Sizes are recorded even after the limit is passed, since LimitedDump needs one for every
    // entry, at the same index as in analysis.entries.
    sizes.push_back({entry.Size(), entry.frames.size()});
    size += sizes.back().bytes;
    if (whole && size > max_bytes) {
      whole = false;
      // Swapping with an empty string gives the memory back; clear() would usually keep the buffer
      // while the dump is built a second time.
      std::string().swap(out);
    }
    if (whole) entry.AppendTo(out);
  }
  if (whole) return out;
  return LimitedDump(capture, analysis, summary, sizes, max_bytes);
}

std::string FormatDumpHeader(pid_t pid, size_t threads) {
  // Zero is handled apart because threads - 1 below is unsigned and would wrap. Five threads give
  // "5 (4 threads to sample and the one writing this dump)".
  if (threads == 0) return absl::StrFormat("Threads of process %d: 0\n", pid);
  return absl::StrFormat(
      "Threads of process %d: %d (%d threads to sample and the one writing this dump)\n", pid,
      threads, threads - 1);
}

std::string FormatThreadHeader(const ThreadInfo& thread, long ticks_per_second,
                               std::optional<int64_t> waited_ns) {
  // A tick rate of zero or less falls back to 100, which avoids dividing by zero. The double keeps
  // the fractions: 250 ticks at 100 per second print as 2.500s.
  const double ticks = static_cast<double>(ticks_per_second > 0 ? ticks_per_second : 100);
  std::string header =
      absl::StrFormat("Thread %d %s %s, cpu user %.3fs system %.3fs", thread.tid,
                      Quoted(thread.name), ThreadStateName(thread.stat.state),
                      thread.stat.user_ticks / ticks, thread.stat.system_ticks / ticks);
  if (waited_ns) absl::StrAppend(&header, ", waiting ", FormatDuration(*waited_ns));
  header += '\n';
  return header;
}

std::string FormatFrame(int number, uint64_t pc, const SymbolLine& symbol, bool found_by_search) {
  // The number is padded on the right to two places, so the addresses line up as far as #99.
  std::string line = absl::StrFormat("    #%-2d 0x%x ", number, pc);
  // "?" and an empty module are treated alike. This returns early, so such a line has no location
  // and no mark for a frame found by stack search.
  if (symbol.module.empty() || symbol.module == "?") {
    line += "in no module\n";
    return line;
  }
  if (symbol.function.empty()) {
    // The symbolizer's offset names the frame's own address, as shown.
    absl::StrAppendFormat(&line, "%s+0x%x", EscapedText(symbol.module), symbol.module_offset);
  } else {
    line += EscapedText(symbol.function);
  }
  if (!symbol.location.empty()) absl::StrAppend(&line, " at ", EscapedText(symbol.location));
  // The module is added only to a named function from outside the main executable. A frame without
  // a function name already shows its module before the offset.
  if (!symbol.function.empty() && !symbol.in_main_executable) {
    absl::StrAppend(&line, " (", EscapedText(symbol.module), ")");
  }
  if (symbol.inlined) line += " [inlined]";
  if (found_by_search) line += " [found by stack search]";
  line += '\n';
  return line;
}

// Up to two notes: how many frames were left out, and why the unwinding stopped. A complete stack
// with nothing left out gives an empty string, and end_reason is used only for an incomplete one.
std::string FormatStackEnd(bool complete, int64_t frames_left_out, const std::string& end_reason) {
  std::string out;
  if (frames_left_out > 0) {
    out += FormatNote(absl::StrFormat("(%d more frames%s left out)", frames_left_out,
                                      complete ? ", down to the thread's first," : ""));
  }
  if (!complete) out += FormatNote(absl::StrCat("(the stack ends here: ", end_reason, ")"));
  return out;
}

// An empty note gives no line at all, so callers can pass one without checking it first.
std::string FormatNote(const std::string& note) {
  return note.empty() ? "" : absl::StrCat("    ", note, "\n");
}

// Returns a phrase without indent or line break, and an empty one where the thread has no known
// wait. Activity puts it after "which", so a new phrase has to begin with a verb that fits there.
std::string FormatWait(const WaitFor& wait, const DumpCapture& capture) {
  switch (wait.kind) {
    case WaitFor::Kind::kNone:
      return "";
    case WaitFor::Kind::kMutex:
    case WaitFor::Kind::kRwlockRead:
    case WaitFor::Kind::kRwlockWrite:
      return LockWait(wait, capture);
    case WaitFor::Kind::kCondition:
      // An address of 0 means the condition variable could not be located, so only the futex word
      // the thread sleeps on is given.
      if (wait.address == 0) {
        return absl::StrCat("waits on a condition variable (its futex word is ",
                            Address(wait.futex_word), ")");
      }
      return absl::StrCat("waits on condition variable ", Address(wait.address), " (mutex ",
                          Address(wait.mutex), ")");
    case WaitFor::Kind::kSemaphore:
    case WaitFor::Kind::kBarrier:
    case WaitFor::Kind::kLatch:
    case WaitFor::Kind::kStdBarrier:
    case WaitFor::Kind::kAtomicWait:
      return SynchronisationWait(wait);
    case WaitFor::Kind::kJoin:
      return absl::StrCat("waits to join ", HolderText(wait.holder, capture));
    case WaitFor::Kind::kFutex:
      return absl::StrCat("waits on futex ", Address(wait.address));
    case WaitFor::Kind::kInitialisation:
      // Only a captured thread whose part is known is named as running the initialiser; for any
      // other holder the text says it is not proven.
      if (wait.holder.kind == LockHolder::Kind::kThread) {
        return absl::StrCat(InitialisationPhrase(wait), ", run by ",
                            HolderText(wait.holder, capture));
      }
      return absl::StrCat(InitialisationPhrase(wait),
                          ", whose initialiser the stacks read do not prove");
    case WaitFor::Kind::kRefusedLock:
      // Without an address neither the mutex nor its holder is known, so the text has to allow for
      // both errors the kernel may have given.
      if (wait.address == 0) {
        return "waits for ever: the kernel refused its PI mutex (EDEADLK, or ESRCH for a holder "
               "that ended), and glibc does not return from such a lock";
      }
      return absl::StrCat("waits for ever: the kernel refused ", wait.lock_name, " ",
                          Address(wait.address), " with EDEADLK (a deadlock with ",
                          HolderText(wait.holder, capture), ")");
    case WaitFor::Kind::kDescriptor: {
      std::string line = absl::StrCat("waits to ", wait.action, " descriptor ",
                                      DescriptorText(wait.descriptors.front(), capture));
      if (!wait.destination.empty()) absl::StrAppend(&line, " to ", EscapedText(wait.destination));
      // other_ends must be tested here, since OtherEndText dereferences it without a check.
      if (wait.other_ends) line += OtherEndText(wait, capture);
      return line;
    }
    case WaitFor::Kind::kFileLock:
      return FileLockWait(wait, capture);
    case WaitFor::Kind::kOpen:
      return OpenWait(wait, capture);
    case WaitFor::Kind::kDescriptors:
      // An empty set is a legal call, often used as a plain sleep, and would otherwise leave a
      // list with nothing after the colon.
      if (wait.descriptor_count == 0)
        return absl::StrCat("waits in ", wait.action, " on no descriptor");
      return absl::StrCat("waits in ", wait.action, " on ",
                          Plural(wait.descriptor_count, "descriptor", "descriptors"), ": ",
                          DescriptorList(wait.descriptors, wait.descriptor_count, capture));
    case WaitFor::Kind::kEpoll: {
      std::string line =
          absl::StrCat("waits in ", wait.action, " on descriptor ", wait.epoll_descriptor);
      if (!wait.descriptors.empty()) {
        // The total passed is the list's own length, so ", and N more" counts just the watched
        // descriptors beyond those named.
        absl::StrAppend(&line, ", which watches ",
                        Plural(wait.descriptors.size(), "descriptor", "descriptors"), ": ",
                        DescriptorList(wait.descriptors, wait.descriptors.size(), capture));
      }
      return line;
    }
    case WaitFor::Kind::kChild:
      return ChildWait(wait, capture);
    case WaitFor::Kind::kSleep:
      return SleepText(wait);
    case WaitFor::Kind::kSignal: {
      if (wait.signals.empty()) return "waits for a signal";
      std::vector<std::string> names;
      for (int signal : wait.signals) names.push_back(SignalName(signal));
      return absl::StrCat(wait.signals.size() == 1 ? "waits for signal " : "waits for signals ",
                          absl::StrJoin(names, ", "));
    }
  }
  return "";
}

std::string FormatDuration(int64_t ns) {
  // A span from two clock readings can come out slightly negative; it is shown as "0.0ms".
  if (ns < 0) ns = 0;
  const double seconds = ns / 1e9;
  // The unit grows with the length and the precision falls: 2,500,000 ns is "2.5ms", 12,345,678 ns
  // is "12ms" with the rest cut off, and 1.5 seconds is "1.5s".
  if (ns < 10'000'000) return absl::StrFormat("%.1fms", ns / 1e6);
  if (ns < 1'000'000'000) return absl::StrFormat("%dms", ns / 1'000'000);
  if (seconds < 60) return absl::StrFormat("%.1fs", seconds);
  int64_t s = ns / 1'000'000'000;
  if (s < 3600) return absl::StrFormat("%dm%02ds", s / 60, s % 60);
  // Division and modulo run from left to right, so s / 60 % 60 is the minutes within the hour.
  // 3725 seconds give 1, 2 and 5, printed as "1h02m05s".
  if (s < 86400) return absl::StrFormat("%dh%02dm%02ds", s / 3600, s / 60 % 60, s % 60);
  // From a day upwards the seconds are dropped: 90061 seconds print as "1d01h01m".
  return absl::StrFormat("%dd%02dh%02dm", s / 86400, s / 3600 % 24, s / 60 % 60);
}

// FormatDump does not add this line, so its bytes are not counted in that function's max_bytes.
// The leading line break sets it apart from the entry before it.
std::string FormatSummary(int sampled, int others, double elapsed_ms, double longest_pause_us) {
  return absl::StrFormat("\nSampled %d of %d threads in %.3f ms; longest pause %.1f us\n", sampled,
                         others, elapsed_ms, longest_pause_us);
}

}  // namespace qvrpc
