#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_ELF_IMAGE_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_ELF_IMAGE_H_

#include <gelf.h>
#include <libelf.h>

#include <cstdint>
#include <memory>

#include "absl/functional/function_ref.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace qvrpc {

/// An ELF file read (never mapped from the file) into anonymous memory of
/// its own: the headers, and the sections a filter picks, zlib-compressed
/// ones inflated there too; the others are left out (their headers say
/// SHT_NOBITS, so libelf and libdw pass them by). libelf works on the
/// image in place, so that what the file contributes to the session is in
/// this one mapping, given back whole when the image goes, whatever the
/// host's allocator does with freed memory.
class ElfImage {
 public:
  /// Whether a section's contents are wanted, by its name and header.
  using Filter = bool (*)(absl::string_view name, const GElf_Shdr& header);

  /// Reads the open file `fd`. Fails if it is no 64-bit little-endian ELF
  /// file, cannot be read, or the picked sections would take more than
  /// `max_bytes` of memory.
  static absl::StatusOr<std::unique_ptr<ElfImage>> Read(int fd, Filter wanted, uint64_t max_bytes);
  /// An image of `size` bytes that `fill` writes (into zeroed memory; pages
  /// it leaves alone take none). Fails if `fill` does or libelf cannot read
  /// the result.
  static absl::StatusOr<std::unique_ptr<ElfImage>> Build(
      uint64_t size, absl::FunctionRef<bool(uint8_t* bytes)> fill);
  ~ElfImage();
  ElfImage(const ElfImage&) = delete;
  ElfImage& operator=(const ElfImage&) = delete;

  Elf* elf() const { return elf_; }
  /// The memory the image takes.
  size_t size() const { return size_; }

 private:
  ElfImage() = default;

  void* image_ = nullptr;
  size_t size_ = 0;
  Elf* elf_ = nullptr;
};

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_ELF_IMAGE_H_
