/*
 * Finds which of the process's own descriptors belong together and which hold file locks.
 * OpenDescriptors takes a sorted list that the other two functions search, so one list can serve
 * many questions. OtherEndsOf matches pipes by inode, UNIX sockets by the peer inode the kernel
 * reports, and TCP sockets by mirrored addresses. Descriptors may be closed or reused after the
 * list is taken, so each is looked at again with fstat and passed over if that fails.
 */
#include "qvrpc/qvrpc_internal_service/thread_dump/descriptor_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_list.h"

namespace qvrpc {
namespace {

std::optional<std::pair<std::string, std::string>> TcpAddresses(int fd) {
  int protocol = 0;
  socklen_t length = sizeof protocol;
  // The protocol is asked for first, so that other sockets are dropped before their addresses are
  // read. A listening socket has no peer and drops out at getpeername.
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

// The inode of the socket on the other end of UNIX socket `inode`, from
// the kernel's socket diagnostics (one exact lookup by inode).
std::optional<uint32_t> UnixPeerInode(uint32_t inode) {
  const int netlink = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (netlink < 0) return std::nullopt;
  // The kernel answers as the request is sent; the timeout is for a kernel
  // that does not.
  const timeval timeout{0, 100'000};
  setsockopt(netlink, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_UNIX;
  // All state bits are set, so the lookup does not depend on the state the socket is in.
  message.request.udiag_states = ~0u;
  message.request.udiag_ino = inode;
  message.request.udiag_show = UDIAG_SHOW_PEER;
  // No cookie is known for the socket, so the kernel is told to match by inode alone.
  message.request.udiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.udiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // Aligned because the bytes are read in place through an nlmsghdr pointer.
  alignas(nlmsghdr) char answer[1024];
  ssize_t length = -1;
  if (sendto(netlink, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) == static_cast<ssize_t>(sizeof message)) {
    length = recv(netlink, answer, sizeof answer, 0);
  }
  // Closed before the answer is examined, so none of the returns below can leak it.
  close(netlink);
  if (length < 0) return std::nullopt;
  const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
  // An error reply has another message type and ends here, as does one too short to hold the fixed
  // part.
  if (!NLMSG_OK(header, static_cast<size_t>(length)) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
    return std::nullopt;
  }
  const auto* found = reinterpret_cast<const unix_diag_msg*>(NLMSG_DATA(header));
  if (found->udiag_ino != inode) return std::nullopt;
  // What remains after the fixed part is the attributes; RTA_NEXT takes each one's length off this
  // count, and RTA_OK stops at its end.
  int left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(unix_diag_msg)));
  for (const auto* attribute = reinterpret_cast<const rtattr*>(found + 1); RTA_OK(attribute, left);
       attribute = RTA_NEXT(attribute, left)) {
    if (attribute->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(attribute) >= sizeof(uint32_t)) {
      uint32_t peer = 0;
      memcpy(&peer, RTA_DATA(attribute), sizeof peer);
      return peer;
    }
  }
  // The answer names no peer, as for a socket that is not connected.
  return std::nullopt;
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
    // Skips "." and "..", which are not numbers, and the descriptor that reads the directory,
    // which is closed before the list is returned.
    if (!absl::SimpleAtoi(entry->d_name, &fd) || fd == own) continue;
    // Reached only when there is one descriptor more than the limit. A partial list is not
    // returned, as a search in it could miss an end without a sign.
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

// An empty result means that no descriptor in `open` is the other end; nullopt means that the
// question could not be answered for this kind of descriptor or failed on the way.
std::optional<std::vector<int>> OtherEndsOf(int fd, const DescriptorInfo& info,
                                            const std::vector<int>& open) {
  std::vector<int> ends;
  if (info.kind == DescriptorInfo::Kind::kPipe) {
    for (int other : open) {
      struct stat status;
      // Both ends of a pipe share one inode, and inode numbers are unique only within a device, so
      // both are compared.
      if (other == fd || fstat(other, &status) != 0 || !S_ISFIFO(status.st_mode) ||
          status.st_ino != info.inode || status.st_dev != info.device) {
        continue;
      }
      const int flags = fcntl(other, F_GETFL);
      // Keeps the ends that can read, including one opened for both reading and writing.
      if (flags >= 0 && (flags & O_ACCMODE) != O_WRONLY) ends.push_back(other);
    }
    return ends;
  }
  if (info.kind == DescriptorInfo::Kind::kSocket && info.protocol.rfind("UNIX", 0) == 0) {
    // Socket diagnostics use 32-bit inode numbers, hence the cast.
    std::optional<uint32_t> peer = UnixPeerInode(static_cast<uint32_t>(info.inode));
    if (!peer) return std::nullopt;
    for (int other : open) {
      struct stat status;
      if (other != fd && fstat(other, &status) == 0 && S_ISSOCK(status.st_mode) &&
          status.st_ino == *peer) {
        ends.push_back(other);
      }
    }
    return ends;
  }
  if (info.kind != DescriptorInfo::Kind::kSocket || info.protocol != "TCP" || info.local.empty() ||
      info.remote.empty()) {
    return std::nullopt;
  }
  for (int other : open) {
    struct stat status;
    // The same inode means a duplicate of the same socket, not its other end.
    if (other == fd || fstat(other, &status) != 0 || !S_ISSOCK(status.st_mode) ||
        status.st_ino == info.inode) {
      continue;
    }
    std::optional<std::pair<std::string, std::string>> addresses = TcpAddresses(other);
    // The two ends see the connection mirrored: if one has local port 5000 and remote port 6000,
    // the other has 6000 and 5000.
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
    // Device numbers are split into major and minor to build the same key as the wanted files
    // have. Descriptors on other files are dropped before their fdinfo is read.
    const FileId id{major(status.st_dev), minor(status.st_dev), status.st_ino};
    if (files.count(id) == 0) continue;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    std::optional<std::string> fdinfo = ReadProcFile(path);
    if (!fdinfo) continue;
    // The kernel lists a descriptor's locks in its fdinfo, so each lock found is paired with the
    // descriptor it was read from.
    for (FileLockEntry& lock : ParseHeldFileLocks(*fdinfo)) held.emplace_back(fd, lock);
  }
  return held;
}

}  // namespace qvrpc
