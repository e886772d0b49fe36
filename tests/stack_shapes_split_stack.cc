// A recursion built with -fsplit-stack: its frames of 4 KiB each run over
// several of libgcc's stack segments, each entered through __morestack.

#include "stack_shapes.h"

extern "C" {

volatile int g_shape_split_depth = 40;
volatile int g_shape_split_segments = 0;

// libgcc's start of a split stack in this thread (which a program linked
// with -fsplit-stack has pthread_create make for every thread): the limit
// its prologues compare the stack pointer with.
void __stack_split_initialize();
// libgcc's walk over the segments a split stack is using.
void* __splitstack_find(void* segment, void* sp, size_t* length, void** next_segment,
                        void** next_sp, void** initial_sp);

// The stack's pieces in use: its first, and one more for each segment.
__attribute__((noinline, noclone)) int ShapeSplitStackPieces() {
  void* segment = nullptr;
  void* sp = nullptr;
  void* initial_sp = nullptr;
  size_t length = 0;
  int pieces = 0;
  while (__splitstack_find(segment, sp, &length, &segment, &sp, &initial_sp) != nullptr) {
    ++pieces;
  }
  return pieces;
}

__attribute__((noinline, noclone)) long ShapeSplitRecurse(int fd, int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth == 0) {
    g_shape_split_segments = ShapeSplitStackPieces() - 1;
    return BlockInRead(fd);
  }
  long result = ShapeSplitRecurse(fd, depth - 1);
  ShapeSink(result + frame[0]);
  return result;
}

__attribute__((noinline, noclone)) long ShapeSplitStackEntry(int fd) {
  __stack_split_initialize();
  long result = ShapeSplitRecurse(fd, g_shape_split_depth - 1);
  ShapeSink(result);
  return result;
}

}  // extern "C"
