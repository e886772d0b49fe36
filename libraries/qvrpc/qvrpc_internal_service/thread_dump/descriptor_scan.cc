#include "qvrpc/qvrpc_internal_service/thread_dump/descriptor_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_list.h"

namespace qvrpc {
namespace {

std::optional<std::pair<std::string, std::string>> TcpAddresses(int fd) {
  int protocol = 0;
  socklen_t length = sizeof protocol;
  if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) != 0 || protocol != IPPROTO_TCP) {
    return std::nullopt;
  }
  sockaddr_storage local{}, remote{};
  socklen_t local_length = sizeof local, remote_length = sizeof remote;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_length) != 0) {
    return std::nullopt;
  }
  return std::make_pair(SocketAddressText(local, local_length),
                        SocketAddressText(remote, remote_length));
}

}  // namespace

std::optional<std::vector<int>> OpenDescriptors() {
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) return std::nullopt;
  const int own = dirfd(directory);
  std::vector<int> open;
  bool complete = true;
  while (dirent* entry = readdir(directory)) {
    int fd = 0;
    if (!absl::SimpleAtoi(entry->d_name, &fd) || fd == own) continue;
    if (open.size() == kMaxScannedDescriptors) {
      complete = false;
      break;
    }
    open.push_back(fd);
  }
  closedir(directory);
  if (!complete) return std::nullopt;
  std::sort(open.begin(), open.end());
  return open;
}

std::optional<std::vector<int>> OtherEndsOf(int fd, const DescriptorInfo& info,
                                            const std::vector<int>& open) {
  std::vector<int> ends;
  if (info.kind == DescriptorInfo::Kind::kPipe) {
    for (int other : open) {
      struct stat status;
      if (other == fd || fstat(other, &status) != 0 || !S_ISFIFO(status.st_mode) ||
          status.st_ino != info.inode || status.st_dev != info.device) {
        continue;
      }
      const int flags = fcntl(other, F_GETFL);
      if (flags >= 0 && (flags & O_ACCMODE) != O_WRONLY) ends.push_back(other);
    }
    return ends;
  }
  if (info.kind != DescriptorInfo::Kind::kSocket || info.protocol != "TCP" || info.local.empty() ||
      info.remote.empty()) {
    return std::nullopt;
  }
  for (int other : open) {
    struct stat status;
    if (other == fd || fstat(other, &status) != 0 || !S_ISSOCK(status.st_mode) ||
        status.st_ino == info.inode) {
      continue;
    }
    std::optional<std::pair<std::string, std::string>> addresses = TcpAddresses(other);
    if (addresses && addresses->first == info.remote && addresses->second == info.local) {
      ends.push_back(other);
    }
  }
  return ends;
}

std::vector<std::pair<int, FileLockEntry>> HeldFileLocksOn(const std::set<FileId>& files,
                                                           const std::vector<int>& open) {
  std::vector<std::pair<int, FileLockEntry>> held;
  for (int fd : open) {
    struct stat status;
    if (fstat(fd, &status) != 0) continue;
    const FileId id{major(status.st_dev), minor(status.st_dev), status.st_ino};
    if (files.count(id) == 0) continue;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    std::optional<std::string> fdinfo = ReadProcFile(path);
    if (!fdinfo) continue;
    for (FileLockEntry& lock : ParseHeldFileLocks(*fdinfo)) held.emplace_back(fd, lock);
  }
  return held;
}

}  // namespace qvrpc
