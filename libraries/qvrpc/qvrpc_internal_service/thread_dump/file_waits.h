#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_FILE_WAITS_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_FILE_WAITS_H_

// What a thread blocked on a file or a connection waits for, from its call,
// the memory the call's arguments point to, and what the dump looked up
// after: a file lock and the lock in its way, a path being opened, a
// connection's destination, the other end of a pipe.

#include "qvrpc/qvrpc_internal_service/thread_dump/thread_dump_analysis.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_dump_capture.h"

namespace qvrpc {

/// flock, or fcntl with F_SETLKW or F_OFD_SETLKW: the request from the
/// call, the held lock in its way (capture.file_locks) and the descriptors
/// of this process it is held through (capture.held_file_locks). Leaves
/// `wait` as it is for another fcntl.
void DescribeFileLock(const ThreadCapture& thread, const DumpCapture& capture, WaitFor& wait);

/// open, openat, openat2: the path as read from the call's argument.
void DescribeOpen(const ThreadCapture& thread, WaitFor& wait);

/// connect's destination, from its sockaddr argument; empty if unread.
std::string ConnectDestination(const ThreadCapture& thread);

/// The file of a descriptor, as /proc/locks names files.
FileId FileOf(const DescriptorInfo& info);

/// For every write to a pipe or TCP connection whose other end the dump
/// looked for: those descriptors, and the threads that wait to read one.
void FindOtherEnds(const DumpCapture& capture, MappedVector<WaitFor>& waits);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_FILE_WAITS_H_
