#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_LIBSTDCXX_WAITS_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_LIBSTDCXX_WAITS_H_

// Which of libstdc++ 12's waits a thread's frames name. They all wait the
// same way, through std::__atomic_wait_address and its variants (inlined
// into the caller, or called at the end of it, so that the caller's own
// frame is often gone; then the C library's syscall()): on the object's own
// word where that is a 4-byte scalar (std::latch's count,
// std::counting_semaphore's value, a std::atomic<int>), and otherwise on a
// word of a pool libstdc++ shares among all waits (std::barrier's phase, a
// std::atomic<bool>). The wait code's template arguments name the type
// waited on and the predicate, a lambda of the waiting member function
// ("std::latch::wait() const::{lambda()#1}"): so the frames say what kind of
// object it is, and for the first kind the futex word is the object.

#include "absl/strings/string_view.h"

namespace qvrpc::libstdcxx {

enum class AtomicWaitUser {
  kNone,
  kLatch,      // std::latch: the word is its count.
  kSemaphore,  // std::counting_semaphore: the word is its value.
  kBarrier,    // std::barrier: the word is the pool's.
  kAtomic,     // std::atomic<T>::wait, or a wait through the same code.
};

/// What a frame's function (demangled, as the symbolizer names it) is part
/// of: "void std::__atomic_wait_address<int, std::latch::wait() const::
/// {lambda()#1}>(int const*, ...)" is kLatch, "std::__atomic_base<int>::
/// wait(int, std::memory_order) const" kAtomic, a function of no wait kNone.
AtomicWaitUser AtomicWaitUserOf(absl::string_view function);

/// Which word a wait sleeps on, from the type the wait code names.
enum class AtomicWord {
  kUnknown,      // No type named, or one whose size the name does not tell.
  kOwnSigned,    // A 4-byte signed integer: the object's own.
  kOwnUnsigned,  // A 4-byte unsigned integer: the object's own.
  kOwn,          // Another 4-byte scalar (a float): the object's own.
  kShared,       // Any other scalar: a word of libstdc++'s shared pool.
};
AtomicWord AtomicWordOf(absl::string_view function);

}  // namespace qvrpc::libstdcxx

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_LIBSTDCXX_WAITS_H_
