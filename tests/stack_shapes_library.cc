// A shared library for the stack shapes: built with debug information, then
// stripped of it and of its symbol table, its debug file found only by the
// .gnu_debuglink it is given (see tests/CMakeLists.txt).

#include "stack_shapes.h"

namespace {

__attribute__((noinline)) void LibrarySink(long value) {
  asm volatile("" : : "r"(value) : "memory");
}

}  // namespace

extern "C" {

// Named only by the debug file: it is not exported.
__attribute__((visibility("hidden"), noinline, noclone)) long ShapeLibraryHidden(
    long (*callback)(int), int fd) {
  long result = callback(fd);
  LibrarySink(result);
  return result;
}

__attribute__((noinline, noclone)) long ShapeLibraryEntry(long (*callback)(int), int fd) {
  long result = ShapeLibraryHidden(callback, fd);
  LibrarySink(result);
  return result;
}

__attribute__((noinline, noclone)) long ShapeLibraryPltTarget(int fd, void** return_address_slot) {
  *return_address_slot = static_cast<char*>(__builtin_dwarf_cfa()) - sizeof(void*);
  return BlockInRead(fd);
}

}  // extern "C"
