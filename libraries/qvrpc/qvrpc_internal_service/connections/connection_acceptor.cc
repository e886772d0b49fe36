#include "qvrpc/qvrpc_internal_service/connections/connection_acceptor.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "absl/strings/string_view.h"
#include "qvrpc/qvrpc_internal_service/connections/fork_safety.h"
#include "qvrpc/qvrpc_internal_service/connections/socket_owner.h"

namespace qvrpc {
namespace {

constexpr absl::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Connections taken from the backlog before the others get a turn.
constexpr int kAcceptsPerRound = 64;
// How long accepting waits after the process ran out of descriptors.
constexpr std::chrono::milliseconds kAcceptPause{100};

void CloseOwned(int fd) {
  KeepInForkedChild(fd);
  close(fd);
}

}  // namespace

ConnectionAcceptor::ConnectionAcceptor(ListeningSockets sockets, CallerPolicy policy,
                                       ConnectionBudgets budgets)
    : sockets_(std::move(sockets)),
      policy_(std::move(policy)),
      budgets_(budgets),
      owner_pid_(getpid()) {
  for (int fd : sockets_.fds) CloseInForkedChild(fd);
}

ConnectionAcceptor::~ConnectionAcceptor() { Stop(); }

absl::Status ConnectionAcceptor::Start(Handoff serve_admitted, RefusalHandoff serve_refused) {
  serve_admitted_ = std::move(serve_admitted);
  serve_refused_ = std::move(serve_refused);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return absl::ErrnoToStatus(errno, "eventfd");
  CloseInForkedChild(wake_fd_);
  thread_ = std::make_unique<std::thread>([this] { Run(); });
  return absl::OkStatus();
}

void ConnectionAcceptor::Stop() {
  if (IsForkedChildOf(owner_pid_)) {
    // The accept thread is the parent's and the descriptors were closed at
    // the fork: the wake-up descriptor, above all, would reach the parent.
    [[maybe_unused]] std::thread* parents = thread_.release();
    wake_fd_ = -1;
    waiting_.clear();
    sockets_.fds.clear();
    std::lock_guard<std::mutex> lock(mu_);
    handed_over_.clear();
    return;
  }
  if (thread_ != nullptr) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(wake_fd_, &one, sizeof one);
    thread_->join();
    thread_.reset();
  }
  if (wake_fd_ >= 0) CloseOwned(wake_fd_);
  wake_fd_ = -1;
  for (Connection& connection : waiting_) CloseOwned(connection.fd);
  waiting_.clear();
  for (int fd : sockets_.fds) CloseOwned(fd);
  sockets_.fds.clear();
}

void ConnectionAcceptor::Run() {
  pthread_setname_np(pthread_self(), "qvrpc-accept");
  std::vector<pollfd> polled;
  while (true) {
    auto now = std::chrono::steady_clock::now();
    bool accepting = now >= accept_paused_until_;
    auto wake_at = accepting ? now + std::chrono::hours(1) : accept_paused_until_;
    polled.clear();
    polled.push_back({wake_fd_, POLLIN, 0});
    for (int listener : sockets_.fds) {
      polled.push_back({listener, static_cast<short>(accepting ? POLLIN : 0), 0});
    }
    for (const Connection& connection : waiting_) {
      polled.push_back({connection.fd, POLLIN | POLLRDHUP, 0});
      wake_at = std::min(wake_at, connection.handshake_deadline);
    }
    auto timeout = std::chrono::ceil<std::chrono::milliseconds>(wake_at - now);
    if (poll(polled.data(), polled.size(), std::max<int>(0, timeout.count())) < 0) {
      // The thread sampler's signal interrupts poll (EINTR); anything else
      // (ENOMEM) passes too.
      if (errno != EINTR) std::this_thread::sleep_for(kAcceptPause);
      continue;
    }
    if (polled[0].revents != 0) return;

    SettleWaiting(&polled[1 + sockets_.fds.size()]);
    for (size_t i = 0; i < sockets_.fds.size(); ++i) {
      if (polled[1 + i].revents != 0) AcceptFrom(sockets_.fds[i]);
    }
  }
}

void ConnectionAcceptor::SettleWaiting(const pollfd* events) {
  auto now = std::chrono::steady_clock::now();
  std::vector<Connection> still_waiting;
  for (size_t i = 0; i < waiting_.size(); ++i) {
    Connection& connection = waiting_[i];
    Preface preface =
        events[i].revents != 0 ? PrefaceOf(connection.fd, events[i].revents) : Preface::kIncomplete;
    if (preface == Preface::kComplete) {
      HandOver(std::move(connection));
    } else if (preface == Preface::kBroken || now >= connection.handshake_deadline) {
      CloseOwned(connection.fd);
    } else {
      still_waiting.push_back(std::move(connection));
    }
  }
  waiting_ = std::move(still_waiting);
}

void ConnectionAcceptor::SettleWaitingNow() {
  std::vector<pollfd> polled;
  for (const Connection& connection : waiting_) {
    polled.push_back({connection.fd, POLLIN | POLLRDHUP, 0});
  }
  if (poll(polled.data(), polled.size(), 0) >= 0) SettleWaiting(polled.data());
}

void ConnectionAcceptor::AcceptFrom(int listener) {
  for (int i = 0; i < kAcceptsPerRound; ++i) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      CloseInForkedChild(fd);
      Admit(fd);
      continue;
    }
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // The connection stays in the backlog; the host's own needs come first.
      accept_paused_until_ = std::chrono::steady_clock::now() + kAcceptPause;
      return;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    // ECONNABORTED and the like: that one connection is gone.
  }
}

void ConnectionAcceptor::Admit(int fd) {
  // A caller that has closed its end without a byte can never call: it is
  // let go before the lookup, which a flood of such connections would pay
  // for on this thread.
  char byte;
  if (recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
    CloseOwned(fd);
    return;
  }
  // With any user admitted the uid is not needed, so it is not looked up.
  absl::Status verdict =
      policy_.admit_any_user ? absl::OkStatus() : CheckCaller(PeerOwner(fd), policy_);
  bool admitted = verdict.ok();
  int budget = admitted ? budgets_.max_connections : budgets_.max_refused_connections;
  ForgetClosed();
  if (Held(admitted) >= budget) {
    // Callers that have gone since (a flood that ended) leave their place.
    SettleWaitingNow();
    if (Held(admitted) >= budget) {
      CloseOwned(fd);
      return;
    }
  }
  if (!admitted) {
    // Straight to its refusal exchange, whose time limit covers the preface too.
    HandOver({.fd = fd, .verdict = std::move(verdict), .handshake_deadline = {}});
    return;
  }
  // Wakes poll only once the whole preface is there (or the peer has gone).
  int preface_size = kHttp2Preface.size();
  setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &preface_size, sizeof preface_size);
  waiting_.push_back(
      {.fd = fd,
       .verdict = std::move(verdict),
       .handshake_deadline = std::chrono::steady_clock::now() + budgets_.handshake_timeout});
}

ConnectionAcceptor::Preface ConnectionAcceptor::PrefaceOf(int fd, short events) {
  char bytes[kHttp2Preface.size()];
  ssize_t length = recv(fd, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
  if (length > 0 && kHttp2Preface.substr(0, length) != absl::string_view(bytes, length)) {
    return Preface::kBroken;
  }
  if (length == static_cast<ssize_t>(sizeof bytes)) return Preface::kComplete;
  if (length == 0 || (events & (POLLRDHUP | POLLHUP | POLLERR)) != 0 ||
      (length < 0 && errno != EAGAIN && errno != EINTR)) {
    return Preface::kBroken;
  }
  return Preface::kIncomplete;
}

void ConnectionAcceptor::HandOver(Connection connection) {
  if (connection.verdict.ok()) {
    int one = 1;
    setsockopt(connection.fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    setsockopt(connection.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  struct stat status;
  if (fstat(connection.fd, &status) != 0) {
    CloseOwned(connection.fd);
    return;
  }
  connection.device = status.st_dev;
  connection.inode = status.st_ino;
  int fd = connection.fd;
  absl::Status verdict = connection.verdict;
  {
    std::lock_guard<std::mutex> lock(mu_);
    handed_over_.push_back(std::move(connection));
  }
  if (verdict.ok()) {
    serve_admitted_(fd);
  } else {
    serve_refused_(fd, std::move(verdict));
  }
}

void ConnectionAcceptor::ForgetClosed() {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(handed_over_, [](const Connection& connection) {
    // gRPC closes a connection's descriptor when it ends; the number may
    // since have been reused for another file.
    struct stat status;
    bool closed = fstat(connection.fd, &status) != 0 || status.st_dev != connection.device ||
                  status.st_ino != connection.inode;
    if (closed) KeepInForkedChild(connection.fd);
    return closed;
  });
}

int ConnectionAcceptor::Held(bool admitted) const {
  auto of_class = [admitted](const Connection& connection) {
    return connection.verdict.ok() == admitted;
  };
  std::lock_guard<std::mutex> lock(mu_);
  return std::count_if(waiting_.begin(), waiting_.end(), of_class) +
         std::count_if(handed_over_.begin(), handed_over_.end(), of_class);
}

}  // namespace qvrpc
