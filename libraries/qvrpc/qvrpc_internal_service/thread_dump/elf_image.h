#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_ELF_IMAGE_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_ELF_IMAGE_H_

#include <gelf.h>
#include <libelf.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/functional/function_ref.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace qvrpc {

/// An ELF file's header, section headers and section names, as read from
/// it, checked to lie within it.
struct ElfSections {
  Elf64_Ehdr header{};
  std::vector<Elf64_Shdr> sections;
  std::string names;  // The section-name table; empty if it cannot be read.
  size_t names_index = 0;
  uint64_t file_size = 0;

  /// Section `index`'s name, "" if it has none.
  const char* NameOf(size_t index) const;
  /// Whether section `index`'s bytes lie within the file.
  bool Inside(size_t index) const;
};

/// Reads the headers of the open file `fd`. Fails if it is no 64-bit
/// little-endian ELF file or its headers are malformed.
absl::StatusOr<ElfSections> ReadElfSections(int fd);

/// Reads `size` bytes at `offset` of `fd`.
bool ReadFileBytes(int fd, void* out, uint64_t size, uint64_t offset);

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
  /// An image that `fill` writes into zeroed memory of `most` bytes,
  /// returning how many it used (nullopt if it fails): the memory past them
  /// is given back before libelf reads the result.
  static absl::StatusOr<std::unique_ptr<ElfImage>> BuildPacked(
      uint64_t most, absl::FunctionRef<std::optional<uint64_t>(uint8_t* bytes)> fill);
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
