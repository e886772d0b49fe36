/*
 * Shrinks a dump's text to a byte limit, entry by entry. KeepingOrder says which entries should be
 * offered room first, CutEntry trims one entry and adds what it dropped to a LeftOut, and
 * FormatLeftOut words that tally. The tally builds up over calls, but CutEntry leaves it untouched
 * when it returns nothing, so an entry dropped whole has to be added by the caller.
 */
#include "qvrpc/qvrpc_internal_service/thread_dump/dump_size_limit.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "absl/strings/str_cat.h"
#include "qvrpc/qvrpc_internal_service/utf8_text.h"

namespace qvrpc {
namespace {

// The TIDs named on the left-out line take at most this much of it.
constexpr size_t kTidListBytes = 640;

// Listed from most to least worth keeping: KeepingOrder compares the values with <, so their order
// is the policy.
enum Rank { kWaitedFor, kRunning, kOther };

Rank RankOf(const std::vector<size_t>& members, const DumpCapture& capture,
            const DumpAnalysis& analysis) {
  Rank rank = kOther;
  for (size_t index : members) {
    // One lock holder settles the rank. A running member does not end the loop, since a later
    // member may hold a lock and rank higher.
    if (!analysis.threads[index].holds.empty()) return kWaitedFor;
    if (capture.threads[index].running) rank = kRunning;
  }
  return rank;
}

size_t SizeOf(const std::vector<std::string>& lines, size_t count) {
  size_t size = 0;
  for (size_t i = 0; i < count; ++i) size += ValidUtf8Size(lines[i]);
  return size;
}

std::string Plural(size_t count, const char* one, const char* many) {
  return absl::StrCat(count, " ", count == 1 ? one : many);
}

std::string MembersNote(size_t left_out) {
  return absl::StrCat("    (", Plural(left_out, "more thread", "more threads"),
                      " with this stack left out to keep the dump within its size)\n");
}

std::string FramesNote(size_t left_out) {
  return absl::StrCat("    (", Plural(left_out, "more frame", "more frames"),
                      " left out to keep the dump within its size)\n");
}

// "1201-1300, 1402, 1405-1410", then ", and N more" for those it has no room for.
std::string TidList(std::vector<pid_t> tids) {
  std::sort(tids.begin(), tids.end());
  std::string list;
  size_t named = 0;
  while (named < tids.size()) {
    // Extends a range over consecutive TIDs, which relies on the sort above; <= also folds
    // duplicates in. 5, 6, 7, 9 become "5-7, 9".
    size_t last = named;
    while (last + 1 < tids.size() && tids[last + 1] <= tids[last] + 1) ++last;
    std::string range = tids[last] == tids[named] ? absl::StrCat(tids[named])
                                                  : absl::StrCat(tids[named], "-", tids[last]);
    // The 2 is for the separator. The first range that does not fit ends the list, and the TIDs
    // from there on are only counted; that closing count comes on top of kTidListBytes.
    if (list.size() + range.size() + 2 > kTidListBytes) break;
    absl::StrAppend(&list, list.empty() ? "" : ", ", range);
    named = last + 1;
  }
  if (named < tids.size()) absl::StrAppend(&list, ", and ", tids.size() - named, " more");
  return list;
}

}  // namespace

// Has to cover the same pieces AppendTo writes, or entries would be measured wrongly against the
// limit.
size_t EntryText::Size() const {
  return ValidUtf8Size(intro) + SizeOf(members, members.size()) + ValidUtf8Size(shared) +
         SizeOf(frames, frames.size()) + ValidUtf8Size(stack_end);
}

void EntryText::AppendTo(std::string& out) const {
  out += intro;
  for (const std::string& member : members) out += member;
  out += shared;
  for (const std::string& frame : frames) out += frame;
  out += stack_end;
}

std::vector<size_t> KeepingOrder(const DumpCapture& capture, const DumpAnalysis& analysis) {
  const std::vector<std::vector<size_t>>& entries = analysis.entries;
  std::vector<Rank> ranks;
  ranks.reserve(entries.size());
  for (const std::vector<size_t>& members : entries) {
    ranks.push_back(RankOf(members, capture, analysis));
  }
  std::vector<size_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0);
  // Stable, so that entries equal in rank and size stay in the dump's order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (ranks[a] != ranks[b]) return ranks[a] < ranks[b];
    return entries[a].size() > entries[b].size();
  });
  return order;
}

std::optional<EntryText> CutEntry(const EntryText& entry, size_t max_bytes, LeftOut& left_out) {
  if (entry.members.empty()) return std::nullopt;
  // The notes are counted at their longest: with every member and frame left out.
  const size_t fixed = ValidUtf8Size(entry.intro) + ValidUtf8Size(entry.shared) +
                       ValidUtf8Size(entry.stack_end) +
                       ValidUtf8Size(MembersNote(entry.members.size())) +
                       (entry.frames.empty() ? 0 : ValidUtf8Size(FramesNote(entry.frames.size())));
  // The whole stack is kept where it fits beside one member: a group's
  // stack says more than the rest of its members' headers.
  size_t kept_frames = entry.frames.size();
  // Example: 50 frames of 100 bytes, 20 members of 200 and 500 fixed bytes, with a limit of 4000.
  // The whole stack would need 5700, so 8 frames are reserved, 1300 bytes in all. Then 13 members
  // fit, reaching 3900, and the last 100 bytes take a ninth frame.
  if (fixed + SizeOf(entry.frames, kept_frames) + ValidUtf8Size(entry.members[0]) > max_bytes) {
    kept_frames = std::min(entry.frames.size(), kLeastFramesOfACut);
  }
  const size_t reserved = fixed + SizeOf(entry.frames, kept_frames);
  if (reserved + ValidUtf8Size(entry.members[0]) > max_bytes) return std::nullopt;

  size_t members = 0;
  size_t used = reserved;
  // Takes a prefix and stops at the first member too big, even if a later one would fit. The check
  // above ensures that at least one is kept.
  while (members < entry.members.size()) {
    const size_t size = ValidUtf8Size(entry.members[members]);
    if (used + size > max_bytes) break;
    used += size;
    ++members;
  }
  // Has work only where the reservation fell back to the first frames: room the members left over
  // goes to further frames.
  size_t frames = kept_frames;
  while (frames < entry.frames.size()) {
    const size_t size = ValidUtf8Size(entry.frames[frames]);
    if (used + size > max_bytes) break;
    used += size;
    ++frames;
  }

  EntryText cut;
  cut.intro = entry.intro;
  cut.members.assign(entry.members.begin(), entry.members.begin() + members);
  cut.tids.assign(entry.tids.begin(), entry.tids.begin() + members);
  // Placed ahead of the shared lines, so that the note follows directly on the members it speaks
  // of; the frames' note likewise follows the last frame.
  if (members < entry.members.size()) cut.shared = MembersNote(entry.members.size() - members);
  cut.shared += entry.shared;
  cut.frames.assign(entry.frames.begin(), entry.frames.begin() + frames);
  if (frames < entry.frames.size()) cut.stack_end = FramesNote(entry.frames.size() - frames);
  cut.stack_end += entry.stack_end;
  // Relies on `tids` running parallel to `members`: the same index splits both.
  left_out.tids.insert(left_out.tids.end(), entry.tids.begin() + members, entry.tids.end());
  // Counted once for the entry, not once per thread, as its members share one stack.
  left_out.frames += static_cast<int64_t>(entry.frames.size() - frames);
  return cut;
}

std::string FormatLeftOut(const LeftOut& left_out, size_t max_bytes) {
  std::vector<std::string> parts;
  if (!left_out.tids.empty()) {
    parts.push_back(absl::StrCat(Plural(left_out.tids.size(), "thread", "threads"), " (",
                                 left_out.tids.size() == 1 ? "TID " : "TIDs ",
                                 TidList(left_out.tids), ")"));
  }
  if (left_out.frames > 0) {
    parts.push_back(Plural(static_cast<size_t>(left_out.frames), "frame", "frames"));
  }
  if (left_out.summary_lines > 0) {
    parts.push_back(Plural(left_out.summary_lines, "line of the summary", "lines of the summary"));
  }
  std::string list;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Joins as "a", "a and b" or "a, b and c". An empty tally would leave the list blank, so
    // LeftOut::empty() is the test to make before calling.
    if (i > 0) list += i + 1 == parts.size() ? " and " : ", ";
    list += parts[i];
  }
  return absl::StrCat("\nLeft out to keep this dump within ", max_bytes, " bytes: ", list, "\n");
}

}  // namespace qvrpc
