#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_LOADED_IMAGE_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_LOADED_IMAGE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/elf_image.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/own_memory.h"

namespace qvrpc {

/// The ELF image of a module rebuilt from what the loader mapped of it, for
/// a module whose file is gone (a library deleted or replaced on disk) or is
/// not the file that was mapped. Its ELF and program headers, .eh_frame_hdr,
/// .eh_frame, .dynsym, .dynstr and notes are read from this process's own
/// memory through `memory`, at the places of the file they came from, and
/// given section headers of their own, so that libelf and libdw read the
/// image as they read the file: its unwind tables, its exported symbols, its
/// build id. Its code is left out (a section without contents says where it
/// is); the unwinder reads code where it is mapped.
///
/// `header` is where the file's first page is mapped; the module's range is
/// [start, end). Fails if the headers cannot be read there or are not a
/// loaded x86-64 ELF file's, or the image would take more than `max_bytes`.
absl::StatusOr<std::unique_ptr<ElfImage>> ReadLoadedImage(OwnMemory& memory, uint64_t header,
                                                          uint64_t start, uint64_t end,
                                                          uint64_t max_bytes);

/// The build id (NT_GNU_BUILD_ID's bytes) in the notes of the module whose
/// first page is mapped at `header`; nullopt if it has none or its headers
/// cannot be read there.
std::optional<std::string> LoadedBuildId(OwnMemory& memory, uint64_t header);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_LOADED_IMAGE_H_
