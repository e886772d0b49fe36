/*
 * Turns memory figures and process limits into a plan for one dump and into the sentences that
 * report it. PlanDumpRoom sets the estimates of DumpBytesFor and BareDumpBytesFor against the room
 * under the limit, which settles whether there are stacks, a bare listing or no dump.
 * FormatMemoryShortfall later reads the same DumpRoom beside what was really left out, so
 * `text_budget`, which PlanDumpRoom leaves at its default, has to be set by then.
 * FormatProcessFacts stands apart and works from ProcessLimits. No state is kept between calls.
 */
#include "qvrpc/qvrpc_internal_service/thread_dump/dump_room.h"

#include <time.h>

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_dump_format.h"

namespace qvrpc {
namespace {

// Groups digits in threes: a comma goes before a digit when the number of digits from it to the
// end is a multiple of three, so 1234567 gets one before its 2nd and 5th digits. The sign is added
// last, so that it is not counted as a digit.
std::string Count(long value) {
  std::string digits = absl::StrCat(value < 0 ? -value : value);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return value < 0 ? absl::StrCat("-", out) : out;
}

const char* Plural(long count, const char* one, const char* many) {
  return count == 1 ? one : many;
}

// "memory limit (512 MiB)" or "address-space limit (RLIMIT_AS 1 GiB)": the
// limit that leaves the least room.
std::string BindingLimit(const MemoryHeadroom& headroom) {
  // Address space is named only where its headroom is strictly smaller or the only one known; a
  // tie goes to the memory limit.
  const bool address_space =
      headroom.address_space_headroom &&
      (!headroom.cgroup_headroom || *headroom.address_space_headroom < *headroom.cgroup_headroom);
  if (address_space) {
    return absl::StrCat("address-space limit (RLIMIT_AS ",
                        FormatBytes(headroom.address_space_limit.value_or(0)), ")");
  }
  return absl::StrCat("memory limit (", FormatBytes(headroom.cgroup_limit.value_or(0)), ")");
}

// Keeps the two largest units and drops the remainder: 3725 s is 3725 / 3600 = 1 h and 125 / 60 =
// 2 m, "1h2m".
std::string Duration(int64_t seconds) {
  if (seconds < 60) return absl::StrCat(seconds, "s");
  if (seconds < 3600) return absl::StrCat(seconds / 60, "m", seconds % 60, "s");
  if (seconds < 86400) return absl::StrCat(seconds / 3600, "h", seconds % 3600 / 60, "m");
  return absl::StrCat(seconds / 86400, "d", seconds % 86400 / 3600, "h");
}

}  // namespace

std::string FormatBytes(uint64_t bytes) {
  constexpr uint64_t kKiB = 1024, kMiB = kKiB << 10, kGiB = kMiB << 10;
  // The comparisons run from the largest unit down, so their order matters. A decimal is kept
  // where a whole number would be coarse: 1572864 bytes give "1.5 MiB", while from 10 MiB up to 1
  // GiB the fraction is cut off.
  if (bytes >= kGiB) return absl::StrFormat("%.1f GiB", static_cast<double>(bytes) / kGiB);
  if (bytes >= 10 * kMiB) return absl::StrCat(bytes / kMiB, " MiB");
  if (bytes >= kMiB) return absl::StrFormat("%.1f MiB", static_cast<double>(bytes) / kMiB);
  if (bytes >= kKiB) return absl::StrCat(bytes / kKiB, " KiB");
  return absl::StrCat(bytes, " bytes");
}

uint64_t DumpBytesFor(long threads) {
  // A count of zero or less is charged as one thread. For 1,000 threads the sum is 1024 KiB + 4000
  // KiB + 3 * 1000 KiB = 8024 KiB; the text share stops growing at 4096 threads.
  const uint64_t count = static_cast<uint64_t>(std::max(threads, 1L));
  const uint64_t text = std::min(kDumpMaxTextBytes, count * kDumpTextBytesPerThread);
  return kDumpBaseBytes + count * kDumpBytesPerThread + text * kDumpTextCopies;
}

uint64_t BareDumpBytesFor(long threads) {
  return kBareDumpBaseBytes +
         static_cast<uint64_t>(std::max(threads, 1L)) * kBareDumpBytesPerThread;
}

uint64_t TextBudget(std::optional<uint64_t> headroom, uint64_t lent) {
  if (!headroom) return kDumpMaxTextBytes;
  const uint64_t room = *headroom + lent;
  if (room <= kDumpHostMargin) return 0;
  // Divided by the copies because each byte of text may exist that many times at once: 10 MiB of
  // room less the 4 MiB margin leaves 6 MiB, so 2 MiB of text.
  return std::min(kDumpMaxTextBytes, (room - kDumpHostMargin) / kDumpTextCopies);
}

DumpRoom PlanDumpRoom(const MemoryHeadroom& headroom, uint64_t lent, long threads) {
  DumpRoom room;
  room.threads = threads;
  room.headroom = headroom.bytes();
  // With no limit known, the defaults of DumpRoom stand: stacks, and no bound on images.
  if (!room.headroom) return room;
  const uint64_t room_now = *room.headroom + lent;
  // Compared before subtracting, as the unsigned difference would wrap to a huge room.
  room.available = room_now > kDumpHostMargin ? room_now - kDumpHostMargin : 0;
  const uint64_t fixed = DumpBytesFor(threads);
  if (fixed > *room.available) {
    room.with_stacks = false;
    room.image_allowance = 0;
    room.fits = BareDumpBytesFor(threads) <= *room.available;
    return room;
  }
  // Solves images + images * 4/16 <= rest: with 10 MiB left after the fixed cost, 8 MiB go to
  // images and 2 MiB to what is built over them.
  room.image_allowance = (*room.available - fixed) * 16 / (16 + kImageOverheadSixteenths);
  return room;
}

std::string FormatMemoryShortfall(const DumpRoom& room, const ImageAllowance& spent,
                                  const MemoryHeadroom& headroom) {
  if (!room.headroom) return "";
  const std::string below = absl::StrCat("The process is ", FormatBytes(*room.headroom),
                                         " below its ", BindingLimit(headroom));
  // The figure is the sum PlanDumpRoom tested, with the margin added back. `spent` plays no part,
  // since the image allowance is zero here.
  if (!room.with_stacks) {
    return absl::StrCat(below,
                        ": stacks left out, threads listed from /proc only (a dump of their "
                        "stacks needs about ",
                        FormatBytes(DumpBytesFor(room.threads) + kDumpHostMargin),
                        " of room, and more to read the modules' names)\n");
  }
  std::string left_out;
  if (spent.debug_left_out > 0) {
    absl::StrAppend(&left_out, "file and line left out for ", Count(spent.debug_left_out), " ",
                    Plural(spent.debug_left_out, "module", "modules"));
  }
  if (spent.modules_left_out > 0) {
    absl::StrAppend(&left_out, left_out.empty() ? "" : "; ", "names left out for ",
                    Count(spent.modules_left_out), " ",
                    Plural(spent.modules_left_out, "module", "modules"),
                    " (their frames show module and offset, and are found by stack search)");
  }
  // A budget never set is UINT64_MAX and adds nothing here.
  if (room.text_budget < kDumpTextBytes) {
    absl::StrAppend(&left_out, left_out.empty() ? "" : "; ", "text kept within ",
                    FormatBytes(room.text_budget));
  }
  // Low headroom alone is not reported, only what it made the dump leave out.
  if (left_out.empty()) return "";
  return absl::StrCat(below, ": ", left_out, "\n");
}

std::string FormatProcessFacts(const ProcessLimits& limits, int reserve_held, int64_t now) {
  std::string out;
  if (limits.descriptors_open) {
    const long open = *limits.descriptors_open;
    if (!limits.descriptor_limit) {
      absl::StrAppend(&out, "Descriptors: ", Count(open), " open, no limit\n");
    } else {
      const long limit = *limits.descriptor_limit;
      const long free = limit - open;
      absl::StrAppend(&out, "Descriptors: ", Count(open), " of ", Count(limit), " open");
      const std::string reserve =
          reserve_held > 0 ? absl::StrCat(", ", reserve_held,
                                          " of them kept in reserve by the diagnostics service")
                           : "";
      // `free` can be negative, as a limit may be lowered below the descriptors already open.
      // "Near" is the larger of 16 and a 32nd of the limit: 32 free for a limit of 1024, 16 for
      // one of 256.
      if (free <= 0) {
        absl::StrAppend(&out, ": the process is at its limit (RLIMIT_NOFILE)", reserve);
      } else if (free <= std::max(16L, limit / 32)) {
        absl::StrAppend(&out, ": the process is near its limit (RLIMIT_NOFILE), ", Count(free),
                        " free", reserve);
      }
      out += "\n";
    }
  }
  if (limits.threads && (limits.pids_limit || limits.nproc_limit)) {
    absl::StrAppend(&out, "Threads: ", Count(*limits.threads));
    bool at_limit = false;
    if (limits.pids_limit) {
      absl::StrAppend(&out, "; pids.max ", Count(*limits.pids_limit), ", ",
                      Count(limits.pids_current.value_or(0)), " in use in its group");
      // Judged by the group's count, which pids.max bounds, not by this process's own threads.
      // RLIMIT_NPROC is printed but not judged, as it counts all the user's threads and that total
      // is not at hand.
      at_limit = limits.pids_current.value_or(0) >= *limits.pids_limit;
    }
    if (limits.nproc_limit) {
      absl::StrAppend(&out, "; RLIMIT_NPROC ", Count(*limits.nproc_limit), " for its user");
    }
    if (at_limit) absl::StrAppend(&out, ": the process is at its limit, no thread can start");
    out += "\n";
  }
  if (limits.rss_bytes) {
    absl::StrAppend(&out, "Memory: ", FormatBytes(*limits.rss_bytes), " resident");
    if (limits.memory.cgroup_limit && limits.memory.cgroup_headroom) {
      absl::StrAppend(&out, "; memory limit ", FormatBytes(*limits.memory.cgroup_limit), ", ",
                      FormatBytes(*limits.memory.cgroup_headroom), " free");
    }
    if (limits.memory.address_space_limit && limits.memory.address_space_headroom) {
      absl::StrAppend(&out, "; RLIMIT_AS ", FormatBytes(*limits.memory.address_space_limit), ", ",
                      FormatBytes(*limits.memory.address_space_headroom), " free");
    }
    out += "\n";
  }
  if (limits.started_at) {
    const time_t started = static_cast<time_t>(*limits.started_at);
    tm utc{};
    char when[32] = "";
    // `when` starts empty, so a time that cannot be converted prints as nothing rather than as
    // stray bytes.
    if (gmtime_r(&started, &utc) != nullptr) strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &utc);
    // A start later than `now`, as after a clock step, shows as "0s" instead of a negative age.
    absl::StrAppend(&out, "Started ", when, " UTC, ",
                    Duration(std::max<int64_t>(0, now - *limits.started_at)), " ago\n");
  }
  return out;
}

}  // namespace qvrpc
