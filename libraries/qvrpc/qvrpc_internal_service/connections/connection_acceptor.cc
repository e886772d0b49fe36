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
#include <system_error>
#include <utility>

#include "absl/strings/string_view.h"
#include "qvrpc/qvrpc_internal_service/connections/background_priority.h"
#include "qvrpc/qvrpc_internal_service/connections/fork_safety.h"
#include "qvrpc/qvrpc_internal_service/connections/thread_headroom.h"
#include "qvrpc/qvrpc_internal_service/host/descriptor_reserve.h"

namespace qvrpc {
namespace {

constexpr absl::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Connections taken from the backlog, and their callers looked up together,
// before the others get a turn. Their descriptors are held at once for the
// microseconds of the round: a round is kept small for a host near its
// descriptor limit, and large enough that its wake-up and its lookup cost
// each connection a fraction of a microsecond.
constexpr size_t kAcceptsPerRound = 16;
static_assert(kAcceptsPerRound <= PeerOwnerLookup::kMaxBatch);
// How long accepting waits after the process ran out of descriptors.
constexpr std::chrono::milliseconds kAcceptPause{100};
// How long accepting waits after a round that found callers already gone (a
// flood of connections, as a rule), so that the next round takes many: a
// round's wake-up, its last accept and its lookup cost as much as a
// connection. Not after other rounds: what a caller that is still there
// sends meanwhile waits in its connection, and freeing it when the
// connection is reset costs more than the wake-up saved.
constexpr std::chrono::milliseconds kFloodPause{1};

void CloseOwned(int fd) {
  KeepInForkedChild(fd);
  close(fd);
}

// An accepted connection inherits its listener's SO_LINGER: one closed at
// accept is reset (nothing more is sent or waited for, and neither end keeps
// it in a closing state) without a system call of its own. One kept is
// given the usual close back, so that nothing it sends is cut off.
constexpr linger kResetAtClose{.l_onoff = 1, .l_linger = 0};
constexpr linger kCloseAsUsual{.l_onoff = 0, .l_linger = 0};
// Also inherited: what a caller can send into a connection before it is
// accepted, or while it is served (calls are a few bytes; the kernel counts
// twice this, with its own overhead). Without it, each connection in the
// backlog of a host too busy to accept would take megabytes of the host's
// memory, and freeing them at the reset as much CPU time as the rest.
constexpr int kReceiveBufferBytes = 64 * 1024;

sockaddr_storage LocalAddress(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) address = {};
  return address;
}

}  // namespace

ConnectionAcceptor::ConnectionAcceptor(ListeningSockets sockets, CallerPolicy policy,
                                       ConnectionBudgets budgets)
    : sockets_(std::move(sockets)),
      policy_(std::move(policy)),
      budgets_(budgets),
      owner_pid_(getpid()),
      penalty_(budgets.refusal_penalty) {
  for (int fd : sockets_.fds) {
    CloseInForkedChild(fd);
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &kResetAtClose, sizeof kResetAtClose);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof kReceiveBufferBytes);
    local_addresses_.push_back(LocalAddress(fd));
  }
}

ConnectionAcceptor::~ConnectionAcceptor() { Stop(); }

absl::Status ConnectionAcceptor::Start(Handoff serve_admitted, RefusalHandoff serve_refused) {
  serve_admitted_ = std::move(serve_admitted);
  serve_refused_ = std::move(serve_refused);
  // Every container the accept thread fills has its room now: each class of
  // connection is held within its budget.
  const size_t admitted = std::max(0, budgets_.max_connections);
  const size_t refused = std::max(0, budgets_.max_refused_connections);
  waiting_.reserve(admitted);
  polled_.reserve(1 + sockets_.fds.size() + admitted);
  settle_polled_.reserve(admitted);
  taken_back_.assign(std::max<size_t>(1, admitted), -1);
  {
    std::lock_guard<std::mutex> lock(mu_);
    handed_over_.reserve(admitted + refused);
  }
  gate_ = std::make_unique<AllocatorGate>([this](int fd) { serve_admitted_(fd); },
                                          std::max<int>(1, admitted));
  if (absl::Status gate = gate_->Start(); !gate.ok()) return gate;
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return absl::ErrnoToStatus(errno, "eventfd");
  CloseInForkedChild(wake_fd_);
  if (!policy_.admit_any_user) {
    owners_ = std::make_unique<PeerOwnerLookup>();
    CloseInForkedChild(owners_->fd());
  }
  // std::thread reports pthread_create's failure as std::system_error.
  try {
    thread_ = std::make_unique<std::thread>([this] { Run(); });
  } catch (const std::system_error& error) {
    return ThreadStartError(error.code().value(), "the accept thread");
  }
  return absl::OkStatus();
}

void ConnectionAcceptor::Stop() {
  if (IsForkedChildOf(owner_pid_)) {
    // The accept thread is the parent's and the descriptors were closed at
    // the fork: the wake-up descriptor, above all, would reach the parent.
    [[maybe_unused]] std::thread* parents = thread_.release();
    [[maybe_unused]] PeerOwnerLookup* closed_at_fork = owners_.release();
    if (gate_ != nullptr) gate_->Stop();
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
  if (gate_ != nullptr) gate_->Stop();
  if (wake_fd_ >= 0) CloseOwned(wake_fd_);
  wake_fd_ = -1;
  for (Connection& connection : waiting_) CloseOwned(connection.fd);
  waiting_.clear();
  for (int fd : sockets_.fds) CloseOwned(fd);
  sockets_.fds.clear();
  if (owners_ != nullptr) KeepInForkedChild(owners_->fd());
  owners_.reset();
}

void ConnectionAcceptor::Run() {
  pthread_setname_np(pthread_self(), "qvrpc-accept");
  RunBehindTheHost();
  std::vector<pollfd>& polled = polled_;
  while (true) {
    auto now = std::chrono::steady_clock::now();
    AnswerIfAllocatorStuck(now);
    bool accepting = now >= accept_paused_until_;
    auto wake_at = accepting ? now + std::chrono::hours(1) : accept_paused_until_;
    if (auto check = gate_->NextCheck(now, budgets_.allocator_wait)) {
      wake_at = std::min(wake_at, *check);
    }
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
      if (polled[1 + i].revents != 0) AcceptFrom(i);
    }
  }
}

void ConnectionAcceptor::AnswerIfAllocatorStuck(std::chrono::steady_clock::time_point now) {
  int* fds = taken_back_.data();
  size_t count = 0;
  std::optional<AllocatorGate::Clock::duration> stuck =
      gate_->TakeBackIfStuck(now, budgets_.allocator_wait, fds, count);
  if (!stuck) return;
  int64_t tenths = std::chrono::duration_cast<std::chrono::milliseconds>(*stuck).count() / 100;
  const FixedStatus unavailable(
      absl::StatusCode::kUnavailable, "the host process's memory allocator has not answered for ",
      tenths / 10, ".", tenths % 10,
      " s (a thread holds its lock): the diagnostics service cannot answer from inside the "
      "process; run `eu-stack -s -i -p ",
      static_cast<int>(owner_pid_), "`");
  // Each stays recorded as admitted, and held, until the refusal exchange
  // closes it.
  for (size_t i = 0; i < count; ++i) serve_refused_(fds[i], unavailable);
}

void ConnectionAcceptor::SettleWaiting(const pollfd* events) {
  auto now = std::chrono::steady_clock::now();
  // Compacted in place: no second list to allocate.
  size_t kept = 0;
  const size_t count = waiting_.size();
  for (size_t i = 0; i < count; ++i) {
    Connection connection = waiting_[i];
    Preface preface =
        events[i].revents != 0 ? PrefaceOf(connection.fd, events[i].revents) : Preface::kIncomplete;
    if (preface == Preface::kComplete) {
      HandOver(connection, FixedStatus());
    } else if (preface == Preface::kBroken || now >= connection.handshake_deadline) {
      CloseOwned(connection.fd);
    } else {
      waiting_[kept++] = connection;
    }
  }
  waiting_.resize(kept);
}

void ConnectionAcceptor::SettleWaitingNow() {
  settle_polled_.clear();
  for (const Connection& connection : waiting_) {
    settle_polled_.push_back({connection.fd, POLLIN | POLLRDHUP, 0});
  }
  if (poll(settle_polled_.data(), settle_polled_.size(), 0) >= 0) {
    SettleWaiting(settle_polled_.data());
  }
}

void ConnectionAcceptor::AcceptFrom(size_t index) {
  const int listener = sockets_.fds[index];
  const sockaddr_storage& local = local_addresses_[index];
  int accepted[kAcceptsPerRound];
  TcpEndpoints endpoints[kAcceptsPerRound];
  // Only where callers are looked up: with any user admitted, no uid is
  // needed. A wildcard listener's connections say their local end themselves.
  const bool looked_up = owners_ != nullptr;
  const bool ask_local = looked_up && IsWildcardAddress(local);
  size_t count = 0;
  DescriptorReserve* const reserve = budgets_.descriptors;
  if (reserve != nullptr && reserve->held() < DescriptorReserve::kPlaceholders) reserve->Refill();
  bool borrowed = false;
  for (size_t attempt = 0; attempt < kAcceptsPerRound; ++attempt) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      if (ask_local) {
        if (!EndpointsOf(fd, endpoints[count])) endpoints[count] = TcpEndpoints{};
      } else if (looked_up) {
        endpoints[count] = AcceptedEndpoints(local, peer);
      }
      accepted[count++] = fd;
      continue;
    }
    if ((errno == EMFILE || errno == ENFILE) && !borrowed && reserve != nullptr &&
        reserve->Lend(1) == 1) {
      // Out of descriptors: one placeholder makes room for this caller, who
      // may be the operator come to see why.
      borrowed = true;
      continue;
    }
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // The connection stays in the backlog; the host's own needs come first.
      accept_paused_until_ = std::chrono::steady_clock::now() + kAcceptPause;
      break;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    // ECONNABORTED and the like: that one connection is gone.
  }
  if (count == 0) return;
  PeerOwnerAnswer owners[kAcceptsPerRound];
  if (looked_up) owners_->Find(endpoints, count, owners);
  auto now = std::chrono::steady_clock::now();
  bool callers_gone = false;
  bool callers_closed = false;
  for (size_t i = 0; i < count; ++i) {
    switch (Admit(accepted[i], owners[i], now)) {
      case Admitted::kKept:
        break;
      case Admitted::kCallerGone:
        callers_gone = true;
        break;
      case Admitted::kClosed:
        callers_closed = true;
        break;
    }
  }
  if (callers_gone && !callers_closed && count < kAcceptsPerRound) {
    accept_paused_until_ = std::max(accept_paused_until_, now + kFloodPause);
  }
}

ConnectionAcceptor::Admitted ConnectionAcceptor::Admit(int fd, const PeerOwnerAnswer& owner,
                                                       std::chrono::steady_clock::time_point now) {
  if (!policy_.admit_any_user) {
    // A caller that has closed its end can never call; one penalised needs
    // no refusal built (only refused uids are ever penalised).
    if (IsCallerGone(owner.status)) {
      close(fd);
      return Admitted::kCallerGone;
    }
    if (owner.ok() && penalty_.Penalised(owner.uid, now)) {
      close(fd);
      return Admitted::kClosed;
    }
  }
  const FixedStatus verdict =
      policy_.admit_any_user ? FixedStatus() : CheckCaller(owner.status, owner.uid, policy_);
  bool admitted = verdict.ok();
  if (!admitted && owner.ok() && !penalty_.Answer(owner.uid, now)) {
    close(fd);
    return Admitted::kClosed;
  }
  int budget = admitted ? budgets_.max_connections : budgets_.max_refused_connections;
  ForgetClosed();
  if (Held(admitted) >= budget) {
    // Callers that have gone since (a flood that ended) leave their place.
    SettleWaitingNow();
    if (Held(admitted) >= budget) {
      close(fd);
      return Admitted::kClosed;
    }
  }
  // Kept: a child forked from now on closes its copy. Those closed at once
  // are not recorded, which saves a system call each; a child forked in the
  // microseconds of their round keeps its copies until it execs or ends.
  CloseInForkedChild(fd);
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &kCloseAsUsual, sizeof kCloseAsUsual);
  if (!admitted) {
    // Straight to its refusal exchange, whose time limit covers the preface too.
    HandOver({.fd = fd, .admitted = false, .handshake_deadline = {}}, verdict);
    return Admitted::kKept;
  }
  Connection connection{
      .fd = fd, .admitted = true, .handshake_deadline = now + budgets_.handshake_timeout};
  // A gRPC client sends the preface with its connection: it is handed over
  // now rather than after another wake-up of this thread, which a busy host
  // may be slow to give it.
  switch (PrefaceOf(fd, 0)) {
    case Preface::kComplete:
      HandOver(connection, verdict);
      return Admitted::kKept;
    case Preface::kBroken:
      CloseOwned(fd);
      return Admitted::kClosed;
    case Preface::kIncomplete:
      break;
  }
  // Wakes poll only once the whole preface is there (or the peer has gone).
  int preface_size = kHttp2Preface.size();
  setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &preface_size, sizeof preface_size);
  waiting_.push_back(connection);
  return Admitted::kKept;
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

void ConnectionAcceptor::HandOver(Connection connection, const FixedStatus& verdict) {
  if (connection.admitted) {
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
  {
    std::lock_guard<std::mutex> lock(mu_);
    handed_over_.push_back(connection);
  }
  if (!connection.admitted) {
    serve_refused_(fd, verdict);
  } else if (!gate_->Pass(fd)) {
    // Cannot be, with the gate's room that of the admitted budget; were it
    // so, the caller retries.
    close(fd);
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
    return connection.admitted == admitted;
  };
  std::lock_guard<std::mutex> lock(mu_);
  return std::count_if(waiting_.begin(), waiting_.end(), of_class) +
         std::count_if(handed_over_.begin(), handed_over_.end(), of_class);
}

}  // namespace qvrpc
