// The other unit of the -flto pair (see stack_shapes_lto_caller.cc).

#include "stack_shapes.h"

extern "C" {

__attribute__((noinline, noclone)) long ShapeLtoLeaf(int fd) { return BlockInRead(fd); }

// Small and called once: inlined into its caller in the other unit.
long ShapeLtoInlined(int fd) {
  long result = ShapeLtoLeaf(fd);
  ShapeSink(result);
  return result + 1;
}

}  // extern "C"
