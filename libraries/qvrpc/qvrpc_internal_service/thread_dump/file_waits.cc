/*
 * Works out what a thread blocked in a file or socket call waits for, from the call's number and
 * arguments, the memory captured for that thread, and tables the dump holds for the whole process.
 * The describing functions each fill in one WaitFor and read the captured copy of the thread's
 * memory, so an argument that was not captured leaves a detail out and the wait is still reported.
 * FindOtherEnds works on all the waits together, linking writers to readers by position in the
 * list.
 */
#include "qvrpc/qvrpc_internal_service/thread_dump/file_waits.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace qvrpc {
namespace {

// The request in a struct flock; the range only where it counts from the
// file's start, as /proc/locks gives it ("EOF" for a length of 0).
bool ReadFlockRequest(const CapturedMemory& memory, uint64_t address, FileLockRequest& request) {
  std::optional<struct flock> lock = memory.Get<struct flock>(address);
  // Only a read or write lock can have to wait; an unlock never does, so another type means the
  // memory is not the request.
  if (!lock || (lock->l_type != F_RDLCK && lock->l_type != F_WRLCK)) return false;
  request.exclusive = lock->l_type == F_WRLCK;
  // Still a usable request: its range stays unknown and is then not compared.
  if (lock->l_whence != SEEK_SET || lock->l_start < 0) return true;
  if (lock->l_len > 0) {
    request.range_known = true;
    request.start = lock->l_start;
    // The end is inclusive: start 100 and length 50 give 100 to 149.
    request.end = lock->l_start + lock->l_len - 1;
  } else if (lock->l_len == 0) {
    request.range_known = true;
    request.start = lock->l_start;
  } else if (lock->l_start + lock->l_len >= 0) {
    // A negative length covers the bytes before the start: start 100 and length -20 give 80 to 99.
    // One reaching below byte 0 leaves the range unknown.
    request.range_known = true;
    request.start = lock->l_start + lock->l_len;
    request.end = lock->l_start - 1;
  }
  return true;
}

bool WaitsToRead(const WaitFor& wait, int fd) {
  switch (wait.kind) {
    case WaitFor::Kind::kDescriptor:
      return wait.action == "read" && wait.descriptors.front() == fd;
    case WaitFor::Kind::kDescriptors:
    case WaitFor::Kind::kEpoll:
      // Matched by descriptor alone, whatever events the call asked for on it.
      return std::find(wait.descriptors.begin(), wait.descriptors.end(), fd) !=
             wait.descriptors.end();
    default:
      return false;
  }
}

}  // namespace

FileId FileOf(const DescriptorInfo& info) {
  return {major(info.device), minor(info.device), info.inode};
}

void DescribeFileLock(const ThreadCapture& thread, const DumpCapture& capture, WaitFor& wait) {
  // The thread must have a captured system call, as the pointer is followed unchecked;
  // DescribeOpen and ConnectDestination need the same.
  const SyscallEntry& entry = *thread.syscall;
  FileLockRequest request;
  if (entry.number == SYS_flock) {
    request.kind = FileLockEntry::Kind::kFlock;
    request.exclusive = (entry.args[1] & LOCK_EX) != 0;
  } else if (entry.args[1] == F_SETLKW || entry.args[1] == F_OFD_SETLKW) {
    request.kind = entry.args[1] == F_SETLKW ? FileLockEntry::Kind::kPosix
                                             : FileLockEntry::Kind::kOpenFileDescription;
    if (!ReadFlockRequest(thread.wait_memory, entry.args[2], request)) {
      // With the struct unread, the wait is still reported as one for a file lock, but kOther
      // stops the search for a holder below.
      request.kind = FileLockEntry::Kind::kOther;
    }
  } else {
    return;
  }
  wait.kind = WaitFor::Kind::kFileLock;
  wait.descriptors = {static_cast<int>(entry.args[0])};
  wait.file_lock = request;
  auto described = capture.descriptors.find(wait.descriptors.front());
  if (request.kind == FileLockEntry::Kind::kOther || described == capture.descriptors.end() ||
      described->second.kind == DescriptorInfo::Kind::kClosed) {
    return;
  }
  std::optional<size_t> holder =
      BlockingFileLock(capture.file_locks, FileOf(described->second), request, capture.pid);
  if (!holder) return;
  wait.file_lock_holder = capture.file_locks[*holder];
  // More than one descriptor can lead to the same lock, for example after dup, so all matches are
  // collected.
  for (const auto& [fd, held] : capture.held_file_locks) {
    if (SameFileLock(held, *wait.file_lock_holder)) wait.holder_descriptors.push_back(fd);
  }
}

void DescribeOpen(const ThreadCapture& thread, WaitFor& wait) {
  const SyscallEntry& entry = *thread.syscall;
  wait.kind = WaitFor::Kind::kOpen;
  const uint64_t path = entry.number == SYS_open ? entry.args[0] : entry.args[1];
  // openat2 passes its flags inside a struct, not as an argument, so -1 stands for flags not
  // known.
  wait.open_flags = entry.number == SYS_open     ? static_cast<int>(entry.args[1])
                    : entry.number == SYS_openat ? static_cast<int>(entry.args[2])
                                                 : -1;
  // The path's length is unknown beforehand, so this takes the unbroken run of captured bytes, up
  // to the limit, and looks for the terminator in it.
  const size_t captured = std::min(thread.wait_memory.ContiguousFrom(path), kOpenPathBytes);
  std::string bytes(captured, '\0');
  if (captured == 0 || !thread.wait_memory.Read(path, bytes.data(), captured)) return;
  const size_t end = bytes.find('\0');
  // No terminator among the captured bytes means the path goes on past them; substr then keeps all
  // of them.
  wait.path_cut = end == std::string::npos;
  wait.path = bytes.substr(0, end);
}

std::string ConnectDestination(const ThreadCapture& thread) {
  const SyscallEntry& entry = *thread.syscall;
  // Clamped as a 64-bit value, so an oversized length argument cannot run past the buffer.
  const size_t length = std::min<uint64_t>(entry.args[2], sizeof(sockaddr_storage));
  sockaddr_storage address{};
  if (length < sizeof(sa_family_t) || !thread.wait_memory.Read(entry.args[1], &address, length)) {
    return "";
  }
  // The kernel refuses an address shorter than its family's.
  if ((address.ss_family == AF_INET && length < sizeof(sockaddr_in)) ||
      (address.ss_family == AF_INET6 && length < sizeof(sockaddr_in6))) {
    return "";
  }
  return SocketAddressText(address, static_cast<socklen_t>(length));
}

void FindOtherEnds(const DumpCapture& capture, MappedVector<WaitFor>& waits) {
  for (WaitFor& wait : waits) {
    if (wait.kind != WaitFor::Kind::kDescriptor || wait.action != "write") continue;
    auto ends = capture.other_ends.find(wait.descriptors.front());
    if (ends == capture.other_ends.end()) continue;
    wait.other_ends = ends->second;
  }
  for (WaitFor& wait : waits) {
    if (!wait.other_ends) continue;
    for (size_t reader = 0; reader < waits.size(); ++reader) {
      for (int fd : *wait.other_ends) {
        if (WaitsToRead(waits[reader], fd)) {
          wait.other_end_readers.push_back(reader);
          // A reader polling several of the other ends is listed once.
          break;
        }
      }
    }
  }
}

}  // namespace qvrpc
