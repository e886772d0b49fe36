// A host whose allocator gets stuck on command, serving the diagnostics
// service on localhost:1338. Its global operator new and delete are guarded
// by a mutex of its own, as some hosts' are. On its standard input, each
// answered with one line on standard output:
//   "stick new"    a thread takes operator new's mutex and keeps it;
//   "stick arena"  a thread stops inside glibc's malloc_stats, which holds
//                  each arena's lock while it writes to standard error, by
//                  writing into a full pipe; with MALLOC_ARENA_MAX=1 every
//                  thread shares that one arena;
//   "release"      lets the stuck thread go;
//   "counts"       the allocations made so far on the service's accept and
//                  refusal threads, "accept N refuse M" (not under
//                  AddressSanitizer, which owns malloc);
//   "ping", "quit".
// After start, the main thread reads and writes only with system calls, so
// that it answers while the allocator is stuck.

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>

#include "qvrpc/qvrpc_internal_service/diagnostics_service.h"

namespace {

std::mutex g_new_mu;

// Allocations of the service's threads that must not allocate, by thread name.
enum Counted { kNotYetNamed = 0, kAccept, kRefuse, kOther };
std::atomic<long> g_counts[kOther + 1];
thread_local Counted t_counted = kNotYetNamed;

// A thread's name is set after it starts, so its kind is settled only once
// its name differs from the one it inherited from the main thread.
char g_main_name[16];

void CountAllocation() {
  if (t_counted == kNotYetNamed) {
    char name[16] = "";
    prctl(PR_GET_NAME, name);
    std::string_view text(name);
    if (text == "qvrpc-accept") {
      t_counted = kAccept;
    } else if (text == "qvrpc-refuse") {
      t_counted = kRefuse;
    } else if (g_main_name[0] != '\0' && text != g_main_name) {
      t_counted = kOther;
    }
  }
  g_counts[t_counted].fetch_add(1, std::memory_order_relaxed);
}

void* GuardedNew(size_t size, size_t alignment) {
  std::lock_guard<std::mutex> lock(g_new_mu);
  if (alignment <= alignof(std::max_align_t)) return std::malloc(size == 0 ? 1 : size);
  return aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

void GuardedDelete(void* block) {
  if (block == nullptr) return;
  std::lock_guard<std::mutex> lock(g_new_mu);
  std::free(block);
}

void* NewOrThrow(size_t size, size_t alignment) {
  void* block = GuardedNew(size, alignment);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

void* operator new(size_t size) { return NewOrThrow(size, 0); }
void* operator new[](size_t size) { return NewOrThrow(size, 0); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return GuardedNew(size, 0); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return GuardedNew(size, 0); }
void* operator new(size_t size, std::align_val_t alignment) {
  return NewOrThrow(size, static_cast<size_t>(alignment));
}
void* operator new[](size_t size, std::align_val_t alignment) {
  return NewOrThrow(size, static_cast<size_t>(alignment));
}
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return GuardedNew(size, static_cast<size_t>(alignment));
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return GuardedNew(size, static_cast<size_t>(alignment));
}
void operator delete(void* block) noexcept { GuardedDelete(block); }
void operator delete[](void* block) noexcept { GuardedDelete(block); }
void operator delete(void* block, size_t) noexcept { GuardedDelete(block); }
void operator delete[](void* block, size_t) noexcept { GuardedDelete(block); }
void operator delete(void* block, std::align_val_t) noexcept { GuardedDelete(block); }
void operator delete[](void* block, std::align_val_t) noexcept { GuardedDelete(block); }
void operator delete(void* block, size_t, std::align_val_t) noexcept { GuardedDelete(block); }
void operator delete[](void* block, size_t, std::align_val_t) noexcept { GuardedDelete(block); }

#if !defined(__SANITIZE_ADDRESS__)
// The malloc family counted too, then handed to glibc's own.
extern "C" {
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t size) {
  CountAllocation();
  return __libc_malloc(size);
}
void free(void* block) { __libc_free(block); }
void* calloc(size_t count, size_t size) {
  CountAllocation();
  return __libc_calloc(count, size);
}
void* realloc(void* block, size_t size) {
  CountAllocation();
  return __libc_realloc(block, size);
}
void* memalign(size_t alignment, size_t size) {
  CountAllocation();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  CountAllocation();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** block, size_t alignment, size_t size) {
  CountAllocation();
  *block = __libc_memalign(alignment, size);
  return *block != nullptr ? 0 : ENOMEM;
}
}
constexpr bool kCounting = true;
#else
constexpr bool kCounting = false;
#endif

namespace {

void Say(std::string_view line) {
  [[maybe_unused]] ssize_t written = write(STDOUT_FILENO, line.data(), line.size());
}

// Reads one command line from standard input with read(2) alone.
bool ReadCommand(char* line, size_t room) {
  size_t length = 0;
  while (length + 1 < room) {
    char c;
    if (read(STDIN_FILENO, &c, 1) != 1) return false;
    if (c == '\n') break;
    line[length++] = c;
  }
  line[length] = '\0';
  return true;
}

// Whether thread `tid` is blocked in write(2) on standard error, as
// /proc/self/task/TID/syscall shows: "1 0x2 ...".
bool BlockedWritingStderr(pid_t tid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(tid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[128] = "";
  [[maybe_unused]] ssize_t length = read(fd, text, sizeof text - 1);
  close(fd);
  return std::strncmp(text, "1 0x2 ", 6) == 0;
}

// The threads that get stuck, made at start so that nothing is allocated
// to make them later; each waits for its command on a pipe.
struct Sticker {
  int command[2];
  int done[2];
  std::atomic<pid_t> tid{0};
};

void Wait(int fd) {
  char byte;
  while (read(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

void Signal(int fd) {
  char byte = 1;
  [[maybe_unused]] ssize_t written = write(fd, &byte, 1);
}

}  // namespace

int main() {
  prctl(PR_GET_NAME, g_main_name);
  auto service = qvrpc::DiagnosticsService::Start({});
  if (!service.ok()) {
    std::printf("Start: %s\n", service.status().ToString().c_str());
    return 1;
  }
  Sticker new_sticker, arena_sticker;
  for (Sticker* sticker : {&new_sticker, &arena_sticker}) {
    if (pipe2(sticker->command, O_CLOEXEC) != 0 || pipe2(sticker->done, O_CLOEXEC) != 0) return 1;
  }
  // Holds operator new's mutex from "stick new" to "release".
  std::thread holder([&] {
    pthread_setname_np(pthread_self(), "new-lock-holder");
    Wait(new_sticker.command[0]);
    std::lock_guard<std::mutex> lock(g_new_mu);
    Signal(new_sticker.done[1]);
    Wait(new_sticker.command[0]);
  });
  // Stuck inside malloc_stats from "stick arena" until its pipe is drained.
  int full_pipe[2];
  if (pipe2(full_pipe, O_CLOEXEC) != 0) return 1;
  const int saved_stderr = dup(STDERR_FILENO);
  std::thread stats([&] {
    pthread_setname_np(pthread_self(), "malloc-stats");
    arena_sticker.tid.store(gettid());
    Wait(arena_sticker.command[0]);
    malloc_stats();
    Signal(arena_sticker.done[1]);
  });
  Say("ready\n");

  const char* stuck = nullptr;
  char line[64];
  while (ReadCommand(line, sizeof line)) {
    std::string_view command(line);
    if (command == "stick new" && stuck == nullptr) {
      Signal(new_sticker.command[1]);
      Wait(new_sticker.done[0]);
      stuck = "new";
      Say("stuck\n");
    } else if (command == "stick arena" && stuck == nullptr) {
      // Standard error becomes a full pipe, so that malloc_stats' first
      // write blocks with the arena's lock held.
      fcntl(full_pipe[1], F_SETFL, O_NONBLOCK);
      char filler[4096];
      std::memset(filler, '.', sizeof filler);
      while (write(full_pipe[1], filler, sizeof filler) > 0) {
      }
      while (write(full_pipe[1], filler, 1) > 0) {
      }
      fcntl(full_pipe[1], F_SETFL, 0);
      dup2(full_pipe[1], STDERR_FILENO);
      Signal(arena_sticker.command[1]);
      while (!BlockedWritingStderr(arena_sticker.tid.load())) usleep(1000);
      stuck = "arena";
      Say("stuck\n");
    } else if (command == "release" && stuck != nullptr) {
      if (std::string_view(stuck) == "new") {
        Signal(new_sticker.command[1]);
        holder.join();
      } else {
        fcntl(full_pipe[0], F_SETFL, O_NONBLOCK);
        char drained[4096];
        while (true) {
          while (read(full_pipe[0], drained, sizeof drained) > 0) {
          }
          char byte;
          fcntl(arena_sticker.done[0], F_SETFL, O_NONBLOCK);
          if (read(arena_sticker.done[0], &byte, 1) == 1) break;
          usleep(1000);
        }
        dup2(saved_stderr, STDERR_FILENO);
        stats.join();
      }
      stuck = nullptr;
      Say("released\n");
    } else if (command == "counts") {
      if (!kCounting) {
        Say("not counted\n");
        continue;
      }
      char text[96];
      int length = snprintf(text, sizeof text, "accept %ld refuse %ld\n", g_counts[kAccept].load(),
                            g_counts[kRefuse].load());
      Say(std::string_view(text, length));
    } else if (command == "ping") {
      Say("pong\n");
    } else if (command == "quit") {
      break;
    } else {
      Say("unknown\n");
    }
  }
  if (stuck != nullptr) _exit(0);
  (*service)->Stop();
  if (holder.joinable()) {
    Signal(new_sticker.command[1]);
    Signal(new_sticker.command[1]);
    holder.join();
  }
  if (stats.joinable()) {
    dup2(open("/dev/null", O_WRONLY | O_CLOEXEC), STDERR_FILENO);
    Signal(arena_sticker.command[1]);
    stats.join();
  }
  return 0;
}
