// The other unit of the dwz-compressed shapes library: the entry, which
// calls ShapeDwzLeaf through the inlined ShapeDwzInlined.

#include "stack_shapes_dwz.h"

extern "C" {

__attribute__((noinline, noclone)) long ShapeDwzEntry(long (*callback)(int), int fd) {
  long result = ShapeDwzInlined(callback, fd);
  asm volatile("" : : "r"(result) : "memory");
  return result;
}

}  // extern "C"
