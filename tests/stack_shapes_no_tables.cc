// Code as a library built without unwind tables ships it: no .eh_frame, no
// debug information. Built twice: without frame pointers
// (SHAPE_VARIANT=Plain) and with them (SHAPE_VARIANT=FramePointer), where the
// leaf's alloca puts its frame's address in RBP.

#include <alloca.h>

#include "stack_shapes.h"

#define SHAPE_NAME_JOIN(a, b) a##b
#define SHAPE_NAME(a, b) SHAPE_NAME_JOIN(a, b)
#define SHAPE_LEAF SHAPE_NAME(ShapeNoTablesLeaf, SHAPE_VARIANT)
#define SHAPE_MIDDLE SHAPE_NAME(ShapeNoTablesMiddle, SHAPE_VARIANT)

extern "C" {

volatile size_t SHAPE_NAME(g_no_tables_size, SHAPE_VARIANT) = 384;

__attribute__((noinline, noclone)) long SHAPE_LEAF(int fd) {
#if SHAPE_FRAME_POINTER
  char* buffer = static_cast<char*>(alloca(SHAPE_NAME(g_no_tables_size, SHAPE_VARIANT)));
#else
  char buffer[128];
#endif
  buffer[0] = 1;
  asm volatile("" : : "r"(buffer) : "memory");
  return BlockInRead(fd);
}

__attribute__((noinline, noclone)) long SHAPE_MIDDLE(int fd) {
  long result = SHAPE_LEAF(fd);
  ShapeSink(result);
  return result;
}

}  // extern "C"
