/*
 * Lists the paths where separate debug information may lie and computes the checksum that tells
 * whether a file found by name is the right one. Each path carries the check its file has to pass.
 * Nothing is opened while listing; FileDebuglinkCrc works on a descriptor the caller has opened,
 * and leaves it open.
 */
#include "qvrpc/qvrpc_internal_service/thread_dump/debug_file.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <memory>

#include "absl/strings/str_cat.h"

namespace qvrpc {

std::vector<DebugFileCandidate> DebugFileCandidates(absl::string_view module_path,
                                                    absl::Span<const uint8_t> build_id,
                                                    absl::string_view debuglink,
                                                    absl::string_view debug_root) {
  std::vector<DebugFileCandidate> candidates;
  // The first byte names the directory and the rest the file, so a shorter id gives no path: ab cd
  // ef becomes ab/cdef.debug.
  if (build_id.size() >= 2) {
    std::string path = absl::StrCat(debug_root, "/.build-id/");
    for (size_t i = 0; i < build_id.size(); ++i) {
      absl::StrAppend(&path, absl::Hex(build_id[i], absl::kZeroPad2), i == 0 ? "/" : "");
    }
    path += ".debug";
    candidates.push_back({std::move(path), DebugFileCandidate::Check::kBuildId});
  }
  const size_t slash = module_path.rfind('/');
  // A debuglink is a plain file name; one with a directory in it is not one
  // the toolchain writes.
  if (!debuglink.empty() && debuglink.find('/') == absl::string_view::npos &&
      slash != absl::string_view::npos) {
    const absl::string_view directory = module_path.substr(0, slash);
    for (const std::string& path :
         {absl::StrCat(directory, "/", debuglink), absl::StrCat(directory, "/.debug/", debuglink),
          absl::StrCat(debug_root, directory, "/", debuglink)}) {
      // A debuglink equal to the module's own name would lead back to the module.
      if (path != module_path) candidates.push_back({path, DebugFileCandidate::Check::kCrc});
    }
  }
  return candidates;
}

uint32_t DebuglinkCrc(uint32_t crc, absl::Span<const uint8_t> bytes) {
  return static_cast<uint32_t>(crc32(crc, bytes.data(), static_cast<uInt>(bytes.size())));
}

std::optional<uint32_t> FileDebuglinkCrc(int fd) {
  constexpr size_t kChunk = 64 * 1024;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kChunk]);
  uint32_t crc = 0;
  for (off_t offset = 0;;) {
    // pread leaves the descriptor's own offset where it was, and a short read just moves on by
    // what came.
    ssize_t n = pread(fd, buffer.get(), kChunk, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return crc;
    crc = DebuglinkCrc(crc, absl::MakeConstSpan(buffer.get(), static_cast<size_t>(n)));
    offset += n;
  }
}

}  // namespace qvrpc
