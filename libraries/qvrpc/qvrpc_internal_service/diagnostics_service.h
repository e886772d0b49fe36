#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_DIAGNOSTICS_SERVICE_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_DIAGNOSTICS_SERVICE_H_

#include <grpcpp/server.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "qv/services/qvrpc_internal/v1alpha1/service.pb.h"

namespace qvrpc {

namespace v1alpha1 = ::qv::services::qvrpc::internal::v1alpha1;

class ChannelHandoff;
class ConnectionAcceptor;
class DescriptorReserve;
class RefusalThread;

struct DiagnosticsServiceOptions {
  /// Where to listen: "host:port", port 0 for any free port. "localhost" is
  /// 127.0.0.1 and ::1. Only loopback addresses unless `admit_any_user` is set.
  std::string listen_address = "localhost:1338";
  /// Extra secret words or word sequences, besides the built-in secret words
  /// and value shapes: a variable whose name has one among its words (any
  /// case; "API_KEY" is API followed by KEY) is listed with `redaction_marker`
  /// instead of its value, and so is such a key's value inside a value. Not
  /// if the name's last word makes it a setting (ACCOUNT_NUMBER_LENGTH), nor
  /// if the value is a path, a flag or a version; a number stays hidden.
  /// Words, not substrings: "PASS" does not hide PASSENGER_MODE. A mark that
  /// is itself one built-in word keeps that word's exceptions (AUTH still
  /// shows SSH_AUTH_SOCK).
  std::vector<std::string> secret_name_marks = {"PASSWORD", "PASSWD",      "SECRET",     "TOKEN",
                                                "API_KEY",  "PRIVATE_KEY", "CREDENTIAL", "AUTH"};
  /// Shown in place of a hidden value, and of each secret part (a URL's
  /// password, a secret field's value, a token) of a value otherwise shown.
  std::string redaction_marker = "<redacted>";
  /// The HTTP request logging level in force when the service starts.
  v1alpha1::LogLevel initial_http_request_logging_level = v1alpha1::LOG_LEVEL_WARN;
  /// Applies a new HTTP request logging level in the host and returns the
  /// level then in force (the host may clamp it). If unset, the level is only
  /// kept.
  ///
  /// Called on one of the service's threads with a valid level (DEBUG to
  /// FATAL), one call at a time, and with no lock held that readers take:
  /// GetLoggingConfiguration and `http_request_logging_level()` answer at
  /// once with the level in force before the call until it returns, and the
  /// callback may itself read the level. It may take seconds; meanwhile a
  /// later update waits up to 2 s for it, then fails with Unavailable. One
  /// that never returns holds one service thread for good and makes every
  /// later update fail, and nothing else. If it throws, the update fails with
  /// Internal and the level stays as it was. It must not call Stop().
  std::function<v1alpha1::LogLevel(v1alpha1::LogLevel)> apply_http_request_logging_level;
  /// The signal that samples a running thread's stack where perf events are
  /// not available; the host must not use it.
  int sampling_signal = SIGRTMIN + 6;
  /// How long a thread may take to answer the sampling signal.
  std::chrono::milliseconds sampling_timeout{100};

  /// Whether a running thread may be sampled with `sampling_signal` where
  /// perf events are not available (a container's seccomp profile, a high
  /// kernel.perf_event_paranoid). The signal can end a system call of that
  /// thread early with EINTR (poll, nanosleep, timed waits), so it is off by
  /// default: no handler is installed and such a thread is listed as running,
  /// without a stack, with a note on how to get one. Blocked threads are
  /// never signalled either way.
  bool sampling_signal_fallback = false;
  /// Whether running threads are sampled through perf events. Off only to
  /// take the fallback on purpose (tests do).
  bool use_perf_events = true;
  /// Memory taken and touched at Start (so that the host is charged for it
  /// from the start) and lent to each thread dump: near the process's memory
  /// limit (its cgroup's, or RLIMIT_AS), a dump takes no more than this and
  /// what room is left, and leaves out what does not fit (file and line,
  /// then names, then stacks), saying so in its first line; it never takes
  /// the process past its limit. Not taken where the process has too little
  /// room at Start. What a dump took here: of 10 threads, 16 MiB when it
  /// builds the session (12.7 MiB of it libc's debug information) and under
  /// 1 MiB after; of 1,000 threads, 23 MiB and 1 to 3 MiB; of 20,000, 62 MiB
  /// and 54 to 78 MiB. Zero reserves nothing.
  size_t thread_dump_memory_bytes = size_t{8} << 20;
  /// How long after a thread dump the session that makes the next one fast
  /// (the module map and the names looked up so far) is kept; each dump
  /// starts the time again. Then it is released and the host gives its
  /// memory back, but for at most 2 MiB of what was learned of each module
  /// (names, lines, unwind rules, by build id), which lets the next dump
  /// name the same frames without reading a file. A dump lets go of the
  /// modules' files itself. Zero releases the session after every dump.
  std::chrono::milliseconds symbol_session_idle_release{30000};

  /// Who may call: the process at the other end of the connection must run as
  /// the host's own effective uid or as root, or as one of these uids. Anyone
  /// else gets PermissionDenied for every call, as does a caller whose uid
  /// cannot be found. In a user namespace that does not map every uid (a
  /// container's), the kernel shows any caller from outside it as the
  /// overflow uid (65534): that uid is then never admitted, even if it is the
  /// host's own or listed here, and such a caller is refused as "a caller
  /// outside this user namespace".
  std::vector<uid_t> admitted_uids;
  /// Admits any local user, and allows a listen address that is not loopback
  /// (where a caller's uid cannot be known). The open behaviour of earlier
  /// versions; off by default.
  bool admit_any_user = false;

  /// Connections from admitted callers held at once; more are closed at accept.
  int max_connections = 16;
  /// Connections from callers who will be refused, all together, held at once
  /// so that they get their PermissionDenied; more are closed at accept.
  int max_refused_connections = 4;
  /// Connections of one refused user answered with PermissionDenied in any
  /// one second. Past them, that user's connections are reset at accept for
  /// `refusal_penalty` (its client sees Unavailable), which costs the host a
  /// few microseconds each instead of an HTTP/2 exchange.
  int refusals_answered_per_second = 8;
  /// Zero answers every refused connection.
  std::chrono::milliseconds refusal_penalty{5000};
  /// An admitted caller's connection that has not sent the HTTP/2 connection
  /// preface in this time is closed. (A refused caller's connection is
  /// answered by the service itself, never by gRPC, and closed within a
  /// second whatever it sends.)
  std::chrono::milliseconds handshake_timeout{3000};
  /// A connection with no call for this long is closed.
  std::chrono::milliseconds idle_timeout{10000};
  /// Memory that the service's gRPC server may take for its buffers.
  size_t max_memory_bytes = size_t{8} << 20;
  /// Calls served at once, each on a thread of the service's gRPC server
  /// held from Start (never more than `max_connections`; one more thread
  /// waits for calls). No thread is started for a call, so that a host at
  /// its thread limit is still served; a call that finds none free fails
  /// with ResourceExhausted.
  int max_threads = 16;

  /// What GetEnvironmentVariables lists: the environment the host started
  /// with (later setenv calls are not seen), sorted by name.
  enum class EnvironmentListing {
    /// Every value except those that look secret, which show `redaction_marker`.
    kValuesExceptSecrets,
    /// Names only: every value shows `redaction_marker`, but those of
    /// `environment_names_shown`.
    kNamesOnly,
    /// GetEnvironmentVariables is refused with PermissionDenied.
    kRefused,
  };
  EnvironmentListing environment_listing = EnvironmentListing::kValuesExceptSecrets;
  /// Variables (exact names) whose values are always shown, whatever they
  /// hold, also in kNamesOnly.
  std::vector<std::string> environment_names_shown;
  /// Variables (exact names) whose values are always hidden, even if also in
  /// `environment_names_shown`.
  std::vector<std::string> environment_names_hidden;
  /// Extra secret value patterns, besides the built-in shapes, in RE2 syntax
  /// (github.com/google/re2/wiki/Syntax; "." also matches a newline): each
  /// match in a listed value shows `redaction_marker`, or only the first
  /// group's text if the pattern has groups ("acct-[0-9]{8}" hides the
  /// number with its prefix, "pin=([0-9]+)" the digits only). Matching takes
  /// time linear in the value, whatever the pattern. Start fails with
  /// InvalidArgument if a pattern does not compile.
  std::vector<std::string> secret_value_patterns;
};

/// The diagnostics service of a host process: thread dump, environment and the
/// HTTP request logging switch, served over gRPC on its own threads.
class DiagnosticsService {
 public:
  /// Starts serving. Fails if the address cannot be bound, is not a loopback
  /// address while `admit_any_user` is off, (with `sampling_signal_fallback`
  /// on) the sampling signal already has a handler, or (ResourceExhausted)
  /// the process is too near its open-file limit or its thread limit
  /// (pids.max, RLIMIT_NPROC) to start one safely. A failed Start leaves
  /// nothing behind: no socket, thread, descriptor or signal handler. The
  /// service accepts its connections itself, on a thread of its own. Every
  /// thread that a call needs is started here (see the README for how many).
  static absl::StatusOr<std::unique_ptr<DiagnosticsService>> Start(
      DiagnosticsServiceOptions options);

  ~DiagnosticsService();

  /// Stops serving, letting calls in progress finish for up to a second, and
  /// gives the sampling signal back as it was before Start. The service's
  /// threads end, but for the one that releases the thread dump's symbol
  /// session, which stays for the process.
  ///
  /// After fork, the child has no service: its copies of the listening
  /// socket and of the connections are closed as fork returns, and Stop and
  /// the destructor there touch nothing that the parent's service uses. The
  /// parent's service goes on serving.
  void Stop();

  /// The port bound (useful with port 0).
  int port() const { return port_; }

  v1alpha1::LogLevel http_request_logging_level() const;

  class Implementation;

 private:
  DiagnosticsService() = default;

  std::unique_ptr<Implementation> implementation_;
  std::unique_ptr<grpc::Server> server_;
  // Gives admitted callers' connections to `server_`.
  std::unique_ptr<ChannelHandoff> handoff_;
  // Answers refused callers' connections itself; gRPC never sees them.
  std::unique_ptr<RefusalThread> refusals_;
  std::unique_ptr<ConnectionAcceptor> acceptor_;
  // Descriptors kept for when the host has none left.
  std::unique_ptr<DescriptorReserve> descriptors_;
  int port_ = 0;
  bool holds_thread_sampler_ = false;
  bool holds_dump_memory_ = false;
  // The process that started the service; in a child forked from it, Stop
  // and the destructor leave the parent's servers alone.
  pid_t owner_pid_ = getpid();
};

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_DIAGNOSTICS_SERVICE_H_
