// One unit of the dwz-compressed shapes library (see stack_shapes_dwz.h).

#include "stack_shapes_dwz.h"

extern "C" {

__attribute__((noinline, noclone)) long ShapeDwzLeaf(long (*callback)(int), int fd) {
  long result = callback(fd);
  asm volatile("" : : "r"(result) : "memory");
  return result;
}

// Makes this unit's copy of ShapeDwzInlined's debug information too.
__attribute__((noinline, noclone)) long ShapeDwzOther(long (*callback)(int), int fd) {
  long result = ShapeDwzInlined(callback, fd);
  asm volatile("" : : "r"(result) : "memory");
  return result;
}

}  // extern "C"
