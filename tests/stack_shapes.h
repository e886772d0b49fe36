// Stack shapes that an unwinder which sees only SP and PC (a thread blocked
// in the kernel) can get wrong, each a chain of functions that ends blocked
// in read(2) on a pipe. The innermost function makes the system call itself,
// so that it is the first frame: no libc frame between it and the kernel
// restores a register for it. The shapes' true call chains are written down,
// from these sources, in stack_shapes_test.cc.

#ifndef QVRPC_TESTS_STACK_SHAPES_H_
#define QVRPC_TESTS_STACK_SHAPES_H_

#include <cstddef>
#include <cstdint>

extern "C" {

// read(fd, &byte, 1) as one `syscall` instruction inside the caller.
static inline __attribute__((always_inline)) long BlockInRead(int fd) {
  char byte;
  long result;
  asm volatile("syscall"
               : "=a"(result)
               : "0"(0L), "D"(static_cast<long>(fd)), "S"(&byte), "d"(1L)
               : "rcx", "r11", "memory");
  return result;
}

// Keeps a value (and the call before it) from being optimised away.
void ShapeSink(long value);

// stack_shapes.cc, built as the rest of the test.
long ShapeAllocaEntry(int fd);
long ShapeVariableArrayEntry(int fd);
long ShapeOverAlignedEntry(int fd);
long ShapeRealignedArgumentPointerEntry(int fd);
long ShapeUnrelatedFramePointerEntry(int fd);
long ShapeStaleReturnAddressesEntry(int fd);
long ShapeRecursionEntry(int fd);
long ShapeNoTablesPlainEntry(int fd);
long ShapeNoTablesFramePointerEntry(int fd);
long ShapeJitCallbackEntry(int fd);
long ShapeJitBlockingEntry(int fd);
// An assembly function (with CFI) that puts an unrelated value in RBP and
// calls ShapeFramePointerLeaf.
long ShapeUnrelatedFramePointerCaller(int fd);
long ShapeFramePointerLeaf(int fd);
long ShapeDispatchEntry(int fd);
long ShapeUnboundPltEntry(int fd);
// An assembly function that jumps to `target(fd)`.
long ShapeDispatch(int fd, long (*target)(int));

long ShapeRetpolineEntry(int fd);
long ShapeIfuncResolverEntry(int fd);
long ShapeAliasedFunctionEntry(int fd);
// Assembly functions that call ShapeSymbolChoiceLeaf: one an IFUNC's
// resolver (a local symbol), one with a local alias and a label.
long ShapeIfuncResolver(int fd);
long ShapeAliasedFunction(int fd);
long ShapeStackSwitchEntry(int fd);
// An assembly function that calls `function(fd)` on the stack that ends at
// `stack_top` (16-byte aligned).
long ShapeRunOnStack(int fd, char* stack_top, long (*function)(int));

long ShapeLibraryLinkedEntry(int fd);
long ShapeLibraryBesideEntry(int fd);
long ShapeLibraryBadCrcEntry(int fd);
long ShapePltEntry(int fd);
long ShapeLibraryGoneEntry(int fd);
long ShapeLibraryReplacedEntry(int fd);

// The two dlopen'ed copies of the shared library's entry.
extern long (*g_shape_library_beside)(long (*)(int), int);
extern long (*g_shape_library_bad_crc)(long (*)(int), int);
// Copies opened with dlopen, then deleted, and replaced by another build.
extern long (*g_shape_library_gone)(long (*)(int), int);
extern long (*g_shape_library_replaced)(long (*)(int), int);
// Where ShapeLibraryPltTarget's return address lies, once it has been called.
extern void* volatile g_shape_plt_slot;

// Where the JIT page was placed: right after a file's mapping, if possible.
extern void* g_shape_jit_page;
// Puts the JIT functions in an anonymous executable page; false if it cannot.
bool ShapeMakeJitPage();

// stack_shapes_no_tables.cc, built without unwind tables or debug
// information, once without frame pointers and once with.
long ShapeNoTablesMiddlePlain(int fd);
long ShapeNoTablesMiddleFramePointer(int fd);

// stack_shapes_split_stack.cc, built with -fsplit-stack: a recursion of
// g_shape_split_depth frames of ShapeSplitRecurse, which records how many
// segments past the first its stack takes.
long ShapeSplitStackEntry(int fd);
extern volatile int g_shape_split_depth;
extern volatile int g_shape_split_segments;

// stack_shapes_lto_caller.cc and stack_shapes_lto_callee.cc, built with
// -flto: ShapeLtoCaller calls ShapeLtoInlined (of the other unit, inlined
// into it at link time), which calls ShapeLtoLeaf.
long ShapeLtoEntry(int fd);
long ShapeLtoInlined(int fd);

// libstack_shapes_dwz.so (stack_shapes_dwz.h): ShapeDwzEntry calls
// ShapeDwzLeaf through an inlined function whose debug information dwz put
// in a partial unit; the leaf calls `callback`.
long ShapeDwzEntry(long (*callback)(int), int fd);
long ShapeDwzLinkedEntry(int fd);

// stack_shapes_library.cc, a shared library stripped of its symbol table
// and debug information, whose debug file is found only by .gnu_debuglink.
// The entry calls a hidden function, which calls `callback`.
long ShapeLibraryEntry(long (*callback)(int), int fd);
// Stores the address of its return address slot, then blocks.
long ShapeLibraryPltTarget(int fd, void** return_address_slot);
}

#endif  // QVRPC_TESTS_STACK_SHAPES_H_
