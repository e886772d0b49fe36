#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_FORMAT_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_FORMAT_H_

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "qvrpc/qvrpc_internal_service/symbolizer.h"
#include "qvrpc/qvrpc_internal_service/thread_list.h"

namespace qvrpc {

/// "Threads of process PID: N".
std::string FormatDumpHeader(pid_t pid, size_t threads);

/// "Thread TID "name" state, cpu user U system S", after a blank line.
std::string FormatThreadHeader(const ThreadInfo& thread, long ticks_per_second);

/// One frame: number, program counter, then the function with its source
/// line and (outside the executable) its module, or the module and offset
/// where it has no name; marked where a stack search found it.
std::string FormatFrame(int number, uint64_t pc, const SymbolLine& symbol,
                        bool found_by_search = false);

/// The note under a stack that does not reach its thread's first frame
/// (with the reason), or that has more frames than were kept; empty
/// otherwise.
std::string FormatStackEnd(bool complete, int64_t frames_left_out, const std::string& end_reason);

/// A note under a thread's header: how it was read, or why it has no stack.
std::string FormatNote(const std::string& note);

/// The last line.
std::string FormatSummary(int sampled, int others, double elapsed_ms, double longest_pause_us);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_FORMAT_H_
