#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_DUMP_SIZE_LIMIT_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_DUMP_SIZE_LIMIT_H_

// What a dump keeps when its text would not fit in its budget: which entries
// matter most, how one entry is cut, and the line that says what was left
// out. Sizes count the text as the service sends it (ValidUtf8Size).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qvrpc/qvrpc_internal_service/thread_dump/thread_dump_analysis.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_dump_capture.h"

namespace qvrpc {

/// Room kept for the line that says what was left out: its TID list is
/// bounded to fit.
inline constexpr size_t kLeftOutLineBytes = 1024;

/// A cut entry keeps at least this many of its innermost frames (or all it
/// has), which say where its threads are; with less room it is left out.
inline constexpr size_t kLeastFramesOfACut = 8;

/// One entry of the dump as text, in the pieces a cut keeps or leaves out.
struct EntryText {
  /// The blank line before the entry, and "N threads with the same stack:".
  std::string intro;
  /// Each member's header and the lines it does not share with the others.
  std::vector<std::string> members;
  std::vector<pid_t> tids;  // As `members`.
  /// The lines all members share: how they were read, what they wait for.
  std::string shared;
  /// One numbered frame line each (a function inlined into another is a
  /// frame of its own).
  std::vector<std::string> frames;
  /// The notes under the stack: frames the unwinder did not keep, and why
  /// the stack ends where it does.
  std::string stack_end;

  size_t Size() const;
  void AppendTo(std::string& out) const;
};

/// What a dump left out to fit.
struct LeftOut {
  std::vector<pid_t> tids;
  int64_t frames = 0;
  /// Lines of the summary (deadlocks, convoys, locks whose holder ended).
  size_t summary_lines = 0;

  bool empty() const { return tids.empty() && frames == 0 && summary_lines == 0; }
};

/// The order in which entries are kept: first those with a thread that
/// others wait for (it holds a lock they want), then those with a running
/// thread, then the rest; within each, bigger groups first, and otherwise in
/// the dump's order. Indexes into `analysis.entries`.
std::vector<size_t> KeepingOrder(const DumpCapture& capture, const DumpAnalysis& analysis);

/// `entry` cut to take at most `max_bytes`: its intro and shared lines, the
/// first members and frames that fit, a note for the members and one for
/// the frames it leaves out, and the notes under its stack. Room for the
/// whole stack is kept first where it fits beside one member, else for its
/// first kLeastFramesOfACut frames. Adds what it leaves out to `left_out`.
/// Nothing where not one member and those first frames fit.
std::optional<EntryText> CutEntry(const EntryText& entry, size_t max_bytes, LeftOut& left_out);

/// The paragraph before the dump's last line: "Left out to keep this dump
/// within N bytes: 2400 threads (TIDs 1201-1300, 1402, and 2100 more) and
/// 51234 frames". Takes at most kLeftOutLineBytes; the TID list, as ranges
/// of consecutive TIDs, names the first ones and counts the rest.
std::string FormatLeftOut(const LeftOut& left_out, size_t max_bytes);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_DUMP_SIZE_LIMIT_H_
