#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_SYSCALL_NAMES_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_SYSCALL_NAMES_H_

namespace qvrpc {

/// The x86-64 system call `number` by its kernel name ("futex", "fcntl",
/// "openat"); nullptr for a number the table does not have.
const char* SyscallName(long number);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_SYSCALL_NAMES_H_
