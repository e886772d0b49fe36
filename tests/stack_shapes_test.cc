// Stacks held against their true call chains: each shape of stack_shapes.h
// blocks in a thread of its own, and one dump through the real service and
// client must show exactly the chain its source makes, down to the thread's
// first frame, every frame that a stack search found marked, and nothing
// else. Also: a sample that lands in a PLT stub, and the memory and files
// that the dumps' session holds and gives back.

#include "stack_shapes.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "cli_support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "qvrpc/qvrpc_internal_service/diagnostics_service.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/blocked_thread.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/kept_symbols.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/module_map.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/own_memory.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/stack_unwinder.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/symbolizer.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_dump.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_list.h"

extern "C" {
// The thread's first function of the test's own.
__attribute__((noinline, noclone)) void* ShapeThreadStart(void* entry_and_fd);
}

namespace qvrpc::testing {
namespace {

using ::testing::HasSubstr;

// "Name*" matches any name that starts with Name.
struct Shape {
  const char* thread_name;
  long (*entry)(int);
  std::vector<std::string> chain;  // Innermost first, as the sources call.
  std::vector<size_t> searched;    // Chain positions a stack search must have found.
  // Frames of a library module that must carry a line from its debug file.
  const char* library_with_lines = nullptr;
  // The chain is `chain` with a __morestack frame wherever its recursion
  // entered a new segment of its split stack (see SplitStackChain).
  bool split_stack = false;
  // Chain positions of inlined functions (the others are not), and the
  // source file whose line some positions must show.
  std::vector<size_t> inlined = {};
  std::vector<std::pair<size_t, const char*>> files = {};
};

std::vector<std::string> Recursion() {
  std::vector<std::string> chain(300, "ShapeRecurse");
  chain.insert(chain.end(), {"ShapeRecursionEntry", "ShapeThreadStart"});
  return chain;
}

std::vector<std::string> SplitRecursion() {
  std::vector<std::string> chain(g_shape_split_depth, "ShapeSplitRecurse");
  chain.insert(chain.end(), {"ShapeSplitStackEntry", "ShapeThreadStart"});
  return chain;
}

const std::vector<Shape>& Shapes() {
  static const auto* shapes = new std::vector<Shape>{
      {"s-alloca",
       ShapeAllocaEntry,
       {"ShapeAllocaLeaf", "ShapeAllocaEntry", "ShapeThreadStart"},
       {1}},
      {"s-vla",
       ShapeVariableArrayEntry,
       {"ShapeVariableArrayLeaf", "ShapeVariableArrayEntry", "ShapeThreadStart"},
       {1}},
      {"s-aligned",
       ShapeOverAlignedEntry,
       {"ShapeOverAlignedLeaf", "ShapeOverAlignedEntry", "ShapeThreadStart"},
       {1}},
      {"s-drap",
       ShapeRealignedArgumentPointerEntry,
       {"ShapeRealignedArgumentPointerLeaf", "ShapeRealignedArgumentPointerEntry",
        "ShapeThreadStart"},
       {1}},
      {"s-junk-rbp",
       ShapeUnrelatedFramePointerEntry,
       {"ShapeFramePointerLeaf", "ShapeUnrelatedFramePointerCaller",
        "ShapeUnrelatedFramePointerEntry", "ShapeThreadStart"},
       {1}},
      {"s-dispatch",
       ShapeDispatchEntry,
       {"ShapeDispatchLeaf", "ShapeDispatchCaller", "ShapeDispatchEntry", "ShapeThreadStart"},
       {1}},
      {"s-unbound-plt",
       ShapeUnboundPltEntry,
       {"ShapeUnboundPltLeaf", "ShapeUnboundPltEntry", "ShapeThreadStart"},
       {1}},
      {"s-stale",
       ShapeStaleReturnAddressesEntry,
       {"ShapeStaleLeaf", "ShapeStaleReturnAddressesEntry", "ShapeThreadStart"},
       {1}},
      {"s-recursion", ShapeRecursionEntry, Recursion(), {}},
      {"s-notables",
       ShapeNoTablesPlainEntry,
       {"ShapeNoTablesLeafPlain", "ShapeNoTablesMiddlePlain", "ShapeNoTablesPlainEntry",
        "ShapeThreadStart"},
       {1, 2}},
      {"s-notables-fp",
       ShapeNoTablesFramePointerEntry,
       {"ShapeNoTablesLeafFramePointer", "ShapeNoTablesMiddleFramePointer",
        "ShapeNoTablesFramePointerEntry", "ShapeThreadStart"},
       {1, 2}},
      {"s-jit-call",
       ShapeJitCallbackEntry,
       {"ShapeJitCallback", "[anonymous executable memory]+0x*", "ShapeJitCaller",
        "ShapeJitCallbackEntry", "ShapeThreadStart"},
       {2}},
      {"s-jit-read",
       ShapeJitBlockingEntry,
       {"[anonymous executable memory]+0x*", "ShapeJitReader", "ShapeJitBlockingEntry",
        "ShapeThreadStart"},
       {1}},
      {"s-retpoline",
       ShapeRetpolineEntry,
       {"ShapeRetpolineLeaf", "ShapeRetpolineCaller", "ShapeRetpolineEntry", "ShapeThreadStart"},
       {1}},
      {"s-ifunc",
       ShapeIfuncResolverEntry,
       {"ShapeSymbolChoiceLeaf", "ShapeIfuncResolver", "ShapeIfuncResolverEntry",
        "ShapeThreadStart"},
       {}},
      {"s-alias",
       ShapeAliasedFunctionEntry,
       {"ShapeSymbolChoiceLeaf", "ShapeAliasedFunction", "ShapeAliasedFunctionEntry",
        "ShapeThreadStart"},
       {}},
      {"s-stack-switch",
       ShapeStackSwitchEntry,
       {"ShapeSwitchedLeaf", "ShapeRunOnStack", "ShapeStackSwitchEntry", "ShapeThreadStart"},
       {}},
      {"s-split-stack",
       ShapeSplitStackEntry,
       SplitRecursion(),
       {},
       nullptr,
       /*split_stack=*/true},
      // Each inlined function with its own call site's line, across units.
      {"s-lto",
       ShapeLtoEntry,
       {"ShapeLtoLeaf", "ShapeLtoInlined", "ShapeLtoCaller", "ShapeLtoEntry", "ShapeThreadStart"},
       {},
       nullptr,
       false,
       {1},
       {{0, "stack_shapes_lto_callee.cc"},
        {1, "stack_shapes_lto_callee.cc"},
        {2, "stack_shapes_lto_caller.cc"}}},
      {"s-dwz",
       ShapeDwzLinkedEntry,
       {"ShapeLibraryCallback", "ShapeDwzLeaf", "ShapeDwzInlined", "ShapeDwzEntry",
        "ShapeDwzLinkedEntry", "ShapeThreadStart"},
       {},
       nullptr,
       false,
       {2},
       {{1, "stack_shapes_dwz_leaf.cc"},
        {2, "stack_shapes_dwz.h"},
        {3, "stack_shapes_dwz_entry.cc"}}},
      {"s-lib-linked",
       ShapeLibraryLinkedEntry,
       {"ShapeLibraryCallback", "ShapeLibraryHidden", "ShapeLibraryEntry",
        "ShapeLibraryLinkedEntry", "ShapeThreadStart"},
       {},
       "libstack_shapes_linked.so"},
      {"s-lib-beside",
       ShapeLibraryBesideEntry,
       {"ShapeLibraryCallback", "ShapeLibraryHidden", "ShapeLibraryEntry",
        "ShapeLibraryBesideEntry", "ShapeThreadStart"},
       {},
       "libstack_shapes_beside.so"},
      // Its debug file does not have the CRC its debuglink records: not used.
      {"s-lib-bad-crc",
       ShapeLibraryBadCrcEntry,
       {"ShapeLibraryCallback", "libstack_shapes_bad_crc.so+0x*", "ShapeLibraryEntry",
        "ShapeLibraryBadCrcEntry", "ShapeThreadStart"},
       {}},
      // Read from the process's memory: unwound by its CFI, named by its
      // exported symbols (the hidden one has none there).
      {"s-lib-gone",
       ShapeLibraryGoneEntry,
       {"ShapeLibraryCallback", "libstack_shapes_gone.so (deleted)+0x*", "ShapeLibraryEntry",
        "ShapeLibraryGoneEntry", "ShapeThreadStart"},
       {}},
      {"s-lib-replaced",
       ShapeLibraryReplacedEntry,
       {"ShapeLibraryCallback", "libstack_shapes_replaced.so (deleted)+0x*", "ShapeLibraryEntry",
        "ShapeLibraryReplacedEntry", "ShapeThreadStart"},
       {}},
      {"s-plt",
       ShapePltEntry,
       {"ShapeLibraryPltTarget", "ShapePltCaller", "ShapePltEntry", "ShapeThreadStart"},
       {}},
  };
  return *shapes;
}

bool NameMatches(const std::string& name, const std::string& pattern) {
  if (!pattern.empty() && pattern.back() == '*') {
    return absl::StartsWith(name, pattern.substr(0, pattern.size() - 1));
  }
  return name == pattern;
}

// One frame line of a dump: "    #N  0xADDRESS NAME[ at FILE:LINE][ (MODULE)][ [inlined]]
// [ [found by stack search]]".
struct DumpFrame {
  uint64_t address = 0;
  std::string name;
  std::string location;
  std::string module;  // Empty for the main executable.
  bool inlined = false;
  bool searched = false;
};

// What a module whose file was deleted or replaced is called after.
constexpr absl::string_view kDeleted = " (deleted)";

// Whether `text` is "MODULE+0xHEX", as a frame without a name reads.
bool IsModuleOffset(absl::string_view text, std::string* module) {
  const size_t plus = text.rfind("+0x");
  uint64_t offset = 0;
  absl::string_view name = text.substr(0, plus);
  absl::ConsumeSuffix(&name, kDeleted);
  if (plus == absl::string_view::npos || plus == 0 || name.find(' ') != absl::string_view::npos ||
      !absl::SimpleHexAtoi(text.substr(plus + 3), &offset)) {
    return false;
  }
  *module = std::string(text.substr(0, plus));
  return true;
}

// The frames of one thread's block. BlockInRead, inlined into every leaf,
// is part of its leaf.
std::vector<DumpFrame> FramesOf(const std::string& block) {
  std::vector<DumpFrame> frames;
  for (absl::string_view line : absl::StrSplit(block, '\n')) {
    if (!absl::ConsumePrefix(&line, "    #")) continue;
    line = line.substr(std::min(line.find(' '), line.size()));
    line = absl::StripLeadingAsciiWhitespace(line);
    const size_t space = line.find(' ');
    DumpFrame frame;
    absl::string_view address = line.substr(0, space);
    if (space == absl::string_view::npos || !absl::ConsumePrefix(&address, "0x") ||
        !absl::SimpleHexAtoi(address, &frame.address)) {
      continue;
    }
    std::string text(line.substr(space + 1));
    absl::string_view rest = text;
    frame.searched = absl::ConsumeSuffix(&rest, " [found by stack search]");
    frame.inlined = absl::ConsumeSuffix(&rest, " [inlined]");
    // " (MODULE (deleted))" is read as " (MODULE)", the mark put back after.
    const bool deleted = absl::EndsWith(rest, absl::StrCat(kDeleted, ")"));
    if (deleted) {
      text = absl::StrCat(rest.substr(0, rest.size() - kDeleted.size() - 1), ")");
      rest = text;
    }
    // " (MODULE)" at the end, a name without spaces or parentheses.
    if (absl::EndsWith(rest, ")")) {
      const size_t open = rest.rfind(" (");
      absl::string_view module =
          open == absl::string_view::npos ? absl::string_view() : rest.substr(open + 2);
      module.remove_suffix(module.empty() ? 0 : 1);
      if (!module.empty() && module.find_first_of(" ()") == absl::string_view::npos) {
        frame.module = absl::StrCat(module, deleted ? kDeleted : "");
        rest = rest.substr(0, open);
      }
    }
    if (size_t at = rest.rfind(" at "); at != absl::string_view::npos) {
      frame.location = std::string(rest.substr(at + 4));
      rest = rest.substr(0, at);
    }
    frame.name = std::string(rest);
    if (frame.module.empty()) IsModuleOffset(rest, &frame.module);
    if (frame.inlined && frame.name == "BlockInRead") continue;
    frames.push_back(std::move(frame));
  }
  return frames;
}

// The block of the dump that describes the thread named `name`.
std::string ThreadBlock(const std::string& dump, const std::string& name) {
  size_t start = dump.find("\"" + name + "\"");
  if (start == std::string::npos) return "";
  size_t end = dump.find("\nThread ", start);
  return dump.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

int64_t ThreadId() { return syscall(SYS_gettid); }

struct RunningShape {
  const Shape* shape;
  int pipe[2] = {-1, -1};
  pthread_t thread{};
  std::atomic<pid_t> tid{0};
};

}  // namespace
}  // namespace qvrpc::testing

extern "C" void* ShapeThreadStart(void* argument) {
  auto* running = static_cast<qvrpc::testing::RunningShape*>(argument);
  running->tid = static_cast<pid_t>(qvrpc::testing::ThreadId());
  long result = running->shape->entry(running->pipe[0]);
  ShapeSink(result);
  return nullptr;
}

namespace qvrpc::testing {
namespace {

bool CopyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
  return in.good() && out.good();
}

// Whether the thread is blocked in read(2), as /proc shows it.
bool BlockedInRead(pid_t tid) {
  std::optional<std::string> text =
      ReadProcFile(absl::StrCat("/proc/self/task/", tid, "/syscall").c_str());
  return text && absl::StartsWith(*text, "0 ");
}

class StackShapesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A session from before the JIT page and the opened libraries: the
    // dumps must see what was mapped since.
    ThreadDumpOptions options;
    options.session_idle_release = std::chrono::hours(1);
    CaptureThreadDump(options);
    ASSERT_TRUE(ShapeMakeJitPage());
    for (auto [path, entry] : {std::pair{QVRPC_SHAPES_BESIDE_LIBRARY, &g_shape_library_beside},
                               std::pair{QVRPC_SHAPES_BAD_CRC_LIBRARY, &g_shape_library_bad_crc}}) {
      void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
      ASSERT_NE(library, nullptr) << dlerror();
      *entry = reinterpret_cast<long (*)(long (*)(int), int)>(dlsym(library, "ShapeLibraryEntry"));
      ASSERT_NE(*entry, nullptr);
    }
    // Libraries that are gone from disk while they are loaded: one deleted,
    // one replaced by another build, as a package upgrade leaves them.
    char directory[] = "/tmp/stack-shapes-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    for (auto [name, entry, replacement] :
         {std::tuple{"libstack_shapes_gone.so", &g_shape_library_gone, ""},
          std::tuple{"libstack_shapes_replaced.so", &g_shape_library_replaced,
                     QVRPC_SHAPES_BAD_CRC_LIBRARY}}) {
      const std::string path = absl::StrCat(directory, "/", name);
      ASSERT_TRUE(CopyFile(QVRPC_SHAPES_BESIDE_LIBRARY, path));
      void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      ASSERT_NE(library, nullptr) << dlerror();
      *entry = reinterpret_cast<long (*)(long (*)(int), int)>(dlsym(library, "ShapeLibraryEntry"));
      ASSERT_NE(*entry, nullptr);
      if (*replacement == '\0') {
        ASSERT_EQ(unlink(path.c_str()), 0);
      } else {
        const std::string next = path + ".next";
        ASSERT_TRUE(CopyFile(replacement, next));
        ASSERT_EQ(rename(next.c_str(), path.c_str()), 0);
        replaced_ = new std::string(path);
      }
    }
    directory_ = new std::string(directory);
    running_ = new std::vector<std::unique_ptr<RunningShape>>;
    for (const Shape& shape : Shapes()) {
      auto running = std::make_unique<RunningShape>();
      running->shape = &shape;
      ASSERT_EQ(pipe2(running->pipe, O_CLOEXEC), 0);
      ASSERT_EQ(pthread_create(&running->thread, nullptr, ShapeThreadStart, running.get()), 0);
      pthread_setname_np(running->thread, shape.thread_name);
      running_->push_back(std::move(running));
    }
    // A slow start (the sanitizer build, a loaded machine) is waited out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (const auto& running : *running_) {
      while (std::chrono::steady_clock::now() < deadline &&
             (running->tid == 0 || !BlockedInRead(running->tid))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_TRUE(running->tid != 0 && BlockedInRead(running->tid))
          << running->shape->thread_name << " never blocked";
    }
  }

  static void TearDownTestSuite() {
    for (const auto& running : *running_) {
      char byte = 0;
      (void)!write(running->pipe[1], &byte, 1);
      pthread_join(running->thread, nullptr);
      close(running->pipe[0]);
      close(running->pipe[1]);
    }
    delete running_;
    if (replaced_ != nullptr) unlink(replaced_->c_str());
    if (directory_ != nullptr) rmdir(directory_->c_str());
    delete replaced_;
    delete directory_;
  }

  static std::string Dump() {
    DiagnosticsServiceOptions options;
    options.symbol_session_idle_release = std::chrono::hours(1);
    auto service = DiagnosticsService::Start(std::move(options));
    EXPECT_TRUE(service.ok()) << service.status() << "\n" << kPortTaken;
    if (!service.ok()) return "";
    ProcessResult result = RunCli({"get_threads"});
    EXPECT_EQ(result.exit_code, 0) << result.standard_error;
    return result.standard_error;
  }

  static const RunningShape& Running(const std::string& name) {
    for (const auto& running : *running_) {
      if (name == running->shape->thread_name) return *running;
    }
    abort();
  }

  static std::vector<std::unique_ptr<RunningShape>>* running_;
  // The temporary directory of the libraries gone from disk, and the
  // replacement left at one's path.
  static std::string* directory_;
  static std::string* replaced_;
};

std::vector<std::unique_ptr<RunningShape>>* StackShapesTest::running_ = nullptr;
std::string* StackShapesTest::directory_ = nullptr;
std::string* StackShapesTest::replaced_ = nullptr;

// A split-stack shape's chain as the dump must show it: `chain` with one
// __morestack frame (found by its CFI, from the segment's header) for each
// segment the recursion took, each between two of its frames.
std::vector<std::string> SplitStackChain(const std::vector<std::string>& chain,
                                         const std::vector<DumpFrame>& frames) {
  std::vector<std::string> expected;
  size_t next = 0;
  int segments = 0;
  for (const DumpFrame& frame : frames) {
    if (next == chain.size()) break;
    if (frame.name == "__morestack" && next > 0 && expected.back() != "__morestack" &&
        chain[next] == "ShapeSplitRecurse") {
      ++segments;
      expected.push_back(frame.name);
      continue;
    }
    expected.push_back(chain[next++]);
  }
  while (next < chain.size()) expected.push_back(chain[next++]);
  EXPECT_EQ(segments, g_shape_split_segments);
  EXPECT_GT(segments, 0);
  return expected;
}

// The frames after a chain: glibc's start_thread, then clone3 (named only
// with libc's debug information).
void ExpectThreadStart(const std::vector<DumpFrame>& frames, size_t from) {
  ASSERT_EQ(frames.size(), from + 2);
  for (size_t i = from; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].module, "libc.so.6") << frames[i].name;
    EXPECT_FALSE(frames[i].inlined) << frames[i].name;
  }
}

TEST_F(StackShapesTest, EveryShapeShowsItsTrueCallChainToTheThreadsStart) {
  const std::string dump = Dump();
  if (getenv("SHAPES_PRINT")) fprintf(stderr, "%s", dump.c_str());
  for (const Shape& shape : Shapes()) {
    SCOPED_TRACE(shape.thread_name);
    const std::string block = ThreadBlock(dump, shape.thread_name);
    ASSERT_THAT(block, HasSubstr("(blocked in read; read without a signal)")) << block;
    const std::vector<DumpFrame> frames = FramesOf(block);
    const std::vector<std::string> chain =
        shape.split_stack ? SplitStackChain(shape.chain, frames) : shape.chain;
    // The dump keeps 256 frames and counts the rest.
    const size_t kept = std::min<size_t>(chain.size(), kMaxStackFrames);
    ASSERT_GE(frames.size(), kept) << block;
    for (size_t i = 0; i < kept; ++i) {
      EXPECT_TRUE(NameMatches(frames[i].name, chain[i]))
          << "frame " << i << " is " << frames[i].name << ", not " << chain[i] << "\n"
          << block;
      const bool inlined =
          std::find(shape.inlined.begin(), shape.inlined.end(), i) != shape.inlined.end();
      EXPECT_EQ(frames[i].inlined, inlined) << i << "\n" << block;
    }
    for (const auto& [i, file] : shape.files) {
      EXPECT_THAT(frames[i].location, ::testing::MatchesRegex(absl::StrCat(".*/", file, ":[0-9]+")))
          << i << "\n"
          << block;
    }
    for (size_t i : shape.searched) {
      EXPECT_TRUE(frames[i].searched) << "frame " << i << " not marked\n" << block;
    }
    if (shape.library_with_lines != nullptr) {
      for (size_t i : {1, 2}) {
        EXPECT_EQ(frames[i].module, shape.library_with_lines) << block;
        EXPECT_THAT(frames[i].location,
                    ::testing::MatchesRegex(".*stack_shapes_library\\.cc:[0-9]+"))
            << block;
      }
    }
    if (chain.size() > kMaxStackFrames) {
      EXPECT_EQ(frames.size(), kMaxStackFrames) << block;
      // The rest of the chain, and start_thread and clone3.
      EXPECT_THAT(block, HasSubstr(absl::StrCat("(", chain.size() + 2 - kMaxStackFrames,
                                                " more frames, down to the thread's first, left "
                                                "out)")));
    } else {
      ExpectThreadStart(frames, chain.size());
    }
    EXPECT_THAT(block, ::testing::Not(HasSubstr("(the stack ends here")));
  }
}

TEST_F(StackShapesTest, LibraryWithoutItsDebugFileHasNoLines) {
  const std::vector<DumpFrame> frames = FramesOf(ThreadBlock(Dump(), "s-lib-bad-crc"));
  ASSERT_GE(frames.size(), 3u);
  for (size_t i : {1, 2}) {
    EXPECT_EQ(frames[i].module, "libstack_shapes_bad_crc.so");
    EXPECT_EQ(frames[i].location, "");
  }
}

TEST_F(StackShapesTest, LibraryGoneFromDiskKeepsItsNameMarkedDeleted) {
  const std::string dump = Dump();
  for (const char* name : {"s-lib-gone", "s-lib-replaced"}) {
    const std::string block = ThreadBlock(dump, name);
    const std::vector<DumpFrame> frames = FramesOf(block);
    ASSERT_GE(frames.size(), 4u) << block;
    for (size_t i : {1, 2}) {
      EXPECT_TRUE(absl::EndsWith(frames[i].module, ".so (deleted)")) << block;
      EXPECT_EQ(frames[i].location, "") << block;
    }
    // Its entry's caller follows from the library's own CFI, read from memory.
    EXPECT_FALSE(frames[2].searched) << block;
    EXPECT_FALSE(frames[3].searched) << block;
  }
}

TEST_F(StackShapesTest, JitCodeIsItsOwnModuleNotTheFileMappedBeforeIt) {
  const std::string block = ThreadBlock(Dump(), "s-jit-read");
  const std::vector<DumpFrame> frames = FramesOf(block);
  ASSERT_FALSE(frames.empty()) << block;
  const uint64_t page = reinterpret_cast<uint64_t>(g_shape_jit_page);
  EXPECT_GE(frames[0].address, page);
  EXPECT_EQ(frames[0].name,
            absl::StrCat("[anonymous executable memory]+0x", absl::Hex(frames[0].address - page)));
}

// A sample in a PLT stub, which this executable has no unwind information
// for (it is linked with --no-ld-generated-unwind-info): the PC at the stub,
// the SP at the return address its caller's call pushed. The stub's shape
// (the return address at SP) is a guess that must prove itself.
TEST_F(StackShapesTest, SampleInAPltStubUnwindsThroughTheStub) {
  Running("s-plt");  // The slot is that thread's.
  const auto* slot = static_cast<const uint64_t*>(g_shape_plt_slot);
  ASSERT_NE(slot, nullptr);
  const uint64_t return_address = *slot;
  uint8_t call[5];
  memcpy(call, reinterpret_cast<const void*>(return_address - 5), sizeof call);
  ASSERT_EQ(call[0], 0xe8);  // call rel32, to the PLT entry.
  int32_t displacement;
  memcpy(&displacement, call + 1, sizeof displacement);
  const uint64_t stub = return_address + static_cast<int64_t>(displacement);

  Symbolizer symbolizer;
  ASSERT_TRUE(symbolizer.Refresh().ok());
  OwnMemory memory;
  MachineRegisters registers;
  registers.Set(MachineRegisters::kProgramCounter, stub);
  registers.Set(MachineRegisters::kStackPointer, reinterpret_cast<uint64_t>(slot));
  UnwoundStack stack = UnwindStack(symbolizer, registers, memory);
  EXPECT_TRUE(stack.complete) << stack.end_reason;
  std::vector<std::string> names;
  for (const StackFrame& frame : stack.frames) {
    names.push_back(symbolizer.Symbolize(frame.pc, frame.is_activation).back().function);
  }
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names[0], "ShapeLibraryPltTarget@plt");
  EXPECT_EQ(std::vector<std::string>(names.begin() + 1, names.begin() + 4),
            (std::vector<std::string>{"ShapePltCaller", "ShapePltEntry", "ShapeThreadStart"}));
  EXPECT_EQ(stack.frames[1].pc, return_address);
  EXPECT_TRUE(stack.frames[1].found_by_search);
  EXPECT_EQ(names.size(), 6u);  // And start_thread, clone3.
}

// A dump's symbol work follows its frames: a library that is loaded and
// that no frame enters is never read, and once the session is released the
// next one names the same frames the same way without reading a file (it
// reads, and counts, only for addresses it has not met).
TEST_F(StackShapesTest, ColdDumpReadsOnlyWhatItsFramesNeedAndAfterTheReleaseNoFile) {
  void* unused = dlopen(QVRPC_SHAPES_UNUSED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(unused, nullptr) << dlerror();
  const auto unused_code = reinterpret_cast<uint64_t>(dlsym(unused, "ShapeLibraryEntry"));
  ASSERT_NE(unused_code, 0u);

  Symbolizer symbolizer;
  std::set<const Module*> entered;
  auto stacks = [&] {
    EXPECT_TRUE(symbolizer.Refresh().ok());
    entered.clear();
    OwnMemory memory;
    std::string text;
    for (const auto& running : *running_) {
      BlockedThreadRead read = ReadBlockedThread(running->tid, symbolizer, memory);
      EXPECT_EQ(read.outcome, BlockedThreadRead::Outcome::kRead) << running->shape->thread_name;
      absl::StrAppend(&text, running->shape->thread_name, "\n");
      for (const StackFrame& frame : read.stack.frames) {
        const uint64_t address = frame.is_activation ? frame.pc : frame.pc - 1;
        entered.insert(symbolizer.modules()->Find(address));
        for (const SymbolLine& line : symbolizer.Symbolize(frame.pc, frame.is_activation)) {
          absl::StrAppend(&text, line.function, " ", line.location, " ", line.module, "+0x",
                          absl::Hex(line.module_offset), line.inlined ? " inlined" : "",
                          frame.found_by_search ? " searched" : "", "\n");
        }
      }
      absl::StrAppend(&text, read.stack.end_reason, "\n");
    }
    return text;
  };

  const std::string cold = stacks();
  const int64_t files_read = symbolizer.files_read();
  EXPECT_GT(files_read, 0);
  const Module* unused_module = symbolizer.modules()->Find(unused_code);
  ASSERT_NE(unused_module, nullptr);
  EXPECT_EQ(unused_module->display_name(), "libstack_shapes_unused.so");
  EXPECT_FALSE(unused_module->opened());
  EXPECT_EQ(entered.count(unused_module), 0u);

  symbolizer.Release();
  EXPECT_GT(symbolizer.kept().bytes(), 0u);
  EXPECT_LE(symbolizer.kept().bytes(), KeptSymbols::kBudgetBytes);
  const std::string after_release = stacks();
  EXPECT_EQ(after_release, cold);
  EXPECT_EQ(symbolizer.files_read(), files_read);
  // JIT code has no file to read, and nothing of it is kept: its bytes can change.
  for (const Module* module : entered) {
    if (module == nullptr || !module->stable_code()) continue;
    EXPECT_FALSE(module->opened()) << module->display_name();
  }
}

uint64_t ResidentBytes() {
  std::optional<std::string> statm = ReadProcFile("/proc/self/statm");
  std::vector<std::string> fields = absl::StrSplit(statm.value_or(""), ' ');
  uint64_t pages = 0;
  if (fields.size() < 2 || !absl::SimpleAtoi(fields[1], &pages)) return 0;
  return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// /proc/self/maps as a list of (permissions, path) of file mappings.
std::multiset<std::pair<std::string, std::string>> FileMappings() {
  std::multiset<std::pair<std::string, std::string>> mappings;
  std::optional<std::string> maps = ReadProcFile("/proc/self/maps");
  for (absl::string_view line : absl::StrSplit(maps.value_or(""), '\n', absl::SkipEmpty())) {
    std::vector<absl::string_view> fields = absl::StrSplit(line, ' ', absl::SkipEmpty());
    if (fields.size() >= 6 && absl::StartsWith(fields[5], "/")) {
      mappings.emplace(std::string(fields[1]), std::string(fields[5]));
    }
  }
  return mappings;
}

// Its own process (tests/CMakeLists.txt): the first dump is this test's.
TEST(StackShapesMemoryTest, TheHostGivesTheSessionsMemoryBackAfterAQuietPeriod) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine";
#endif
  DiagnosticsServiceOptions options;
  options.symbol_session_idle_release = std::chrono::seconds(1);
  auto service = DiagnosticsService::Start(std::move(options));
  ASSERT_TRUE(service.ok()) << service.status() << "\n" << kPortTaken;
  const auto mapped_before = FileMappings();
  const uint64_t before = ResidentBytes();
  const ThreadDumpCounters counters = GetThreadDumpCounters();

  ProcessResult first = RunCli({"get_threads"});
  ASSERT_EQ(first.exit_code, 0) << first.standard_error;
  // Files the session opened are read, or mapped read-only; none is mapped
  // again where other tools would take it for part of a module.
  std::set<std::string> module_files;
  for (const auto& [permissions, path] : mapped_before) module_files.insert(path);
  for (const auto& [permissions, path] : FileMappings()) {
    if (mapped_before.count({permissions, path}) != 0) continue;
    EXPECT_EQ(permissions, "r--p") << path;
    EXPECT_EQ(module_files.count(path), 0u) << path << " is mapped twice";
  }
  ProcessResult second = RunCli({"get_threads"});
  ASSERT_EQ(second.exit_code, 0) << second.standard_error;
  const uint64_t during = ResidentBytes();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (GetThreadDumpCounters().session_releases == counters.session_releases &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GT(GetThreadDumpCounters().session_releases, counters.session_releases);
  const uint64_t after = ResidentBytes();
  const int64_t builds = GetThreadDumpCounters().session_builds;
  RecordProperty("resident_before_kib", static_cast<int>(before / 1024));
  RecordProperty("resident_during_kib", static_cast<int>(during / 1024));
  RecordProperty("resident_after_kib", static_cast<int>(after / 1024));
  EXPECT_LE(after, before + (uint64_t{4} << 20))
      << "before " << before / 1024 << " KiB, during " << during / 1024 << " KiB, after "
      << after / 1024 << " KiB";

  // The next dump builds a new session.
  ProcessResult third = RunCli({"get_threads"});
  ASSERT_EQ(third.exit_code, 0) << third.standard_error;
  EXPECT_EQ(GetThreadDumpCounters().session_builds, builds + 1);
}

// /proc/self/status's value of `key` ("VmRSS:"), in bytes.
uint64_t StatusBytes(absl::string_view key) {
  std::optional<std::string> status = ReadProcFile("/proc/self/status");
  for (absl::string_view line : absl::StrSplit(status.value_or(""), '\n')) {
    if (!absl::ConsumePrefix(&line, key)) continue;
    uint64_t kib = 0;
    if (absl::SimpleAtoi(absl::StripSuffix(absl::StripAsciiWhitespace(line), " kB"), &kib)) {
      return kib * 1024;
    }
  }
  return 0;
}

// Memory a service's dumps take: each dump's peak (VmHWM, reset before it)
// and what the host holds after each release, over its size before its
// first dump, and the memory kept across the release within its budget.
// The peak is held to `during` where given, the very first dump's too
// (which reads each module's files and the debug units its frames are in),
// and recorded otherwise.
void ExpectColdDumpsWithin(int dumps, std::optional<uint64_t> during, uint64_t between,
                           absl::string_view held = "VmRSS:") {
  DiagnosticsServiceOptions options;
  options.symbol_session_idle_release = std::chrono::milliseconds(300);
  auto service = DiagnosticsService::Start(std::move(options));
  ASSERT_TRUE(service.ok()) << service.status() << "\n" << kPortTaken;
  const uint64_t before = StatusBytes("VmRSS:");
  const uint64_t held_before = StatusBytes(held);
  for (int dump = 0; dump < dumps; ++dump) {
    SCOPED_TRACE(dump);
    const int64_t releases = GetThreadDumpCounters().session_releases;
    std::ofstream("/proc/self/clear_refs") << "5";
    ProcessResult result = RunCli({"get_threads"});
    ASSERT_EQ(result.exit_code, 0) << result.standard_error;
    const uint64_t peak = StatusBytes("VmHWM:");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (GetThreadDumpCounters().session_releases == releases &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GT(GetThreadDumpCounters().session_releases, releases);
    const uint64_t after = StatusBytes(held);
    ::testing::Test::RecordProperty(absl::StrCat("dump_", dump, "_peak_over_kib"),
                                    static_cast<int>((peak - before) / 1024));
    ::testing::Test::RecordProperty(absl::StrCat("dump_", dump, "_after_over_kib"),
                                    static_cast<int>((after - held_before) / 1024));
    if (during) {
      EXPECT_LE(peak, before + *during)
          << "before " << before / 1024 << " KiB, peak " << peak / 1024 << " KiB";
    }
    EXPECT_LE(after, held_before + between)
        << held << " before " << held_before / 1024 << " KiB, after " << after / 1024 << " KiB";
    EXPECT_GT(GetThreadDumpCounters().kept_symbol_bytes, 0);
    EXPECT_LE(GetThreadDumpCounters().kept_symbol_bytes,
              static_cast<int64_t>(KeptSymbols::kBudgetBytes));
  }
}

constexpr uint64_t kDuringDump = uint64_t{16} << 20;
constexpr uint64_t kBetweenDumps = uint64_t{4} << 20;
// Enough for each of the service's call threads to have answered some: the
// dumps they answer must not each leave memory of their own behind.
constexpr int kColdDumps = 10;

// Each in its own process (tests/CMakeLists.txt): the first dump is the test's.
TEST(StackShapesDumpMemoryTest, ADumpStaysWithinItsMemoryAndTheReleaseLeavesLittle) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine";
#endif
  ExpectColdDumpsWithin(kColdDumps, kDuringDump, kBetweenDumps);
}

// A dump of many threads holds arrays of megabytes, one element for each
// thread: freed, they must leave nothing behind, in the host's heap or in
// its allocator's thresholds. The peak is recorded: the capture and the
// text of 1,000 threads take more than kDuringDump.
TEST(StackShapesManyThreadsMemoryTest, DumpsOfAThousandThreadsLeaveLittleAfterTheRelease) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine";
#endif
  constexpr int kThreads = 1000;
  std::mutex mu;
  std::condition_variable wake;
  bool stop = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      std::unique_lock<std::mutex> lock(mu);
      wake.wait(lock, [&] { return stop; });
    });
  }
  ExpectColdDumpsWithin(kColdDumps, std::nullopt, kBetweenDumps, "RssAnon:");
  {
    std::lock_guard<std::mutex> lock(mu);
    stop = true;
  }
  wake.notify_all();
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
}  // namespace qvrpc::testing
