#include "qvrpc/qvrpc_internal_service/thread_dump_format.h"

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace qvrpc {

std::string FormatDumpHeader(pid_t pid, size_t threads) {
  return absl::StrFormat("Threads of process %d: %d\n", pid, threads);
}

std::string FormatThreadHeader(const ThreadInfo& thread, long ticks_per_second) {
  const double ticks = static_cast<double>(ticks_per_second > 0 ? ticks_per_second : 100);
  return absl::StrFormat("\nThread %d \"%s\" %s, cpu user %.3fs system %.3fs\n", thread.tid,
                         thread.name, ThreadStateName(thread.stat.state),
                         thread.stat.user_ticks / ticks, thread.stat.system_ticks / ticks);
}

std::string FormatFrame(int number, uint64_t pc, const SymbolLine& symbol, bool found_by_search) {
  std::string line = absl::StrFormat("    #%-2d 0x%x ", number, pc);
  if (symbol.function.empty()) {
    absl::StrAppendFormat(&line, "%s+0x%x", symbol.module, symbol.module_offset);
  } else {
    line += symbol.function;
  }
  if (!symbol.location.empty()) absl::StrAppend(&line, " at ", symbol.location);
  if (!symbol.function.empty() && !symbol.in_main_executable) {
    absl::StrAppend(&line, " (", symbol.module, ")");
  }
  if (symbol.inlined) line += " [inlined]";
  if (found_by_search) line += " [found by stack search]";
  line += '\n';
  return line;
}

std::string FormatStackEnd(bool complete, int64_t frames_left_out, const std::string& end_reason) {
  std::string out;
  if (frames_left_out > 0) {
    out += FormatNote(absl::StrFormat("(%d more frames%s left out)", frames_left_out,
                                      complete ? ", down to the thread's first," : ""));
  }
  if (!complete) out += FormatNote(absl::StrCat("(the stack ends here: ", end_reason, ")"));
  return out;
}

std::string FormatNote(const std::string& note) { return absl::StrCat("    ", note, "\n"); }

std::string FormatSummary(int sampled, int others, double elapsed_ms, double longest_pause_us) {
  return absl::StrFormat("\nSampled %d of %d threads in %.3f ms; longest pause %.1f us\n", sampled,
                         others, elapsed_ms, longest_pause_us);
}

}  // namespace qvrpc
