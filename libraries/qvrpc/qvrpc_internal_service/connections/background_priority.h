#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_BACKGROUND_PRIORITY_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_BACKGROUND_PRIORITY_H_

namespace qvrpc {

/// The nice value of the service's threads that strangers can keep busy.
/// At 19 such a thread weighs 15 against a host thread's 1,024 (nice 0), so
/// where both want one CPU the host's keeps some 98% of it; on idle CPUs it
/// runs at full speed.
inline constexpr int kBackgroundNice = 19;

/// Gives the calling thread the nice value kBackgroundNice, unless it is
/// already lower in priority. Threads it starts later inherit it. Raising a
/// nice value needs no privilege; it cannot be undone without one.
void RunBehindTheHost();

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_BACKGROUND_PRIORITY_H_
