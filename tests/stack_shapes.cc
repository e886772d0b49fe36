// The stack shapes built as the rest of the test is (see stack_shapes.h).
// Every function is kept out of line and uncloned, and calls its callee
// other than as a tail call, so that the chain the source shows is the one
// on the stack.

#include "stack_shapes.h"

#include <alloca.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#define SHAPE __attribute__((noinline, noclone))

extern "C" {

// Sizes read at run time, so that the compiler cannot size the frames.
volatile size_t g_shape_size = 512;
volatile int g_shape_stale_depth = 40;
volatile int g_shape_recursion = 300;
void* g_shape_jit_page = nullptr;

SHAPE void ShapeSink(long value) { asm volatile("" : : "r"(value) : "memory"); }

// alloca: the frame's address is in RBP.
SHAPE long ShapeAllocaLeaf(int fd, size_t size) {
  char* buffer = static_cast<char*>(alloca(size));
  buffer[0] = 1;
  asm volatile("" : : "r"(buffer) : "memory");
  return BlockInRead(fd);
}
SHAPE long ShapeAllocaEntry(int fd) {
  long result = ShapeAllocaLeaf(fd, g_shape_size);
  ShapeSink(result);
  return result;
}

// A variable-length array: the same, by another way.
SHAPE long ShapeVariableArrayLeaf(int fd, size_t size) {
  char array[size];
  array[0] = 1;
  asm volatile("" : : "r"(array) : "memory");
  return BlockInRead(fd);
}
SHAPE long ShapeVariableArrayEntry(int fd) {
  long result = ShapeVariableArrayLeaf(fd, g_shape_size);
  ShapeSink(result);
  return result;
}

// An over-aligned local: `and rsp, -64` after the frame pointer is set.
SHAPE long ShapeOverAlignedLeaf(int fd) {
  alignas(64) char block[256];
  memset(block, fd, sizeof block);
  asm volatile("" : : "r"(block) : "memory");
  return BlockInRead(fd);
}
SHAPE long ShapeOverAlignedEntry(int fd) {
  long result = ShapeOverAlignedLeaf(fd);
  ShapeSink(result);
  return result;
}

// An over-aligned local and a variable-length array: the stack is realigned
// through a copy of the argument pointer, and the CFI gives the CFA as an
// expression (DW_CFA_def_cfa_expression: *(rbp - 8)) and RBP's place as
// another (DW_CFA_expression).
SHAPE long ShapeRealignedArgumentPointerLeaf(int fd, size_t size) {
  alignas(64) char block[256];
  char array[size];
  memset(block, fd, sizeof block);
  array[0] = 1;
  asm volatile("" : : "r"(block), "r"(array) : "memory");
  return BlockInRead(fd);
}
SHAPE long ShapeRealignedArgumentPointerEntry(int fd) {
  long result = ShapeRealignedArgumentPointerLeaf(fd, g_shape_size);
  ShapeSink(result);
  return result;
}

// A frame-pointer function called by one that keeps an unrelated value in
// RBP: the saved RBP is no frame pointer.
SHAPE long ShapeFramePointerLeaf(int fd) {
  char* buffer = static_cast<char*>(alloca(g_shape_size));
  buffer[0] = 1;
  asm volatile("" : : "r"(buffer) : "memory");
  return BlockInRead(fd);
}
asm(R"(
  .text
  .globl ShapeUnrelatedFramePointerCaller
  .type ShapeUnrelatedFramePointerCaller, @function
ShapeUnrelatedFramePointerCaller:
  .cfi_startproc
  pushq %rbp
  .cfi_adjust_cfa_offset 8
  .cfi_rel_offset %rbp, 0
  movabsq $0x00007ffc0badf00d, %rbp
  call ShapeFramePointerLeaf
  popq %rbp
  .cfi_adjust_cfa_offset -8
  .cfi_restore %rbp
  ret
  .cfi_endproc
  .size ShapeUnrelatedFramePointerCaller, .-ShapeUnrelatedFramePointerCaller
)");
SHAPE long ShapeUnrelatedFramePointerEntry(int fd) {
  long result = ShapeUnrelatedFramePointerCaller(fd);
  ShapeSink(result);
  return result;
}

// A frame-pointer leaf reached through a dispatcher that jumps to it through
// a pointer (as a vtable or std::function dispatch does), from a caller that
// was itself called through a pointer: refusing the first caller would let a
// search take the second and drop a frame.
SHAPE long ShapeDispatchLeaf(int fd) {
  char* buffer = static_cast<char*>(alloca(g_shape_size));
  buffer[0] = 1;
  asm volatile("" : : "r"(buffer) : "memory");
  return BlockInRead(fd);
}
asm(R"(
  .text
  .globl ShapeDispatch
  .type ShapeDispatch, @function
ShapeDispatch:
  .cfi_startproc
  jmp *%rsi
  .cfi_endproc
  .size ShapeDispatch, .-ShapeDispatch
)");
SHAPE long ShapeDispatchCaller(int fd) {
  long result = ShapeDispatch(fd, ShapeDispatchLeaf);
  ShapeSink(result);
  return result;
}
SHAPE long ShapeDispatchEntry(int fd) {
  long (*volatile caller)(int) = ShapeDispatchCaller;
  long result = caller(fd);
  ShapeSink(result);
  return result;
}

// A buffer full of return addresses that follow a call to a PLT entry no call
// has gone through: its GOT slot still leads back into the PLT. The call is
// never made (jumped over); it is only there to be found.
SHAPE uint64_t ShapeUnboundPltReturnAddress() {
  uint64_t address;
  asm volatile(
      "jmp 1f\n"
      "call getdtablesize@PLT\n"
      "1:\n"
      "lea 1b(%%rip), %0\n"
      : "=r"(address));
  return address;
}
SHAPE long ShapeUnboundPltLeaf(int fd) {
  const size_t count = g_shape_size / sizeof(uint64_t);
  auto* slots = static_cast<uint64_t*>(alloca(count * sizeof(uint64_t)));
  for (size_t i = 0; i < count; ++i) slots[i] = ShapeUnboundPltReturnAddress();
  asm volatile("" : : "r"(slots) : "memory");
  return BlockInRead(fd);
}
SHAPE long ShapeUnboundPltEntry(int fd) {
  long result = ShapeUnboundPltLeaf(fd);
  ShapeSink(result);
  return result;
}

// Old return addresses left on the stack by a recursion that has returned,
// under a frame-pointer leaf whose buffer (never written) covers them.
SHAPE long ShapeDeepCall(int depth) {
  if (depth == 0) return 0;
  long result = ShapeDeepCall(depth - 1);
  ShapeSink(result);
  return result + 1;
}
SHAPE long ShapeStaleLeaf(int fd, size_t size) {
  char* buffer = static_cast<char*>(alloca(size));
  asm volatile("" : : "r"(buffer) : "memory");
  return BlockInRead(fd);
}
SHAPE long ShapeStaleReturnAddressesEntry(int fd) {
  ShapeSink(ShapeDeepCall(g_shape_stale_depth));
  long result = ShapeStaleLeaf(fd, 8 * g_shape_size);
  ShapeSink(result);
  return result;
}

// A recursion deeper than a dump shows.
SHAPE long ShapeRecurse(int fd, int depth) {
  if (depth == 0) return BlockInRead(fd);
  long result = ShapeRecurse(fd, depth - 1);
  ShapeSink(result);
  return result;
}
SHAPE long ShapeRecursionEntry(int fd) {
  long result = ShapeRecurse(fd, g_shape_recursion - 1);
  ShapeSink(result);
  return result;
}

// Code without unwind tables (stack_shapes_no_tables.cc), called from here.
SHAPE long ShapeNoTablesPlainEntry(int fd) {
  long result = ShapeNoTablesMiddlePlain(fd);
  ShapeSink(result);
  return result;
}
SHAPE long ShapeNoTablesFramePointerEntry(int fd) {
  long result = ShapeNoTablesMiddleFramePointer(fd);
  ShapeSink(result);
  return result;
}

// JIT code: a function that calls back (`callback(fd)`, with rdi the
// callback and esi the descriptor) and one that blocks in read(2) itself
// (rdi the descriptor, rsi the buffer), neither with unwind information.
constexpr unsigned char kJitCallBack[] = {
    0x48, 0x83, 0xec, 0x08,  // sub $8, %rsp
    0x48, 0x89, 0xf8,        // mov %rdi, %rax
    0x89, 0xf7,              // mov %esi, %edi
    0xff, 0xd0,              // call *%rax
    0x48, 0x83, 0xc4, 0x08,  // add $8, %rsp
    0xc3,                    // ret
};
constexpr unsigned char kJitRead[] = {
    0x48, 0x83, 0xec, 0x08,        // sub $8, %rsp
    0xba, 0x01, 0x00, 0x00, 0x00,  // mov $1, %edx
    0x31, 0xc0,                    // xor %eax, %eax
    0x0f, 0x05,                    // syscall
    0x48, 0x83, 0xc4, 0x08,        // add $8, %rsp
    0xc3,                          // ret
};
constexpr size_t kJitReadOffset = 64;

bool ShapeMakeJitPage() {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Right after a file's last mapping where there is room: the page must
  // not be taken for part of that file.
  void* placed = MAP_FAILED;
  if (FILE* maps = fopen("/proc/self/maps", "r")) {
    char line[4096];
    uintptr_t end = 0;
    bool file = false;
    while (placed == MAP_FAILED && fgets(line, sizeof line, maps) != nullptr) {
      uintptr_t start = 0, next_end = 0;
      if (sscanf(line, "%lx-%lx", &start, &next_end) != 2) continue;
      if (file && start != end) {
        placed = mmap(reinterpret_cast<void*>(end), page, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (placed != MAP_FAILED && placed != reinterpret_cast<void*>(end)) {
          munmap(placed, page);
          placed = MAP_FAILED;
        }
      }
      end = next_end;
      file = strchr(line, '/') != nullptr;
    }
    fclose(maps);
  }
  if (placed == MAP_FAILED) {
    placed = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  if (placed == MAP_FAILED) return false;
  memcpy(placed, kJitCallBack, sizeof kJitCallBack);
  memcpy(static_cast<char*>(placed) + kJitReadOffset, kJitRead, sizeof kJitRead);
  if (mprotect(placed, page, PROT_READ | PROT_EXEC) != 0) return false;
  g_shape_jit_page = placed;
  return true;
}

SHAPE long ShapeJitCallback(int fd) { return BlockInRead(fd); }
SHAPE long ShapeJitCaller(int fd) {
  auto call_back = reinterpret_cast<long (*)(long (*)(int), int)>(g_shape_jit_page);
  long result = call_back(ShapeJitCallback, fd);
  ShapeSink(result);
  return result;
}
SHAPE long ShapeJitCallbackEntry(int fd) {
  long result = ShapeJitCaller(fd);
  ShapeSink(result);
  return result;
}

SHAPE long ShapeJitReader(int fd) {
  auto read_byte =
      reinterpret_cast<long (*)(int, char*)>(static_cast<char*>(g_shape_jit_page) + kJitReadOffset);
  char byte;
  long result = read_byte(fd, &byte);
  ShapeSink(result);
  return result;
}
SHAPE long ShapeJitBlockingEntry(int fd) {
  long result = ShapeJitReader(fd);
  ShapeSink(result);
  return result;
}

// A frame-pointer leaf called through a retpoline thunk: the call names
// the thunk, not the leaf, and says no more than `call *%rax` would. The
// caller's returns go through a thunk too.
SHAPE long ShapeRetpolineLeaf(int fd) {
  char* buffer = static_cast<char*>(alloca(g_shape_size));
  buffer[0] = 1;
  asm volatile("" : : "r"(buffer) : "memory");
  return BlockInRead(fd);
}
SHAPE __attribute__((indirect_branch("thunk"), function_return("thunk"))) long ShapeRetpolineCaller(
    int fd) {
  long (*volatile leaf)(int) = ShapeRetpolineLeaf;
  long result = leaf(fd);
  ShapeSink(result);
  return result;
}
SHAPE long ShapeRetpolineEntry(int fd) {
  long result = ShapeRetpolineCaller(fd);
  ShapeSink(result);
  return result;
}
// Functions with more symbols at their address than their own name: an IFUNC resolver, whose
// address is the IFUNC symbol's value (never referenced, so the loader
// never runs it), and a global function with a local alias and a label of
// no size at its address.
SHAPE long ShapeSymbolChoiceLeaf(int fd) { return BlockInRead(fd); }
asm(R"(
  .text
  .type ShapeIfuncResolver, @function
ShapeIfuncResolver:
  .cfi_startproc
  subq $8, %rsp
  .cfi_adjust_cfa_offset 8
  call ShapeSymbolChoiceLeaf
  addq $8, %rsp
  .cfi_adjust_cfa_offset -8
  ret
  .cfi_endproc
  .size ShapeIfuncResolver, .-ShapeIfuncResolver
  .globl ShapeIfuncSelected
  .set ShapeIfuncSelected, ShapeIfuncResolver
  .type ShapeIfuncSelected, @gnu_indirect_function
  .size ShapeIfuncSelected, .-ShapeIfuncResolver

  .globl ShapeAliasedFunction
  .type ShapeAliasedFunction, @function
ShapeAliasedFunction:
shape_aliased_function_label:
  .cfi_startproc
  subq $8, %rsp
  .cfi_adjust_cfa_offset 8
  call ShapeSymbolChoiceLeaf
  addq $8, %rsp
  .cfi_adjust_cfa_offset -8
  ret
  .cfi_endproc
  .size ShapeAliasedFunction, .-ShapeAliasedFunction
  .set shape_aliased_function_local, ShapeAliasedFunction
  .type shape_aliased_function_local, @function
  .size shape_aliased_function_local, .-ShapeAliasedFunction
)");
SHAPE long ShapeIfuncResolverEntry(int fd) {
  long result = ShapeIfuncResolver(fd);
  ShapeSink(result);
  return result;
}
SHAPE long ShapeAliasedFunctionEntry(int fd) {
  long result = ShapeAliasedFunction(fd);
  ShapeSink(result);
  return result;
}

// A leaf run on a stack of its own, as a fiber library runs one, by a
// function whose CFI finds its caller's stack pointer where it saved it, on
// the new stack (DW_CFA_def_cfa_expression: *rsp + 16). The new stack lies
// above the thread's where there is room: the caller's stack pointer is
// then below its callee's.
SHAPE long ShapeSwitchedLeaf(int fd) { return BlockInRead(fd); }
asm(R"(
  .text
  .globl ShapeRunOnStack
  .type ShapeRunOnStack, @function
ShapeRunOnStack:
  .cfi_startproc
  pushq %rbp
  .cfi_adjust_cfa_offset 8
  .cfi_rel_offset %rbp, 0
  movq %rsp, %rbp
  leaq -16(%rsi), %rsp
  movq %rbp, (%rsp)
  .cfi_escape 0x0f, 0x05, 0x77, 0x00, 0x06, 0x23, 0x10
  call *%rdx
  movq (%rsp), %rsp
  .cfi_def_cfa %rsp, 16
  popq %rbp
  .cfi_def_cfa %rsp, 8
  .cfi_restore %rbp
  ret
  .cfi_endproc
  .size ShapeRunOnStack, .-ShapeRunOnStack
)");
constexpr size_t kSwitchedStackBytes = 64 * 1024;
SHAPE char* ShapeStackAbove(uintptr_t sp) {
  constexpr uintptr_t kStep = 1 << 20;
  for (uintptr_t at = (sp + 2 * kStep) & ~(kStep - 1); at < sp + (uintptr_t{1} << 36);
       at += kStep) {
    void* placed = mmap(reinterpret_cast<void*>(at), kSwitchedStackBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (placed == reinterpret_cast<void*>(at)) return static_cast<char*>(placed);
    if (placed != MAP_FAILED) munmap(placed, kSwitchedStackBytes);
  }
  void* placed = mmap(nullptr, kSwitchedStackBytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return placed == MAP_FAILED ? nullptr : static_cast<char*>(placed);
}
SHAPE long ShapeStackSwitchEntry(int fd) {
  char* stack = ShapeStackAbove(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
  if (stack == nullptr) return -1;
  long result = ShapeRunOnStack(fd, stack + kSwitchedStackBytes, ShapeSwitchedLeaf);
  ShapeSink(result);
  munmap(stack, kSwitchedStackBytes);
  return result;
}

// The shared library: linked (its calls go through this executable's PLT),
// and two more copies opened with dlopen.
long (*g_shape_library_beside)(long (*)(int), int) = nullptr;
long (*g_shape_library_bad_crc)(long (*)(int), int) = nullptr;
long (*g_shape_library_gone)(long (*)(int), int) = nullptr;
long (*g_shape_library_replaced)(long (*)(int), int) = nullptr;
void* volatile g_shape_plt_slot = nullptr;

SHAPE long ShapeLibraryCallback(int fd) { return BlockInRead(fd); }
SHAPE long ShapeLibraryLinkedEntry(int fd) {
  long result = ShapeLibraryEntry(ShapeLibraryCallback, fd);
  ShapeSink(result);
  return result;
}
SHAPE long ShapeLibraryBesideEntry(int fd) {
  long result = g_shape_library_beside(ShapeLibraryCallback, fd);
  ShapeSink(result);
  return result;
}
SHAPE long ShapeLibraryBadCrcEntry(int fd) {
  long result = g_shape_library_bad_crc(ShapeLibraryCallback, fd);
  ShapeSink(result);
  return result;
}
SHAPE long ShapeDwzLinkedEntry(int fd) {
  long result = ShapeDwzEntry(ShapeLibraryCallback, fd);
  ShapeSink(result);
  return result;
}
SHAPE long ShapeLibraryGoneEntry(int fd) {
  long result = g_shape_library_gone(ShapeLibraryCallback, fd);
  ShapeSink(result);
  return result;
}
SHAPE long ShapeLibraryReplacedEntry(int fd) {
  long result = g_shape_library_replaced(ShapeLibraryCallback, fd);
  ShapeSink(result);
  return result;
}
SHAPE long ShapePltCaller(int fd) {
  long result = ShapeLibraryPltTarget(fd, const_cast<void**>(&g_shape_plt_slot));
  ShapeSink(result);
  return result;
}
SHAPE long ShapePltEntry(int fd) {
  long result = ShapePltCaller(fd);
  ShapeSink(result);
  return result;
}

}  // extern "C"
