// One of two units built with -flto (with stack_shapes_lto_callee.cc): the
// callee's ShapeLtoInlined is inlined here at link time, across the units.

#include "stack_shapes.h"

extern "C" {

__attribute__((noinline, noclone)) long ShapeLtoCaller(int fd) {
  long result = ShapeLtoInlined(fd);
  ShapeSink(result);
  return result;
}

__attribute__((noinline, noclone)) long ShapeLtoEntry(int fd) {
  long result = ShapeLtoCaller(fd);
  ShapeSink(result);
  return result;
}

}  // extern "C"
