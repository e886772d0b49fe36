#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_THREAD_DUMP_FORMAT_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_THREAD_DUMP_FORMAT_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "qvrpc/qvrpc_internal_service/answer_limit.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/symbolizer.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_dump_analysis.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_dump_capture.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_list.h"

namespace qvrpc {

/// The most the dump's text takes before its last lines: what one answer
/// carries, less 64 KiB for the summary lines written after it.
inline constexpr size_t kDumpTextBytes = kAnswerTextBytes - 64 * 1024;

/// The dump's text from its analysis, all but the last line: the header,
/// the summary (threads by state, deadlocks, convoys, locks whose holder
/// ended), then each entry: a thread, or threads sharing one stack, with
/// how each was read, what it waits for, what it holds that others want,
/// and the stack.
///
/// It takes at most `max_bytes` as the service sends it (after ValidUtf8),
/// unless `max_bytes` is less than its first two lines (the header and the
/// counts by state) and kLeftOutLineBytes, which it always keeps.
/// A dump that would take more keeps the summary lines that fit, then
/// entries in the order KeepingOrder gives, each whole where it fits, else
/// cut (CutEntry), else left out, and written in the dump's order; a last
/// paragraph says how many threads (and which TIDs), frames and summary
/// lines it left out. Within the budget, the text is the whole dump.
std::string FormatDump(const DumpCapture& capture, const DumpAnalysis& analysis,
                       size_t max_bytes = kDumpTextBytes);

/// "Threads of process PID: N (N-1 threads to sample and the one writing
/// this dump)": the counts of the last line, in its words.
std::string FormatDumpHeader(pid_t pid, size_t threads);

/// "Thread TID "name" state, cpu user U system S", then ", waiting D" where
/// the kernel says how long the thread has been off a CPU.
std::string FormatThreadHeader(const ThreadInfo& thread, long ticks_per_second,
                               std::optional<int64_t> waited_ns = std::nullopt);

/// One frame: number, address, then the function with its source line and
/// (outside the executable) its module, or the module and the offset of
/// that same address where it has no name; marked where a stack search found
/// the frame. The address is a return address unless the frame is the
/// interrupted instruction itself; function and line are then those of the
/// call, one byte back (the symbolizer looked them up there).
std::string FormatFrame(int number, uint64_t pc, const SymbolLine& symbol,
                        bool found_by_search = false);

/// The note under a stack that does not reach its thread's first frame
/// (with the reason), or that has more frames than were kept; empty
/// otherwise.
std::string FormatStackEnd(bool complete, int64_t frames_left_out, const std::string& end_reason);

/// A note under a thread's header: how it was read, or why it has no stack.
std::string FormatNote(const std::string& note);

/// What a thread waits for, as its line under the header says it ("waits
/// for mutex 0x... held by thread 12 "worker"", "asked to sleep for 1h0m0s",
/// ...); empty where the dump does not know.
std::string FormatWait(const WaitFor& wait, const DumpCapture& capture);

/// `text` from the host between double quotes: EscapedText, with each quote
/// in it written \" (a backslash itself is already "\\").
std::string Quoted(const std::string& text);

/// "4m12s", "1.5s", "12ms", ...
std::string FormatDuration(int64_t ns);

/// The last line.
std::string FormatSummary(int sampled, int others, double elapsed_ms, double longest_pause_us);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_THREAD_DUMP_FORMAT_H_
