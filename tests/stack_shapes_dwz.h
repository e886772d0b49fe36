// A function that both units of the dwz-compressed shapes library inline
// (stack_shapes_dwz_leaf.cc, stack_shapes_dwz_entry.cc): dwz moves its
// abstract instance, shared by the two units, into a partial unit that each
// imports.

#ifndef QVRPC_TESTS_STACK_SHAPES_DWZ_H_
#define QVRPC_TESTS_STACK_SHAPES_DWZ_H_

extern "C" long ShapeDwzLeaf(long (*callback)(int), int fd);

struct ShapeDwzArguments {
  long (*callback)(int);
  int fd;
  long offset;
};

static inline __attribute__((always_inline)) long ShapeDwzInlined(long (*callback)(int), int fd) {
  ShapeDwzArguments arguments{callback, fd, 0};
  long result = ShapeDwzLeaf(arguments.callback, arguments.fd);
  return result + arguments.offset;
}

#endif  // QVRPC_TESTS_STACK_SHAPES_DWZ_H_
