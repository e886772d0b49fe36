#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_MODULE_MAP_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_MODULE_MAP_H_

#include <elfutils/libdw.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/debug_units.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/elf_image.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/frame_rules.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/kept_symbols.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/line_table.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/mapped_allocator.h"

namespace qvrpc {

/// One line of /proc/self/maps.
struct MapsLine {
  uint64_t start = 0;
  uint64_t end = 0;
  bool executable = false;
  bool writable = false;
  uint64_t offset = 0;
  std::string device;  // "fd:01"
  uint64_t inode = 0;
  std::string name;  // A path, a bracketed name ("[vdso]", "[heap]"), or empty.
};

std::optional<MapsLine> ParseMapsLine(absl::string_view line);

/// A module as /proc/self/maps draws it, with at least one executable line:
/// the consecutive lines of one file, the vDSO, or one stretch of anonymous
/// executable memory (a JIT's code, say), which is never part of a file.
struct ModuleRange {
  enum class Kind { kFile, kVdso, kAnonymous };
  Kind kind = Kind::kFile;
  /// The file's path; "[vdso]"; "[anonymous executable memory]", or the
  /// bracketed name the kernel gives anonymous memory ("[anon:jit]").
  std::string name;
  uint64_t start = 0;
  uint64_t end = 0;
  std::vector<MapsLine> lines;

  bool Executable(uint64_t address) const;
};

/// The modules of a maps text, by ascending address.
std::vector<ModuleRange> ModuleRangesFromMaps(absl::string_view maps);

/// A function or label from a symbol table, as runtime addresses.
struct ModuleSymbol {
  const char* name = nullptr;  // Owned by the module.
  uint64_t start = 0;
  uint64_t size = 0;  // 0 for a label without a size.
};

/// One entry of a procedure linkage table: a stub that jumps through the
/// global offset table slot `got_slot` (runtime address; 0 for the lazy
/// table's first entry, which has no function of its own).
struct PltEntry {
  uint64_t start = 0;
  uint64_t size = 0;
  uint64_t got_slot = 0;
  std::string function;  // The symbol the slot is for; empty if unknown.
};

/// Memory that reading modules' files may still take, and what was left
/// out for want of it: a dump near the process's memory limit reads no more
/// than it has room for.
struct ImageAllowance {
  uint64_t remaining = UINT64_MAX;
  /// Modules read without their debug information (file and line), and
  /// modules not read at all (no names either), for want of memory.
  int debug_left_out = 0;
  int modules_left_out = 0;

  uint64_t Cap(uint64_t most) const { return remaining < most ? remaining : most; }
  void Take(uint64_t bytes) { remaining = bytes < remaining ? remaining - bytes : 0; }
};

/// One module and, opened on first use, its ELF file (or, where the file is
/// gone or is another file now, what was loaded of it, read from memory:
/// see ReadLoadedImage) and separate debug file (found by build id, or by
/// .gnu_debuglink with its CRC checked),
/// each read into an ElfImage, never mapped from the file: a second mapping
/// of a module's file would make other tools misread the module, and the
/// image is given back whole. Everything is released with the module but
/// what `kept` keeps: an address that an earlier session answered for the
/// same build and layout is answered from there, and a module asked only
/// about such addresses is never opened.
class Module {
 public:
  /// `allowance`, if given, bounds what opening the module reads; `kept`, if
  /// given, is where answers are kept across sessions; `files_read`, if
  /// given, counts each file (or loaded image) read. All outlive the module.
  /// `pid`: the process whose module it is, 0 for this one.
  Module(ModuleRange range, bool main_executable, ImageAllowance* allowance = nullptr,
         KeptSymbols* kept = nullptr, int64_t* files_read = nullptr, pid_t pid = 0);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const ModuleRange& range() const { return range_; }
  /// The file's base name, or the range's name for memory without a file.
  const std::string& display_name() const { return display_name_; }
  bool main_executable() const { return main_executable_; }
  /// Code whose bytes cannot change while the module is mapped: a file's or
  /// the vDSO's, not anonymous memory.
  bool stable_code() const { return range_.kind != ModuleRange::Kind::kAnonymous; }

  /// What `module+offset` counts from: an ELF file's load bias (the address
  /// its file addresses are moved by), otherwise the start of the range.
  uint64_t base();
  /// Debug information (the file's own, or its separate debug file's, whose
  /// debug sections are read on first use): its line tables and
  /// .debug_frame, and its units too where they cannot be read a unit at a
  /// time (see DebugUnits); null without.
  Dwarf* dwarf();
  /// The compilation unit holding file address `address` (the module's
  /// base taken off), read with the units ReadUnitsFor read, or on its own.
  bool UnitAt(uint64_t address, Dwarf_Die* unit);
  /// Reads, at once, the units that hold the file addresses `addresses`
  /// and are not read yet: each reading passes through the whole file.
  void ReadUnitsFor(absl::Span<const uint64_t> addresses);
  /// The line table of compilation unit `unit` (from UnitAt), decoded once;
  /// null if it has none.
  const LineTable* LinesOf(Dwarf_Die* unit);
  /// The call-frame information at `address` (.eh_frame first, then
  /// .debug_frame), looked up once per address.
  const FrameRules& RulesAt(uint64_t address);
  /// The function or label covering `address`: a sized symbol that holds it
  /// (a function before an IFUNC symbol of the same value, a global one
  /// before a weak or local alias, the innermost), else the closest label
  /// below it in the same section: a sized symbol is never passed over for
  /// a label of no size.
  std::optional<ModuleSymbol> SymbolAt(uint64_t address);
  std::optional<PltEntry> PltEntryAt(uint64_t address);
  /// The mangled name of the guard variable ("_ZGV...": a function-local
  /// static's) whose object holds `address`; nullopt if none does.
  std::optional<std::string> GuardVariableAt(uint64_t address);
  /// The code that `address` belongs to, as runtime [start, end): the
  /// .eh_frame entry covering it (the part of a function between entries:
  /// a function's cold part has an entry of its own), else its sized
  /// symbol.
  struct CodeRange {
    uint64_t start = 0;
    uint64_t end = 0;
  };
  std::optional<CodeRange> CodeRangeAt(uint64_t address);

  /// What sessions keep of this module; null where nothing can be kept (no
  /// build id, memory without a file, the budget spent).
  KeptModule* Kept();
  /// The size of the file its debug sections come from, once it is opened
  /// (0 without): what naming its addresses may read.
  uint64_t debug_file_bytes() const { return debug_file_bytes_; }
  /// Whether its files were read (it was asked what no kept answer said).
  bool opened() const { return opened_; }
  /// Whether nothing of it was left out for want of memory: only then are
  /// its answers kept.
  bool complete() const { return !left_out_; }

 private:
  struct Section {
    uint64_t start = 0;  // File address.
    uint64_t size = 0;
    uint64_t entry_size = 0;
    Elf_Data* data = nullptr;
    size_t index = 0;
  };
  struct Symbol {
    uint64_t start = 0;  // File address.
    uint64_t size = 0;
    const char* name = nullptr;
    uint32_t section = 0;
    uint32_t order = 0;     // Its place in the table.
    int binding_rank = 0;   // Global 3, weak 2, local 1.
    bool indirect = false;  // STT_GNU_IFUNC.
  };
  // Of two sized symbols that hold an address, whether `symbol` names it
  // rather than `than`: a function before an IFUNC of the same value, a
  // global before a weak or local alias, the innermost.
  static bool Better(const Symbol& symbol, const Symbol& than);

  void Open();
  void CountRead() const {
    if (files_read_ != nullptr) ++*files_read_;
  }
  std::optional<ModuleSymbol> FindSymbol(uint64_t address);
  std::optional<PltEntry> FindPltEntry(uint64_t address);
  std::optional<CodeRange> FindCodeRange(uint64_t address);
  // The module's file, if it is still the one mapped (the same device and
  // inode; its build id is compared once it is read); -1 otherwise.
  int OpenMappedFile() const;
  // Whether `file` has the build id of what was loaded (or either has none).
  bool IsLoadedBuild(Elf* file) const;
  absl::StatusOr<std::unique_ptr<ElfImage>> ReadFromMemory(uint64_t max_bytes) const;
  bool ReadElf();
  void ReadPltRelocations(Elf_Scn* scn, const GElf_Shdr& shdr);
  void ReadEntryTable(Elf_Scn* scn, const GElf_Shdr& shdr);
  void ReadLineSections(Elf* elf);
  void OpenDebugFile(absl::Span<const uint8_t> build_id, const char* debuglink, uint32_t crc);
  void ReadDebugSections();
  // The debug file, opened again, if it is still the one found; -1 otherwise.
  int OpenDebugFileAgain() const;
  // Reads the sections `wanted` of the open debug file into `image`, for
  // libdw (`dwarf`), within the allowance.
  bool ReadDebugImage(int fd, ElfImage::Filter wanted, std::unique_ptr<ElfImage>* image,
                      Dwarf** dwarf);
  // Reads the units at `units` (ascending offsets) as one image.
  void ReadUnits(absl::Span<const uint64_t> units);
  // The units' debug information read whole, where it cannot be read by units.
  Dwarf* WholeDwarf();
  void ReadSymbols(Elf* elf);
  const Section* SectionAt(uint64_t file_address) const;

  ModuleRange range_;
  bool main_executable_;
  ImageAllowance* allowance_;
  pid_t pid_;
  KeptSymbols* kept_;
  int64_t* files_read_;
  KeptModule* kept_module_ = nullptr;
  bool kept_looked_up_ = false;
  std::string display_name_;
  bool opened_ = false;
  bool left_out_ = false;
  uint64_t bias_ = 0;
  std::unique_ptr<ElfImage> image_;
  std::unique_ptr<ElfImage> debug_image_;  // The debug file's symbols and notes.
  std::unique_ptr<ElfImage> debug_sections_image_;
  // Where the debug information is read a unit at a time: the file's index
  // of units, and the images of units read, each with its Dwarf.
  std::unique_ptr<DebugUnits> units_;
  struct UnitImage {
    std::unique_ptr<ElfImage> image;
    Dwarf* dwarf = nullptr;  // Owned.
  };
  std::vector<UnitImage> unit_images_;
  std::unordered_map<uint64_t, size_t> unit_image_of_;  // Unit offset to its image.
  // Where reading by units failed: the debug sections read whole.
  std::unique_ptr<ElfImage> whole_image_;
  Dwarf* whole_dwarf_ = nullptr;  // Owned; dwarf_ where that was read whole.
  bool whole_tried_ = false;
  // The debug file found, to read its debug sections from when needed.
  std::string debug_file_path_;
  dev_t debug_file_device_ = 0;
  ino_t debug_file_inode_ = 0;
  uint64_t debug_file_bytes_ = 0;
  bool debug_sections_tried_ = false;
  // The module's own file, when its image was read from there.
  dev_t own_file_device_ = 0;
  ino_t own_file_inode_ = 0;
  uint64_t own_file_bytes_ = 0;
  Elf* elf_ = nullptr;  // The module's own, from image_ (or the vDSO in place).
  Dwarf* dwarf_ = nullptr;
  Dwarf_CFI* eh_frame_ = nullptr;     // Owned.
  Dwarf_CFI* debug_frame_ = nullptr;  // Owned by dwarf_.
  std::vector<Section> executable_sections_;
  // .eh_frame_hdr's table of entry starts, as the linker writes it.
  const uint8_t* entry_table_ = nullptr;
  size_t entry_count_ = 0;
  uint64_t entry_table_base_ = 0;  // File address the table counts from.
  uint64_t code_end_ = 0;          // File address where the last entry's code ends at most.

  std::vector<Section> plt_sections_;
  std::unordered_map<uint64_t, std::string> plt_functions_;  // GOT slot (file address) to name.
  std::vector<Symbol, MappedAllocator<Symbol>> symbols_;     // By start, then order.
  std::vector<Symbol, MappedAllocator<Symbol>> guard_variables_;  // By start.
  std::unordered_map<uint64_t, FrameRules> rules_;
  LineTable::Sections line_sections_;
  // By the unit's offset in .debug_line; null for one that cannot be decoded.
  std::unordered_map<uint64_t, std::unique_ptr<LineTable>> line_tables_;
};

/// This process's modules as /proc/self/maps drew them when it was last read
/// (or, given a pid, that process's, from /proc/PID/maps).
/// A module that is gone or changed when the maps are read again is kept
/// (unused) until DropRetired, so that no pointer to it dangles meanwhile.
class ModuleMap {
 public:
  /// `main_executable`: the executable's path, as /proc/self/exe gives it.
  /// `kept`, if given, outlives the map (see Module). `pid` 0: this process.
  explicit ModuleMap(std::string main_executable, KeptSymbols* kept = nullptr, pid_t pid = 0);
  /// A map of this process (or of `pid`), read now.
  static absl::StatusOr<std::unique_ptr<ModuleMap>> Read(KeptSymbols* kept = nullptr,
                                                         pid_t pid = 0);

  /// Reads /proc/self/maps again. Returns whether any module changed.
  absl::StatusOr<bool> Reread();
  /// Takes the modules of a maps text, keeping those mapped exactly as
  /// before with what was read of them. Returns whether any module changed.
  bool Update(absl::string_view maps);
  /// Reads the maps again if AllowOneReread was called since the last time:
  /// for an address that should be in a module and is in none (code mapped
  /// since, as a JIT maps it). Returns whether any module changed.
  bool RereadOnce();
  void AllowOneReread() { reread_allowed_ = true; }
  /// Frees the modules that rereading left behind.
  void DropRetired() { retired_.clear(); }
  /// Lets go of all that `module` read of its files: a module of the same
  /// range, not yet opened, takes its place, and `module` is freed (no
  /// pointer to it may be used after). What is kept of it stays kept.
  void CloseFiles(Module* module);
  /// Changes each time a reread changes a module.
  uint64_t generation() const { return generation_; }

  /// The module whose range holds `address`; null if none does.
  Module* Find(uint64_t address);
  /// Whether `address` is in an executable line of a module.
  bool Executable(uint64_t address);
  /// The writable mapping (one line of the maps, a stack among them) that
  /// holds `address`, as [start, end).
  struct Mapping {
    uint64_t start = 0;
    uint64_t end = 0;
  };
  std::optional<Mapping> WritableMappingAt(uint64_t address) const;
  size_t size() const { return modules_.size(); }

  /// What modules opened from now on may read; unbounded until set.
  ImageAllowance& allowance() { return allowance_; }
  /// Files (and loaded images) its modules read so far.
  int64_t files_read() const { return files_read_; }

 private:
  std::string main_executable_;
  pid_t pid_;
  KeptSymbols* kept_;
  int64_t files_read_ = 0;
  ImageAllowance allowance_;
  std::vector<std::unique_ptr<Module>> modules_;  // By ascending start.
  std::vector<std::unique_ptr<Module>> retired_;
  std::vector<Mapping> writable_;  // By ascending start.
  bool reread_allowed_ = false;
  uint64_t generation_ = 0;
};

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_MODULE_MAP_H_
