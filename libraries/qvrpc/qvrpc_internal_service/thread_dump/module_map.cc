/*
 * Turns a process's memory map into modules and answers questions about code addresses in them:
 * the module, function, PLT stub, compilation unit and unwind rules that belong to each. ModuleMap
 * parses the maps text, keeps modules sorted by start and reuses the Module objects whose ranges
 * did not change. A Module opens its ELF image on the first question that needs it and reads debug
 * sections later still, unit by unit where it can. Answers that can outlast the module go to a
 * KeptModule, keyed by offset from the module's start, unless memory ran short. The modules of a
 * map draw on one shared ImageAllowance.
 */
#include "qvrpc/qvrpc_internal_service/thread_dump/module_map.h"

#include <dwarf.h>
#include <elf.h>
#include <elfutils/libdwelf.h>
#include <fcntl.h>
#include <gelf.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/debug_file.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/loaded_image.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/own_memory.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_list.h"

namespace qvrpc {
namespace {

// The maps of a process of thousands of threads are hundreds of KiB: they
// are read into memory of their own, not the host's heap (see MappedVector).
std::optional<MappedVector<char>> ReadMaps(const char* path) {
  // Returns the whole text, or nullopt with errno set for the caller's message.
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  MappedVector<char> text;
  text.reserve(size_t{64} << 10);
  for (;;) {
    // Keeps at least 4096 bytes free before each read. Doubling means few new mappings: 64 KiB,
    // 128 KiB, 256 KiB and so on.
    if (text.capacity() - text.size() < 4096) text.reserve(text.capacity() * 2);
    const size_t used = text.size();
    // The vector is first grown over its whole capacity so that read has valid elements to write
    // to, then cut back to what arrived. A failed read or the end of the file adds nothing.
    text.resize(text.capacity());
    const ssize_t got = read(fd, text.data() + used, text.size() - used);
    text.resize(used + (got > 0 ? static_cast<size_t>(got) : 0));
    if (got > 0) continue;
    if (got < 0 && errno == EINTR) continue;
    // Saved because close may overwrite errno, which Reread turns into its error message.
    const int error = errno;
    close(fd);
    if (got < 0) {
      errno = error;
      return std::nullopt;
    }
    return text;
  }
}

// What a module's image may take in memory without its debug sections
// (read from its file, or from what was loaded of it): beyond that the
// module gives nothing, rather than weigh on the host.
constexpr uint64_t kMaxImageBytes = 128 << 20;
// Applies to a read of the module's file; the smaller limit above applies to an image rebuilt from
// memory.
constexpr uint64_t kMaxImageBytesWithoutDebug = 256 << 20;
// What its debug sections (its own, or a separate debug file's) may take,
// inflated (libdw takes them all at once): beyond it, names without lines.
constexpr uint64_t kMaxDebugImageBytes = 256 << 20;
// How far below an address a symbol that holds it is looked for.
constexpr int kMaxSymbolsBack = 256;

bool ParseHexField(absl::string_view text, uint64_t* value) {
  return !text.empty() && absl::SimpleHexAtoi(text, value);
}

// The .zdebug_ prefix is the GNU naming for compressed debug sections.
bool IsDebugSection(absl::string_view name) {
  return absl::StartsWith(name, ".debug_") || absl::StartsWith(name, ".zdebug_");
}

// The debug sections that names, lines and inlined functions need; location
// lists, macros and type units are left out.
bool IsUsedDebugSection(absl::string_view name) {
  // ".zdebug_line" and ".debug_line" both come down to "line". The longer prefix has to be tried
  // first, or the "z" would stay in the name.
  absl::ConsumePrefix(&name, ".z") || absl::ConsumePrefix(&name, ".");
  absl::ConsumePrefix(&name, "debug_");
  for (absl::string_view used : {"info", "abbrev", "aranges", "addr", "line", "line_str", "frame",
                                 "str", "str_offsets", "ranges", "rnglists"}) {
    if (name == used) return true;
  }
  return false;
}

// String tables are included because the symbol names and the section names are in them.
bool IsSymbolsOrNotes(const GElf_Shdr& header) {
  return header.sh_type == SHT_SYMTAB || header.sh_type == SHT_DYNSYM ||
         header.sh_type == SHT_STRTAB || header.sh_type == SHT_NOTE;
}

// What is read of a module's own file.
bool ModuleSection(absl::string_view name, const GElf_Shdr& header) {
  return IsSymbolsOrNotes(header) || name == ".eh_frame" || name == ".eh_frame_hdr" ||
         name == ".plt" || name == ".plt.sec" || name == ".plt.got" || name == ".rela.plt" ||
         name == ".gnu_debuglink" || name == ".gnu_debugaltlink" || IsUsedDebugSection(name);
}
bool ModuleSectionWithoutDebug(absl::string_view name, const GElf_Shdr& header) {
  return !IsDebugSection(name) && name != ".gnu_debugaltlink" && ModuleSection(name, header);
}
// What is read of a separate debug file: its symbols and notes when it is
// found, its debug sections when a name needs its lines.
bool DebugFileSymbols(absl::string_view, const GElf_Shdr& header) {
  return IsSymbolsOrNotes(header);
}
bool DebugFileSection(absl::string_view name, const GElf_Shdr& header) {
  return header.sh_type == SHT_NOTE || name == ".gnu_debugaltlink" || IsUsedDebugSection(name);
}
// What is read of it beside units read one at a time: line programs and
// .debug_frame. The strings line programs name come with the first units.
bool DebugFileLinesAndFrames(absl::string_view name, const GElf_Shdr&) {
  return name == ".debug_line" || name == ".debug_frame";
}

// The offset in .debug_line of `unit`'s line program, as its attribute
// holds it: libdw would check it against the unit's own .debug_line, which
// an image of units leaves out (the module reads line tables itself).
bool LineProgramOffset(Dwarf_Die* unit, Dwarf_Word* offset) {
  Dwarf_Attribute attribute;
  if (dwarf_attr(unit, DW_AT_stmt_list, &attribute) == nullptr) return false;
  // DWARF 4 and later write this offset as DW_FORM_sec_offset, earlier versions as plain data. The
  // value is copied bytewise since it need not be aligned.
  switch (dwarf_whatform(&attribute)) {
    case DW_FORM_sec_offset:
    case DW_FORM_data4: {
      uint32_t value;
      memcpy(&value, attribute.valp, sizeof value);
      *offset = value;
      return true;
    }
    case DW_FORM_data8:
      memcpy(offset, attribute.valp, sizeof *offset);
      return true;
    default:
      return dwarf_formudata(&attribute, offset) == 0;
  }
}

// The compilation unit holding file address `address`: through
// .debug_aranges, else (a producer that writes none) by each unit's ranges.
bool FindUnit(Dwarf* dwarf, uint64_t address, Dwarf_Die* unit) {
  if (dwarf_addrdie(dwarf, address, unit) != nullptr) return true;
  Dwarf_Aranges* aranges = nullptr;
  size_t count = 0;
  // Where .debug_aranges has entries, a miss is final. The walk over all units, which is slow on a
  // large file, is left to files without them.
  if (dwarf_getaranges(dwarf, &aranges, &count) == 0 && count > 0) return false;
  Dwarf_Off offset = 0, next = 0;
  size_t header = 0;
  while (dwarf_nextcu(dwarf, offset, &next, &header, nullptr, nullptr, nullptr) == 0) {
    // The unit's first entry comes right after its header, hence offset + header.
    if (dwarf_offdie(dwarf, offset + header, unit) != nullptr && dwarf_haspc(unit, address) == 1) {
      return true;
    }
    offset = next;
  }
  return false;
}

// Whether the image (read with some sections left out) names a section
// of debug information.
bool HasDebugInfoSection(Elf* elf) {
  size_t shstrndx = 0;
  if (elf_getshdrstrndx(elf, &shstrndx) != 0) return false;
  Elf_Scn* scn = nullptr;
  while ((scn = elf_nextscn(elf, scn)) != nullptr) {
    GElf_Shdr shdr;
    const char* name =
        gelf_getshdr(scn, &shdr) != nullptr ? elf_strptr(elf, shstrndx, shdr.sh_name) : nullptr;
    if (name != nullptr &&
        (strcmp(name, ".debug_info") == 0 || strcmp(name, ".zdebug_info") == 0)) {
      return true;
    }
  }
  return false;
}

// Tries again when a signal interrupts the open. The descriptor is closed on exec, so a program
// the host starts does not inherit it.
int OpenReadOnly(const char* path) {
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

std::optional<MapsLine> ParseMapsLine(absl::string_view line) {
  // "start-end perms offset major:minor inode   name", the name optional and
  // free to hold spaces.
  MapsLine parsed;
  // For "7f10a000-7f10c000 r-xp 00002000 08:01 131 /opt/a b.so" the loop takes the first five
  // fields and leaves the rest, spaces and all, as the name. The result has start 0x7f10a000,
  // offset 0x2000 and inode 131.
  absl::string_view rest = line;
  absl::string_view fields[5];
  for (absl::string_view& field : fields) {
    rest = absl::StripLeadingAsciiWhitespace(rest);
    size_t space = rest.find(' ');
    field = rest.substr(0, space);
    rest = space == absl::string_view::npos ? absl::string_view() : rest.substr(space);
  }
  std::vector<absl::string_view> range = absl::StrSplit(fields[0], '-');
  // A line that lacks a field or holds a malformed number gives nullopt as a whole, so callers
  // never see one half filled.
  if (range.size() != 2 || !ParseHexField(range[0], &parsed.start) ||
      !ParseHexField(range[1], &parsed.end) || parsed.end < parsed.start || fields[1].size() != 4 ||
      !ParseHexField(fields[2], &parsed.offset) || fields[3].empty() ||
      !absl::SimpleAtoi(fields[4], &parsed.inode)) {
    return std::nullopt;
  }
  // Permissions read like "rwxp": index 1 is write, index 2 is execute.
  parsed.executable = fields[1][2] == 'x';
  parsed.writable = fields[1][1] == 'w';
  parsed.device = std::string(fields[3]);
  parsed.name =
      std::string(absl::StripTrailingAsciiWhitespace(absl::StripLeadingAsciiWhitespace(rest)));
  return parsed;
}

// A module's range also takes in its read-only and data pages, so the address is tested against
// each mapped line.
bool ModuleRange::Executable(uint64_t address) const {
  for (const MapsLine& line : lines) {
    if (line.executable && address >= line.start && address < line.end) return true;
  }
  return false;
}

// Joins the lines of one mapped file into one module and gives each executable mapping without a
// file a module of its own. The result keeps the order of the text, and ModuleMap's binary
// searches rely on that order being by address.
std::vector<ModuleRange> ModuleRangesFromMaps(absl::string_view maps) {
  std::vector<ModuleRange> modules;
  bool last_was_file = false;
  for (absl::string_view text : absl::StrSplit(maps, '\n', absl::SkipEmpty())) {
    std::optional<MapsLine> line = ParseMapsLine(text);
    if (!line) {
      last_was_file = false;
      continue;
    }
    const bool is_file = !line->name.empty() && line->name[0] == '/' && line->inode != 0;
    if (is_file) {
      ModuleRange* last = modules.empty() ? nullptr : &modules.back();
      // Lines join only if they touch and agree on device, inode and name. A file mapped r-- at
      // 1000-2000 and r-x at 2000-5000 becomes one module 1000-5000 with two lines; a gap or
      // another mapping between them starts a new module.
      if (last_was_file && last->kind == ModuleRange::Kind::kFile &&
          last->lines.back().device == line->device && last->lines.back().inode == line->inode &&
          last->name == line->name && last->end == line->start) {
        last->end = line->end;
        last->lines.push_back(std::move(*line));
      } else {
        ModuleRange module;
        module.name = line->name;
        module.start = line->start;
        module.end = line->end;
        module.lines.push_back(std::move(*line));
        modules.push_back(std::move(module));
      }
      last_was_file = true;
      continue;
    }
    last_was_file = false;
    // Stacks, heaps and other memory that cannot be executed hold no code and make no module.
    if (!line->executable) continue;
    ModuleRange module;
    module.start = line->start;
    module.end = line->end;
    if (line->name == "[vdso]") {
      module.kind = ModuleRange::Kind::kVdso;
      module.name = line->name;
    } else {
      module.kind = ModuleRange::Kind::kAnonymous;
      module.name = line->name.empty() ? "[anonymous executable memory]" : line->name;
    }
    module.lines.push_back(std::move(*line));
    modules.push_back(std::move(module));
  }
  // A file mapped without execute permission (a data file, a debug file)
  // holds no code.
  modules.erase(std::remove_if(modules.begin(), modules.end(),
                               [](const ModuleRange& module) {
                                 return std::none_of(
                                     module.lines.begin(), module.lines.end(),
                                     [](const MapsLine& line) { return line.executable; });
                               }),
                modules.end());
  return modules;
}

// Opens nothing, so a map of many modules costs little until one is asked about. The allowance and
// kept may be null: limits then apply to each image alone, and answers stay within this module.
// The pointers are not owned and must outlive it.
Module::Module(ModuleRange range, bool main_executable, ImageAllowance* allowance,
               KeptSymbols* kept, int64_t* files_read, pid_t pid)
    : range_(std::move(range)),
      main_executable_(main_executable),
      allowance_(allowance),
      pid_(pid),
      kept_(kept),
      files_read_(files_read) {
  if (range_.kind == ModuleRange::Kind::kFile) {
    size_t slash = range_.name.rfind('/');
    // "/usr/lib/libc.so.6" is shown as "libc.so.6".
    display_name_ = slash == std::string::npos ? range_.name : range_.name.substr(slash + 1);
  } else {
    display_name_ = range_.name;
  }
}

// The libdw handles are ended in the body, before the members that own the images they read are
// destroyed. debug_frame_ is not ended here because CFI from dwarf_getcfi belongs to its Dwarf.
Module::~Module() {
  if (eh_frame_ != nullptr) dwarf_cfi_end(eh_frame_);
  for (UnitImage& image : unit_images_) dwarf_end(image.dwarf);
  // Both pointers name one handle when ReadDebugSections had to read everything at once, and
  // ending it twice would free it twice.
  if (whole_dwarf_ != nullptr && whole_dwarf_ != dwarf_) dwarf_end(whole_dwarf_);
  if (dwarf_ != nullptr) dwarf_end(dwarf_);
  // A vDSO's descriptor is over memory the kernel owns; a file's goes with its image.
  if (image_ == nullptr && elf_ != nullptr) elf_end(elf_);
}

// A kept offset answers without opening the module. The difference may wrap below zero, as with
// bias 0 for an executable mapped at 0x400000; adding range_.start wraps it back. Where there is
// no usable ELF image the start of the range stands in for the bias.
uint64_t Module::base() {
  KeptModule* kept = Kept();
  if (!opened_ && kept != nullptr && kept->base_offset) return range_.start + *kept->base_offset;
  Open();
  const uint64_t base = elf_ != nullptr ? bias_ : range_.start;
  // An answer given while the image was left out for memory is not kept, since a later attempt may
  // do better.
  if (kept != nullptr && !left_out_) kept->base_offset = base - range_.start;
  return base;
}

// Finds this module's store of answers that outlast it, or null. The lookup runs once, and a null
// result is remembered as well, so the notes are not read again for each address.
KeptModule* Module::Kept() {
  if (kept_looked_up_) return kept_module_;
  kept_looked_up_ = true;
  // Anonymous code can change under the same address; a file's or the
  // vDSO's is known by its build id, read where it is mapped.
  if (kept_ == nullptr || !stable_code()) return nullptr;
  for (const MapsLine& line : range_.lines) {
    // The ELF header is at file offset 0, so the line that maps that offset is where the headers
    // can be read.
    if (line.offset != 0) continue;
    OwnMemory memory;
    std::optional<std::string> build_id = LoadedBuildId(memory, line.start);
    if (!build_id || build_id->empty()) return nullptr;
    // Copies of one library share a build id, not their debug files.
    kept_module_ = kept_->For(range_, absl::StrCat(range_.name, "\n", *build_id));
    return kept_module_;
  }
  return nullptr;
}

// The first call may open the debug file. Null if there is none or libdw cannot use what was read;
// the attempt is not repeated.
Dwarf* Module::dwarf() {
  Open();
  if (dwarf_ == nullptr && !debug_file_path_.empty() && !debug_sections_tried_) {
    ReadDebugSections();
  }
  return dwarf_;
}

// Gives a descriptor the caller must close, or -1. The file must still have the device and inode
// it was found with, so that sections read now fit the symbols read earlier from the same path.
int Module::OpenDebugFileAgain() const {
  if (debug_file_path_.empty()) return -1;
  const int fd = OpenReadOnly(debug_file_path_.c_str());
  struct stat status;
  if (fd >= 0 && (fstat(fd, &status) != 0 || status.st_dev != debug_file_device_ ||
                  status.st_ino != debug_file_inode_)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads the wanted sections and opens them with libdw. The image is handed over on success only,
// and the caller then owns both it and the Dwarf, which must be ended before the image goes.
bool Module::ReadDebugImage(int fd, ElfImage::Filter wanted, std::unique_ptr<ElfImage>* image,
                            Dwarf** dwarf) {
  ImageAllowance unbounded;
  ImageAllowance& allowance = allowance_ != nullptr ? *allowance_ : unbounded;
  absl::StatusOr<std::unique_ptr<ElfImage>> read =
      ElfImage::Read(fd, wanted, allowance.Cap(kMaxDebugImageBytes));
  if (!read.ok()) {
    // Counted as left out only when the shared allowance had less left than the fixed limit. A
    // file too big for the fixed limit would fail in any session, so its answers may be kept.
    if (absl::IsResourceExhausted(read.status()) && allowance.remaining < kMaxDebugImageBytes) {
      ++allowance.debug_left_out;
      left_out_ = true;
    }
    return false;
  }
  // An image of line tables alone is no DWARF to libdw; its lines are read all the same.
  *dwarf = dwarf_begin_elf((*read)->elf(), DWARF_C_READ, nullptr);
  if (*dwarf == nullptr && wanted != DebugFileLinesAndFrames) return false;
  allowance.Take((*read)->size());
  *image = *std::move(read);
  return true;
}

// If the file can be split into units, only line programs and .debug_frame are read now, and units
// follow on demand. Otherwise the debug sections are read in one go, and that one Dwarf serves as
// both dwarf_ and whole_dwarf_.
void Module::ReadDebugSections() {
  debug_sections_tried_ = true;
  const int fd = OpenDebugFileAgain();
  if (fd < 0) return;
  CountRead();
  absl::StatusOr<std::unique_ptr<DebugUnits>> units = DebugUnits::Open(fd);
  if (units.ok()) {
    units_ = *std::move(units);
    ReadDebugImage(fd, DebugFileLinesAndFrames, &debug_sections_image_, &dwarf_);
  } else {
    ReadDebugImage(fd, DebugFileSection, &debug_sections_image_, &dwarf_);
    whole_tried_ = true;
    whole_dwarf_ = dwarf_;
  }
  close(fd);
  if (dwarf_ != nullptr) debug_frame_ = dwarf_getcfi(dwarf_);
  // Done even when dwarf_ is null, since line tables are decoded without libdw.
  if (debug_sections_image_ != nullptr) ReadLineSections(debug_sections_image_->elf());
}

// The last resort when units cannot be read singly. It is tried once, and a failure leaves it null
// for good.
Dwarf* Module::WholeDwarf() {
  if (!whole_tried_) {
    whole_tried_ = true;
    const int fd = OpenDebugFileAgain();
    if (fd >= 0) {
      CountRead();
      // Its strings are those the line programs name, where no units came first.
      if (ReadDebugImage(fd, DebugFileSection, &whole_image_, &whole_dwarf_) &&
          unit_images_.empty()) {
        ReadLineSections(whole_image_->elf());
      }
      close(fd);
    }
  }
  return whole_dwarf_;
}

// Reads the given units in one pass into one image of their own. units_ must be set on entry and
// may be null on return, so callers have to test it again.
void Module::ReadUnits(absl::Span<const uint64_t> units) {
  if (units.empty()) return;
  const int fd = OpenDebugFileAgain();
  if (fd < 0) return;
  CountRead();
  ImageAllowance unbounded;
  ImageAllowance& allowance = allowance_ != nullptr ? *allowance_ : unbounded;
  absl::StatusOr<std::unique_ptr<ElfImage>> image =
      units_->ReadUnits(fd, units, allowance.Cap(kMaxDebugImageBytes));
  close(fd);
  Dwarf* dwarf =
      image.ok() ? dwarf_begin_elf((*image)->elf(), DWARF_C_READ, nullptr) : nullptr;
  // Both kinds of failure drop units_. Running out of memory also marks the whole file as tried,
  // so UnitAt does not go on to read something larger still.
  if (dwarf == nullptr) {
    if (absl::IsResourceExhausted(image.status())) {
      if (allowance.remaining < kMaxDebugImageBytes) {
        ++allowance.debug_left_out;
        left_out_ = true;
      }
      // No more passes through the file this session, for any address.
      units_.reset();
      whole_tried_ = true;
      return;
    }
    // Units that point into others, or malformed: the rest are read whole.
    units_.reset();
    return;
  }
  allowance.Take((*image)->size());
  // The line sections come from the first batch, so this test has to run before the image is added
  // to the list. The views stay valid when the image pointer moves, because the image itself does
  // not.
  if (unit_images_.empty()) ReadLineSections((*image)->elf());
  // The size before the push is the index the new image will have: the second batch maps its units
  // to 1.
  for (uint64_t unit : units) unit_image_of_[unit] = unit_images_.size();
  unit_images_.push_back({*std::move(image), dwarf});
}

// Gathers the units of many addresses first, so that one pass through the file serves them
// together instead of one pass for each address.
void Module::ReadUnitsFor(absl::Span<const uint64_t> addresses) {
  // Called for its effect: it opens the module and its debug file, which sets units_.
  dwarf();
  if (units_ == nullptr) return;
  std::vector<uint64_t> missing;
  for (uint64_t address : addresses) {
    const std::optional<uint64_t> unit = units_->UnitAt(address);
    if (unit && unit_image_of_.count(*unit) == 0) missing.push_back(*unit);
  }
  // Addresses in one unit repeat its offset. Sorting brings the repeats together for unique to
  // drop.
  std::sort(missing.begin(), missing.end());
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  ReadUnits(missing);
}

// Looks in the unit images first, reading the missing unit if need be, and turns to the whole file
// once units_ has been given up.
bool Module::UnitAt(uint64_t address, Dwarf_Die* unit) {
  dwarf();
  if (units_ != nullptr) {
    const std::optional<uint64_t> offset = units_->UnitAt(address);
    if (!offset) return false;
    // ReadUnits may reset units_; offset is a copy and stays usable after that.
    if (unit_image_of_.count(*offset) == 0) ReadUnits(absl::MakeConstSpan(&*offset, 1));
    if (auto it = unit_image_of_.find(*offset); it != unit_image_of_.end()) {
      return dwarf_addrdie(unit_images_[it->second].dwarf, address, unit) != nullptr;
    }
    // Left out for want of memory; otherwise read whole from now on.
    if (units_ != nullptr) return false;
  }
  Dwarf* whole = WholeDwarf();
  return whole != nullptr && FindUnit(whole, address, unit);
}

// Makes one attempt in the module's life, and opened_ is set before any work so that a failure is
// not retried. On failure elf_ stays null, which the lookups take as having no answer.
void Module::Open() {
  if (opened_) return;
  opened_ = true;
  // libelf refuses other calls until this one has been made.
  elf_version(EV_CURRENT);
  // With pid_ 0 the module belongs to this process, so its vDSO can be read where it is. That
  // leaves image_ null, which tells the destructor to end elf_ itself.
  if (range_.kind == ModuleRange::Kind::kVdso && pid_ == 0) {
    // Mapped for the life of the process; read in place.
    elf_ = elf_memory(reinterpret_cast<char*>(range_.start), range_.end - range_.start);
  } else if (range_.kind == ModuleRange::Kind::kVdso) {
    // Another process's vDSO is not at a readable address here, so its bytes are copied into an
    // image first.
    OwnMemory memory(pid_);
    absl::StatusOr<std::unique_ptr<ElfImage>> image =
        ElfImage::Build(range_.end - range_.start, [&](uint8_t* bytes) {
          return memory.ReadUncached(range_.start, bytes, range_.end - range_.start);
        });
    if (!image.ok()) return;
    image_ = *std::move(image);
    elf_ = image_->elf();
  } else if (range_.kind == ModuleRange::Kind::kFile) {
    // A file replaced or removed since it was mapped is not the module's
    // any more: what the loader mapped of it is.
    ImageAllowance unbounded;
    ImageAllowance& allowance = allowance_ != nullptr ? *allowance_ : unbounded;
    // Its own debug sections, if it has them, are read when a name needs
    // them, as a separate debug file's are.
    const int fd = absl::EndsWith(range_.name, " (deleted)") ? -1 : OpenMappedFile();
    absl::StatusOr<std::unique_ptr<ElfImage>> image = absl::NotFoundError("");
    struct stat status;
    if (fd >= 0) {
      CountRead();
      image = fstat(fd, &status) == 0 ? ElfImage::Read(fd, ModuleSectionWithoutDebug,
                                                       allowance.Cap(kMaxImageBytesWithoutDebug))
                                      : absl::InternalError(strerror(errno));
      close(fd);
    }
    // Device and inode alone do not settle it: a file rewritten in place keeps both, but its build
    // id then differs from the loaded one.
    const bool from_file = fd >= 0 && image.ok() && IsLoadedBuild((*image)->elf());
    // Memory is used when there is no matching file or the file holds another build. If the
    // matching file was opened but could not be read, the module is given up instead.
    if (!from_file && (fd < 0 || image.ok())) {
      CountRead();
      image = ReadFromMemory(allowance.Cap(kMaxImageBytes));
    }
    const bool for_want_of_memory = allowance.remaining < kMaxImageBytesWithoutDebug;
    if (!image.ok()) {
      if (absl::IsResourceExhausted(image.status()) && for_want_of_memory) {
        ++allowance.modules_left_out;
        left_out_ = true;
      }
      return;
    }
    // Recorded only for an image that came from the file. ReadElf takes a nonzero inode to mean
    // that debug sections can be fetched from there later.
    if (from_file) {
      own_file_device_ = status.st_dev;
      own_file_inode_ = status.st_ino;
      own_file_bytes_ = static_cast<uint64_t>(status.st_size);
    }
    allowance.Take((*image)->size());
    image_ = *std::move(image);
    elf_ = image_->elf();
  }
  // ReadElf fails only before it has stored pointers into the image, so the image can be dropped
  // without clearing anything else.
  if (elf_ != nullptr && !ReadElf()) {
    if (image_ == nullptr) elf_end(elf_);
    elf_ = nullptr;
    image_.reset();
  }
}

// Returns a descriptor only if the path still leads to the file that was mapped, judged by inode
// and device; otherwise -1. The caller closes it.
int Module::OpenMappedFile() const {
  // Another process's paths are those of its own mount namespace.
  const std::string path =
      pid_ != 0 ? absl::StrCat("/proc/", pid_, "/root", range_.name) : range_.name;
  const int fd = OpenReadOnly(path.c_str());
  struct stat status;
  unsigned int major_number = 0, minor_number = 0;
  // One line is enough, since the lines of a module agree on device and inode. The maps text
  // writes the device as two hex numbers, such as "08:01".
  const MapsLine& line = range_.lines.front();
  if (fd >= 0 && (fstat(fd, &status) != 0 ||
                  sscanf(line.device.c_str(), "%x:%x", &major_number, &minor_number) != 2 ||
                  status.st_ino != line.inode || major(status.st_dev) != major_number ||
                  minor(status.st_dev) != minor_number)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Compares the build id in the file with the one in the mapped notes. Without a loaded id, or
// without a line that maps the first page, the file gets the benefit of the doubt.
bool Module::IsLoadedBuild(Elf* file) const {
  for (const MapsLine& line : range_.lines) {
    if (line.offset != 0) continue;
    OwnMemory memory(pid_);
    std::optional<std::string> loaded = LoadedBuildId(memory, line.start);
    if (!loaded) return true;  // Nothing to tell them apart by.
    const void* id = nullptr;
    const ssize_t size = dwelf_elf_gnu_build_id(file, &id);
    // A file that has no id while the loaded module has one compares unequal here, because the
    // size returned is then not positive.
    return size == static_cast<ssize_t>(loaded->size()) &&
           memcmp(id, loaded->data(), loaded->size()) == 0;
  }
  return true;
}

absl::StatusOr<std::unique_ptr<ElfImage>> Module::ReadFromMemory(uint64_t max_bytes) const {
  for (const MapsLine& line : range_.lines) {
    if (line.offset != 0) continue;
    OwnMemory memory(pid_);
    return ReadLoadedImage(memory, line.start, range_.start, range_.end, max_bytes);
  }
  return absl::NotFoundError("the module's first page is not mapped");
}

// Works out the bias, collects the executable sections, PLT data and the unwind entry table, then
// looks for debug information and reads symbols. The bias comes first, because without it no
// runtime address can be related to the file; that makes it a failure, while missing sections are
// not.
bool Module::ReadElf() {
  GElf_Ehdr ehdr;
  size_t phnum = 0;
  if (elf_kind(elf_) != ELF_K_ELF || gelf_getehdr(elf_, &ehdr) == nullptr ||
      ehdr.e_machine != EM_X86_64 || elf_getphdrnum(elf_, &phnum) != 0) {
    return false;
  }
  // The load bias from an executable line and the segment mapped there.
  bool biased = false;
  for (const MapsLine& line : range_.lines) {
    for (size_t i = 0; i < phnum && !biased && line.executable; ++i) {
      GElf_Phdr phdr;
      if (gelf_getphdr(elf_, static_cast<int>(i), &phdr) == nullptr || phdr.p_type != PT_LOAD ||
          (phdr.p_flags & PF_X) == 0) {
        continue;
      }
      // Mappings start on page boundaries, so the offset in a maps line is the segment's offset
      // rounded down to 4096.
      const uint64_t segment_start = phdr.p_offset & ~uint64_t{4095};
      if (line.offset >= segment_start && line.offset < phdr.p_offset + phdr.p_filesz) {
        // For a line at 0x7f0000002000 with offset 0x1000, and a segment with p_offset 0x1234 and
        // p_vaddr 0x2234, the bias is 0x7f0000000000.
        bias_ = line.start - line.offset + phdr.p_offset - phdr.p_vaddr;
        biased = true;
      }
    }
    if (biased) break;
  }
  if (!biased) return false;

  size_t shstrndx = 0;
  bool has_debug_info = false;
  Elf_Scn* scn = nullptr;
  if (elf_getshdrstrndx(elf_, &shstrndx) != 0) return true;  // No sections: no names, no CFI.
  while ((scn = elf_nextscn(elf_, scn)) != nullptr) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr) continue;
    const char* name_text = elf_strptr(elf_, shstrndx, shdr.sh_name);
    if (name_text == nullptr) continue;
    const absl::string_view name = name_text;
    Section section{.start = shdr.sh_addr,
                    .size = shdr.sh_size,
                    .entry_size = shdr.sh_entsize,
                    .index = elf_ndxscn(scn)};
    // The section's index is kept so that FindSymbol can tell whether a label and an address share
    // a section.
    if ((shdr.sh_flags & SHF_EXECINSTR) != 0) executable_sections_.push_back(section);
    if (IsDebugSection(name)) {
      // Left out of the image, read later: the file has it if it has a size.
      has_debug_info = has_debug_info ||
                       ((name == ".debug_info" || name == ".zdebug_info") && shdr.sh_size != 0);
    } else if ((name == ".plt" || name == ".plt.sec" || name == ".plt.got") &&
               shdr.sh_type == SHT_PROGBITS) {
      section.data = elf_getdata(scn, nullptr);
      // Some linkers leave the entry size at 0. FindPltEntry divides by it, so the usual stub
      // sizes are filled in.
      if (section.entry_size == 0) section.entry_size = name == ".plt.got" ? 8 : 16;
      if (section.data != nullptr && section.data->d_buf != nullptr) {
        plt_sections_.push_back(section);
      }
    } else if (name == ".rela.plt" && shdr.sh_type == SHT_RELA) {
      ReadPltRelocations(scn, shdr);
    } else if (name == ".eh_frame_hdr" && shdr.sh_type == SHT_PROGBITS) {
      ReadEntryTable(scn, shdr);
    }
    if ((shdr.sh_flags & SHF_EXECINSTR) != 0) {
      // The end of the highest executable section bounds the last entry of the unwind table, which
      // has no successor.
      code_end_ = std::max<uint64_t>(code_end_, shdr.sh_addr + shdr.sh_size);
    }
  }
  eh_frame_ = dwarf_getcfi_elf(elf_);
  // A module whose own file has debug information becomes its own debug file, and no separate one
  // is searched for. Nothing is read for it yet; only the path and identity are noted.
  if (has_debug_info && own_file_inode_ != 0) {
    debug_file_path_ = range_.name;
    debug_file_device_ = own_file_device_;
    debug_file_inode_ = own_file_inode_;
    debug_file_bytes_ = own_file_bytes_;
  } else if (range_.kind == ModuleRange::Kind::kFile) {
    const void* build_id = nullptr;
    const ssize_t build_id_size = dwelf_elf_gnu_build_id(elf_, &build_id);
    GElf_Word crc = 0;
    const char* debuglink = dwelf_elf_gnu_debuglink(elf_, &crc);
    OpenDebugFile(build_id_size > 0 ? absl::MakeConstSpan(static_cast<const uint8_t*>(build_id),
                                                          static_cast<size_t>(build_id_size))
                                    : absl::Span<const uint8_t>(),
                  debuglink, crc);
  }
  // A separate debug file carries the full symbol table where the module
  // kept only the dynamic one.
  if (debug_image_ != nullptr) ReadSymbols(debug_image_->elf());
  // Also covers a debug file that had no usable function symbols.
  if (symbols_.empty()) ReadSymbols(elf_);
  return true;
}

// Points line_sections_ at the data of this image, which must therefore live as long as the views.
// A section the image lacks leaves the earlier view as it was.
void Module::ReadLineSections(Elf* elf) {
  size_t shstrndx = 0;
  if (elf == nullptr || elf_getshdrstrndx(elf, &shstrndx) != 0) return;
  Elf_Scn* scn = nullptr;
  while ((scn = elf_nextscn(elf, scn)) != nullptr) {
    GElf_Shdr shdr;
    // A section without contents has a name and a size but no data to point at, so it is skipped.
    const char* name = gelf_getshdr(scn, &shdr) != nullptr && shdr.sh_type != SHT_NOBITS
                           ? elf_strptr(elf, shstrndx, shdr.sh_name)
                           : nullptr;
    if (name == nullptr) continue;
    absl::string_view* target = strcmp(name, ".debug_line") == 0 ? &line_sections_.line
                                : strcmp(name, ".debug_line_str") == 0
                                    ? &line_sections_.line_strings
                                : strcmp(name, ".debug_str") == 0 ? &line_sections_.strings
                                                                  : nullptr;
    Elf_Data* data = target != nullptr ? elf_getdata(scn, nullptr) : nullptr;
    if (data != nullptr && data->d_buf != nullptr) {
      *target = absl::string_view(static_cast<const char*>(data->d_buf), data->d_size);
    }
  }
}

// Decodes each line program once, keyed by its offset in .debug_line. The returned table belongs
// to the module.
const LineTable* Module::LinesOf(Dwarf_Die* unit) {
  Dwarf_Attribute attribute;
  Dwarf_Word offset = 0;
  if (!LineProgramOffset(unit, &offset)) return nullptr;
  // The entry goes in empty, so a program that fails to decode stays null and is not tried again.
  auto [it, inserted] = line_tables_.try_emplace(offset);
  if (inserted) {
    const char* comp_dir = dwarf_formstring(dwarf_attr(unit, DW_AT_comp_dir, &attribute));
    it->second = LineTable::Decode(line_sections_, offset, comp_dir);
  }
  return it->second.get();
}

// Fills plt_functions_, from the file address of a GOT slot to the name of the function whose
// address goes there. Links lead from the relocations to their symbol table and from that to its
// strings.
void Module::ReadPltRelocations(Elf_Scn* scn, const GElf_Shdr& shdr) {
  Elf_Data* relocations = elf_getdata(scn, nullptr);
  Elf_Scn* dynsym = elf_getscn(elf_, shdr.sh_link);
  GElf_Shdr dynsym_shdr;
  if (relocations == nullptr || dynsym == nullptr ||
      gelf_getshdr(dynsym, &dynsym_shdr) == nullptr) {
    return;
  }
  Elf_Data* symbols = elf_getdata(dynsym, nullptr);
  Elf_Scn* strings = elf_getscn(elf_, dynsym_shdr.sh_link);
  if (symbols == nullptr || strings == nullptr || elf_getdata(strings, nullptr) == nullptr) return;
  const size_t count = shdr.sh_entsize != 0 ? shdr.sh_size / shdr.sh_entsize : 0;
  for (size_t i = 0; i < count; ++i) {
    GElf_Rela rela;
    GElf_Sym sym;
    if (gelf_getrela(relocations, static_cast<int>(i), &rela) == nullptr ||
        gelf_getsym(symbols, static_cast<int>(GELF_R_SYM(rela.r_info)), &sym) == nullptr) {
      continue;
    }
    if (const char* name = elf_strptr(elf_, dynsym_shdr.sh_link, sym.st_name)) {
      // A relocation without a symbol name, as for a local IFUNC, has nothing to show and is left
      // out.
      if (name[0] != '\0') plt_functions_[rela.r_offset] = name;
    }
  }
}

// Tries the candidates in order and takes the first that passes its check and has debug
// information. Only its symbols and notes are read now; its path, device and inode are kept so
// that OpenDebugFileAgain can find the same file later.
void Module::OpenDebugFile(absl::Span<const uint8_t> build_id, const char* debuglink,
                           uint32_t crc) {
  for (const DebugFileCandidate& candidate :
       DebugFileCandidates(range_.name, build_id, debuglink != nullptr ? debuglink : "")) {
    int fd = OpenReadOnly(candidate.path.c_str());
    if (fd < 0) continue;
    CountRead();
    if (candidate.check == DebugFileCandidate::Check::kCrc) {
      // The CRC in .gnu_debuglink covers the whole debug file, so this check reads all of it
      // before any section is parsed.
      std::optional<uint32_t> file_crc = FileDebuglinkCrc(fd);
      if (!file_crc || *file_crc != crc) {
        close(fd);
        continue;
      }
    }
    ImageAllowance unbounded;
    ImageAllowance& allowance = allowance_ != nullptr ? *allowance_ : unbounded;
    struct stat status;
    if (fstat(fd, &status) != 0) {
      close(fd);
      continue;
    }
    absl::StatusOr<std::unique_ptr<ElfImage>> image =
        ElfImage::Read(fd, DebugFileSymbols, allowance.Cap(kMaxDebugImageBytes));
    close(fd);
    if (!image.ok()) {
      // When the shared allowance is what ran out, the search ends, since the next candidate would
      // meet the same shortage. Any other failure moves on to the next one.
      if (absl::IsResourceExhausted(image.status()) && allowance.remaining < kMaxDebugImageBytes) {
        ++allowance.debug_left_out;
        left_out_ = true;
        return;
      }
      continue;
    }
    Elf* elf = (*image)->elf();
    if (candidate.check == DebugFileCandidate::Check::kBuildId) {
      const void* id = nullptr;
      ssize_t size = dwelf_elf_gnu_build_id(elf, &id);
      if (size != static_cast<ssize_t>(build_id.size()) ||
          memcmp(id, build_id.data(), build_id.size()) != 0) {
        continue;
      }
    }
    // A file with the right id but no .debug_info could not give lines later, so the search goes
    // on.
    if (!HasDebugInfoSection(elf)) continue;
    allowance.Take((*image)->size());
    debug_image_ = *std::move(image);
    debug_file_path_ = candidate.path;
    debug_file_device_ = status.st_dev;
    debug_file_inode_ = status.st_ino;
    debug_file_bytes_ = static_cast<uint64_t>(status.st_size);
    return;
  }
}

// Fills symbols_ with the functions and labels, and guard_variables_ with the guards of statics,
// both sorted by start for binary search. Names point into the image's string table, so the image
// must outlive them.
void Module::ReadSymbols(Elf* elf) {
  Elf_Scn* scn = nullptr;
  Elf_Scn* dynamic = nullptr;
  Elf_Scn* table = nullptr;
  while ((scn = elf_nextscn(elf, scn)) != nullptr) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr) continue;
    if (shdr.sh_type == SHT_SYMTAB) table = scn;
    if (shdr.sh_type == SHT_DYNSYM) dynamic = scn;
  }
  // The full table has local functions too, so the dynamic one serves only where there is no
  // other.
  if (table == nullptr) table = dynamic;
  GElf_Shdr shdr;
  if (table == nullptr || gelf_getshdr(table, &shdr) == nullptr) return;
  Elf_Data* data = elf_getdata(table, nullptr);
  Elf_Scn* strings = elf_getscn(elf, shdr.sh_link);
  if (data == nullptr || strings == nullptr || elf_getdata(strings, nullptr) == nullptr) return;
  const size_t count = shdr.sh_entsize != 0 ? shdr.sh_size / shdr.sh_entsize : 0;
  symbols_.reserve(count);
  // Symbol 0 is the reserved null entry.
  for (size_t i = 1; i < count; ++i) {
    GElf_Sym sym;
    if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) continue;
    const int type = GELF_ST_TYPE(sym.st_info);
    // Undefined symbols are imports that live in another module; the reserved indexes, such as the
    // one for absolute values, name no section here.
    if (sym.st_shndx == SHN_UNDEF || sym.st_shndx >= SHN_LORESERVE) continue;
    if (type == STT_OBJECT) {
      // Of the objects, only statics' guards are named: a dump names a
      // static whose initialisation a thread waits for by its guard.
      const char* name = elf_strptr(elf, shdr.sh_link, sym.st_name);
      if (name != nullptr && absl::StartsWith(name, "_ZGV") && sym.st_size > 0) {
        guard_variables_.push_back({.start = sym.st_value, .size = sym.st_size, .name = name});
      }
      continue;
    }
    // Untyped symbols stay because assembly code often labels its functions without a type.
    if (type != STT_FUNC && type != STT_GNU_IFUNC && type != STT_NOTYPE) continue;
    const char* name = elf_strptr(elf, shdr.sh_link, sym.st_name);
    if (name == nullptr || name[0] == '\0') continue;
    // The rank lets Better prefer global to weak and weak to the rest by a plain comparison.
    const int binding = GELF_ST_BIND(sym.st_info);
    symbols_.push_back({.start = sym.st_value,
                        .size = sym.st_size,
                        .name = name,
                        .section = sym.st_shndx,
                        .order = static_cast<uint32_t>(i),
                        .binding_rank = binding == STB_GLOBAL ? 3
                                        : binding == STB_WEAK ? 2
                                                              : 1,
                        .indirect = type == STT_GNU_IFUNC});
  }
  // Not stable_sort: its buffer would come from the host's allocator.
  std::sort(symbols_.begin(), symbols_.end(), [](const Symbol& a, const Symbol& b) {
    // The index in the table breaks ties, which gives the same order as a stable sort.
    return a.start != b.start ? a.start < b.start : a.order < b.order;
  });
  std::sort(guard_variables_.begin(), guard_variables_.end(),
            [](const Symbol& a, const Symbol& b) { return a.start < b.start; });
}

// Finds the last guard that starts at or below the address and checks that it reaches that far. A
// guard at 0x5000 of size 8 answers for 0x5000 to 0x5007.
std::optional<std::string> Module::GuardVariableAt(uint64_t address) {
  Open();
  if (elf_ == nullptr) return std::nullopt;
  const uint64_t file_address = address - bias_;
  auto above = std::upper_bound(
      guard_variables_.begin(), guard_variables_.end(), file_address,
      [](uint64_t value, const Symbol& symbol) { return value < symbol.start; });
  if (above == guard_variables_.begin()) return std::nullopt;
  const Symbol& symbol = *std::prev(above);
  // The start is at or below the address here, so the subtraction cannot wrap.
  if (file_address - symbol.start >= symbol.size) return std::nullopt;
  return std::string(symbol.name);
}

void Module::ReadEntryTable(Elf_Scn* scn, const GElf_Shdr& shdr) {
  Elf_Data* data = elf_rawdata(scn, nullptr);
  // Twelve bytes are four of version and encodings, four of pointer and four of count; the pairs
  // follow.
  if (data == nullptr || data->d_buf == nullptr || data->d_size < 12) return;
  const auto* bytes = static_cast<const uint8_t*>(data->d_buf);
  // Version 1; the table as GNU ld and lld write it: a 4-byte count, then
  // pairs of 4-byte signed offsets from the section's start
  // (DW_EH_PE_udata4 and DW_EH_PE_datarel | DW_EH_PE_sdata4), sorted.
  // eh_frame_ptr takes 4 bytes in the encodings linkers use.
  if (bytes[0] != 1 || bytes[2] != 0x03 || bytes[3] != 0x3b) return;
  const uint8_t pointer_encoding = bytes[1] & 0x0f;
  if (pointer_encoding != 0x03 && pointer_encoding != 0x0b) return;
  uint32_t count;
  memcpy(&count, bytes + 8, sizeof count);
  // Dividing the room left avoids the overflow that count * 8 could have. A section of 28 bytes
  // has room for 2 entries.
  if (count > (data->d_size - 12) / 8) return;
  // Points into the image and is set only once the checks have passed; a count of 0 tells
  // FindCodeRange there is no table.
  entry_table_ = bytes + 12;
  entry_count_ = count;
  entry_table_base_ = shdr.sh_addr;
}

// Answers from the kept module where it can. Offsets from the module's start are stored instead of
// addresses, so an answer still holds when the same build is mapped elsewhere.
std::optional<Module::CodeRange> Module::CodeRangeAt(uint64_t address) {
  KeptModule* kept = Kept();
  const uint64_t offset = address - range_.start;
  if (kept != nullptr) {
    if (auto it = kept->code_ranges.find(offset); it != kept->code_ranges.end()) {
      if (!it->second) return std::nullopt;
      return CodeRange{range_.start + it->second->start, range_.start + it->second->end};
    }
  }
  std::optional<CodeRange> code = FindCodeRange(address);
  // That no range was found is kept too, as nullopt. The answer is returned even if the store has
  // no room for it.
  if (kept != nullptr && !left_out_ && kept_->Take(*kept, kKeptCodeRangeBytes)) {
    kept->code_ranges[offset] = code ? std::optional<KeptModule::Code>(KeptModule::Code{
                                           code->start - range_.start, code->end - range_.start})
                                     : std::nullopt;
  }
  return code;
}

// Prefers the unwind table, which also covers functions without symbols, and falls back on a sized
// symbol.
std::optional<Module::CodeRange> Module::FindCodeRange(uint64_t address) {
  Open();
  if (elf_ == nullptr) return std::nullopt;
  const uint64_t file_address = address - bias_;
  // Each pair is 8 bytes, the function's start first; the second half, the offset of its record,
  // is not needed here.
  auto start_of = [&](size_t i) {
    int32_t offset;
    memcpy(&offset, entry_table_ + 8 * i, sizeof offset);
    return entry_table_base_ + static_cast<int64_t>(offset);
  };
  // An entry is only known to cover the address if its rules are found there.
  if (entry_count_ > 0 && file_address >= start_of(0) && RulesAt(address).from_eh_frame) {
    size_t low = 0,
           high = entry_count_;  // The last start at or below the address is in [low, high).
    // With starts 0x10, 0x30 and 0x50 and address 0x35, low goes to 1 and then high to 2, which
    // leaves entry 1 and the end 0x50. The start is known to be at or below the address at low
    // from the outset, as the test on entry 0 made sure.
    while (high - low > 1) {
      const size_t middle = low + (high - low) / 2;
      (start_of(middle) <= file_address ? low : high) = middle;
    }
    // The table has no lengths, so the next function's start serves as the end, and padding
    // between the two counts as part of the first.
    const uint64_t end = low + 1 < entry_count_ ? start_of(low + 1) : code_end_;
    if (file_address < end) return CodeRange{start_of(low) + bias_, end + bias_};
  }
  // SymbolAt returns runtime addresses, so no bias is added here.
  if (std::optional<ModuleSymbol> symbol = SymbolAt(address); symbol && symbol->size != 0) {
    return CodeRange{symbol->start, symbol->start + symbol->size};
  }
  return std::nullopt;
}

// Takes a file address, not a runtime one. Null if it lies in no executable section.
const Module::Section* Module::SectionAt(uint64_t file_address) const {
  for (const Section& section : executable_sections_) {
    if (file_address >= section.start && file_address - section.start < section.size) {
      return &section;
    }
  }
  return nullptr;
}

// Looks in rules_, then in the kept module, and compiles the rules only if neither has them. That
// there are no rules is remembered like any other answer.
const FrameRules& Module::RulesAt(uint64_t address) {
  auto it = rules_.find(address);
  if (it != rules_.end()) return it->second;
  KeptModule* kept = Kept();
  const uint64_t offset = address - range_.start;
  if (kept != nullptr) {
    if (auto kept_rules = kept->rules.find(offset); kept_rules != kept->rules.end()) {
      return kept_rules->second;
    }
  }
  Open();
  FrameRules rules = CompileFrameRules(eh_frame_, bias_, address);
  // FindCodeRange reads this mark to decide whether an entry of .eh_frame_hdr may speak for the
  // address.
  rules.from_eh_frame = rules.found;
  // The search of .debug_frame may make the module read its debug file, so it comes second. Its
  // result replaces the first one whole, the mark included.
  if (!rules.found) {
    dwarf();  // .debug_frame comes with the debug sections.
    rules = CompileFrameRules(debug_frame_, bias_, address);
  }
  // Kept answers stay put until the session is released.
  if (kept != nullptr && !left_out_ && kept_->Take(*kept, KeptBytes(rules))) {
    return kept->rules.emplace(offset, std::move(rules)).first->second;
  }
  // Reached when the answer cannot be kept; it then lives as long as the module, keyed by runtime
  // address.
  return rules_.emplace(address, std::move(rules)).first->second;
}

// Chooses between two symbols that cover the same address and start at the same place: an ordinary
// function before an IFUNC, then the stronger binding, then the smaller size.
bool Module::Better(const Symbol& symbol, const Symbol& than) {
  // An IFUNC symbol's value is its resolver's address: the code there is
  // the resolver, whose own symbol names it.
  if (symbol.indirect != than.indirect) return !symbol.indirect;
  if (symbol.binding_rank != than.binding_rank) return symbol.binding_rank > than.binding_rank;
  // Walking down, an alias seen later comes earlier in the table: equal
  // ones go to the first, as libdwfl chooses.
  return symbol.size <= than.size;
}

// The name in the answer points either into the kept module or into this module's image, so it is
// valid only as long as its holder.
std::optional<ModuleSymbol> Module::SymbolAt(uint64_t address) {
  KeptModule* kept = Kept();
  const uint64_t offset = address - range_.start;
  auto from_kept = [&](const std::optional<KeptModule::Symbol>& symbol) {
    return symbol ? std::optional<ModuleSymbol>(ModuleSymbol{.name = symbol->name.c_str(),
                                                             .start = range_.start + symbol->start,
                                                             .size = symbol->size})
                  : std::nullopt;
  };
  if (kept != nullptr) {
    if (auto it = kept->symbols.find(offset); it != kept->symbols.end()) {
      return from_kept(it->second);
    }
  }
  std::optional<ModuleSymbol> symbol = FindSymbol(address);
  if (kept == nullptr || left_out_) return symbol;
  std::optional<KeptModule::Symbol> keep;
  if (symbol) {
    // The name is copied, since the image it points into goes away with the module.
    keep = KeptModule::Symbol{.name = symbol->name != nullptr ? symbol->name : "",
                              .start = symbol->start - range_.start,
                              .size = symbol->size};
  }
  if (!kept_->Take(*kept, KeptBytes(keep))) return symbol;
  // Returns the kept copy instead of the one found, so that the first answer's name lasts as long
  // as later ones.
  return from_kept(kept->symbols.emplace(offset, std::move(keep)).first->second);
}

// Walks down from the last symbol at or below the address. A sized symbol that covers it wins;
// failing that, the nearest label without a size may serve.
std::optional<ModuleSymbol> Module::FindSymbol(uint64_t address) {
  Open();
  if (elf_ == nullptr || symbols_.empty()) return std::nullopt;
  const uint64_t file_address = address - bias_;
  auto above =
      std::upper_bound(symbols_.begin(), symbols_.end(), file_address,
                       [](uint64_t value, const Symbol& symbol) { return value < symbol.start; });
  const Symbol* best = nullptr;
  const Symbol* label = nullptr;
  uint64_t sized_end = 0;  // No label below the end of a sized symbol counts.
  int back = 0;
  // Long functions can have many labels inside them, so the walk is cut off after kMaxSymbolsBack
  // symbols.
  for (auto it = above; it != symbols_.begin() && back < kMaxSymbolsBack; ++back) {
    const Symbol& symbol = *--it;
    // Once a covering symbol is found, only its aliases at the same start are still compared.
    if (best != nullptr && symbol.start != best->start) break;
    if (symbol.size == 0) {
      if (best == nullptr && label == nullptr && symbol.start >= sized_end) label = &symbol;
      continue;
    }
    // Updated before the coverage test, because a symbol that ends short of the address still
    // rules out the labels inside it.
    sized_end = std::max(sized_end, symbol.start + symbol.size);
    if (file_address - symbol.start >= symbol.size) continue;
    if (best == nullptr || Better(symbol, *best)) best = &symbol;
  }
  if (best == nullptr && label != nullptr) {
    const Section* section = SectionAt(file_address);
    // With a function at 0x100 of size 0x80, a label at 0x120 and the address 0x190, the walk
    // meets the label first and the function after it. The label lies below 0x180, so it belongs
    // to the function and is refused. The section test keeps a label in one section from naming
    // code in another.
    if (section != nullptr && section->index == label->section && label->start >= sized_end) {
      best = label;
    }
  }
  if (best == nullptr) return std::nullopt;
  return ModuleSymbol{.name = best->name, .start = best->start + bias_, .size = best->size};
}

// Serves PLT stubs through the kept module as SymbolAt does for symbols. An address that lies in
// no stub is kept as nullopt, so it is not searched for again.
std::optional<PltEntry> Module::PltEntryAt(uint64_t address) {
  KeptModule* kept = Kept();
  const uint64_t offset = address - range_.start;
  if (kept != nullptr) {
    if (auto it = kept->plt_entries.find(offset); it != kept->plt_entries.end()) {
      if (!it->second) return std::nullopt;
      const KeptModule::Plt& plt = *it->second;
      return PltEntry{.start = range_.start + plt.start,
                      .size = plt.size,
                      .got_slot = plt.got_slot != 0 ? range_.start + plt.got_slot : 0,
                      .function = plt.function};
    }
  }
  std::optional<PltEntry> entry = FindPltEntry(address);
  if (kept == nullptr || left_out_) return entry;
  std::optional<KeptModule::Plt> keep;
  if (entry) {
    keep = KeptModule::Plt{.start = entry->start - range_.start,
                           .size = entry->size,
                           .got_slot = entry->got_slot != 0 ? entry->got_slot - range_.start : 0,
                           .function = entry->function};
  }
  if (kept_->Take(*kept, KeptBytes(keep))) kept->plt_entries.emplace(offset, std::move(keep));
  return entry;
}

// Finds the stub by rounding the address down to an entry, then reads the jump in it to learn
// which GOT slot, and so which function, it goes through.
std::optional<PltEntry> Module::FindPltEntry(uint64_t address) {
  Open();
  if (elf_ == nullptr) return std::nullopt;
  const uint64_t file_address = address - bias_;
  for (const Section& section : plt_sections_) {
    if (file_address < section.start || file_address - section.start >= section.size) continue;
    // With entries of 16 bytes, offset 0x2b belongs to the stub at 0x20.
    const uint64_t offset =
        (file_address - section.start) / section.entry_size * section.entry_size;
    PltEntry entry;
    entry.start = section.start + offset + bias_;
    entry.size = section.entry_size;
    // The stub's `jmp *disp32(%rip)` (ff 25) names its slot.
    const auto* bytes = static_cast<const uint8_t*>(section.data->d_buf);
    // The jump need not come first in the stub, since an endbr64 may precede it, so each position
    // is tried. The six bytes of the instruction must fit in both the stub and the data read.
    for (uint64_t at = offset;
         at + 6 <= offset + section.entry_size && at + 6 <= section.data->d_size; ++at) {
      if (bytes[at] != 0xff || bytes[at + 1] != 0x25) continue;
      int32_t displacement;
      memcpy(&displacement, bytes + at + 2, sizeof displacement);
      // The displacement counts from the end of the 6-byte jump. In a section at 0x1020, a jump at
      // 0x10 with displacement 0x2fca refers to slot 0x4000.
      const uint64_t slot = section.start + at + 6 + static_cast<int64_t>(displacement);
      entry.got_slot = slot + bias_;
      auto name = plt_functions_.find(slot);
      if (name != plt_functions_.end()) entry.function = name->second;
      break;
    }
    // A stub without a recognised jump is returned all the same, with its start and size.
    return entry;
  }
  return std::nullopt;
}

ModuleMap::ModuleMap(std::string main_executable, KeptSymbols* kept, pid_t pid)
    : main_executable_(std::move(main_executable)), pid_(pid), kept_(kept) {}

// Reads the map of process pid, or of this one if pid is 0. The executable's path is found first,
// because Update compares it with the module names to mark the main executable.
absl::StatusOr<std::unique_ptr<ModuleMap>> ModuleMap::Read(KeptSymbols* kept, pid_t pid) {
  char executable[4096];
  const std::string exe = pid != 0 ? absl::StrCat("/proc/", pid, "/exe") : "/proc/self/exe";
  // readlink adds no terminating zero, so the length is what bounds the path. A failure gives -1,
  // which becomes an empty path that matches no module.
  ssize_t length = readlink(exe.c_str(), executable, sizeof executable - 1);
  auto map = std::make_unique<ModuleMap>(std::string(executable, std::max<ssize_t>(length, 0)),
                                         kept, pid);
  absl::StatusOr<bool> read = map->Reread();
  if (!read.ok()) return read.status();
  return map;
}

absl::StatusOr<bool> ModuleMap::Reread() {
  const std::string path = pid_ != 0 ? absl::StrCat("/proc/", pid_, "/maps") : "/proc/self/maps";
  // Cleared so that an old error is not reported; if the failure set none, EIO stands in for it.
  errno = 0;
  std::optional<MappedVector<char>> maps = ReadMaps(path.c_str());
  if (!maps) {
    return absl::InternalError(
        absl::StrCat("cannot read ", path, ": ", strerror(errno != 0 ? errno : EIO)));
  }
  return Update(absl::string_view(maps->data(), maps->size()));
}

// Brings the modules in line with new maps text and returns whether any came, went or changed.
// Both lists are sorted by start, so one walk over the two is enough, and a module that stayed the
// same keeps its object with all it has read.
bool ModuleMap::Update(absl::string_view maps) {
  // A line's write permission is not compared, so a module whose pages only change in that respect
  // keeps its object; writable_ is rebuilt each time anyway.
  auto same = [](const ModuleRange& a, const ModuleRange& b) {
    if (a.kind != b.kind || a.name != b.name || a.start != b.start || a.end != b.end ||
        a.lines.size() != b.lines.size()) {
      return false;
    }
    for (size_t i = 0; i < a.lines.size(); ++i) {
      const MapsLine& x = a.lines[i];
      const MapsLine& y = b.lines[i];
      if (x.start != y.start || x.end != y.end || x.offset != y.offset ||
          x.executable != y.executable || x.device != y.device || x.inode != y.inode) {
        return false;
      }
    }
    return true;
  };
  writable_.clear();
  for (absl::string_view text : absl::StrSplit(maps, '\n', absl::SkipEmpty())) {
    std::optional<MapsLine> line = ParseMapsLine(text);
    if (line && line->writable) writable_.push_back({line->start, line->end});
  }
  std::vector<ModuleRange> ranges = ModuleRangesFromMaps(maps);
  std::vector<std::unique_ptr<Module>> next;
  next.reserve(ranges.size());
  bool changed = false;
  size_t old = 0;
  for (ModuleRange& range : ranges) {
    // Old modules below the next range are gone from the map. They move to retired_ and are not
    // destroyed here, so pointers handed out earlier stay valid while it holds them.
    while (old < modules_.size() && modules_[old]->range().start < range.start) {
      retired_.push_back(std::move(modules_[old++]));
      changed = true;
    }
    // With old starts 1000 and 5000 and new ones 1000, 3000 and 5000, the first and last are moved
    // over and 3000 is made new. An old module that changed at the same start stays at this index
    // and is retired by the next, higher range or by the loop at the end.
    if (old < modules_.size() && same(modules_[old]->range(), range)) {
      next.push_back(std::move(modules_[old++]));
      continue;
    }
    changed = true;
    const bool main = range.kind == ModuleRange::Kind::kFile && range.name == main_executable_;
    next.push_back(std::make_unique<Module>(std::move(range), main, &allowance_, kept_,
                                            &files_read_, pid_));
  }
  for (; old < modules_.size(); ++old) {
    retired_.push_back(std::move(modules_[old]));
    changed = true;
  }
  modules_ = std::move(next);
  // Goes up only on a real change, so a holder of the old number can tell that its modules may be
  // out of date.
  if (changed) ++generation_;
  return changed;
}

// Uses up the permission before reading, so a failed attempt counts as well and repeated unknown
// addresses do not each reread the maps. True only if the modules changed.
bool ModuleMap::RereadOnce() {
  if (!reread_allowed_) return false;
  reread_allowed_ = false;
  absl::StatusOr<bool> changed = Reread();
  return changed.ok() && *changed;
}

// Frees what a module has read by putting a fresh, unopened one in its place. The caller's pointer
// is dead afterwards and has to be looked up again. A module that was never opened holds nothing
// and is left alone.
void ModuleMap::CloseFiles(Module* module) {
  for (std::unique_ptr<Module>& held : modules_) {
    if (held.get() != module) continue;
    if (!module->opened()) return;
    held = std::make_unique<Module>(module->range(), module->main_executable(), &allowance_, kept_,
                                    &files_read_, pid_);
    return;
  }
}

// Takes the last module that starts at or below the address, then checks its end, so an address in
// a gap between modules gives null. The pointer stays owned by the map.
Module* ModuleMap::Find(uint64_t address) {
  auto above = std::upper_bound(modules_.begin(), modules_.end(), address,
                                [](uint64_t value, const std::unique_ptr<Module>& module) {
                                  return value < module->range().start;
                                });
  if (above == modules_.begin()) return nullptr;
  Module* module = std::prev(above)->get();
  return address < module->range().end ? module : nullptr;
}

// Stricter than Find: an address in a module's data or read-only pages gives false.
bool ModuleMap::Executable(uint64_t address) {
  Module* module = Find(address);
  return module != nullptr && module->range().Executable(address);
}

// Searches the writable lines, held in address order as Update found them. Adjacent lines are not
// joined, so the range returned may end where more writable memory begins.
std::optional<ModuleMap::Mapping> ModuleMap::WritableMappingAt(uint64_t address) const {
  auto above = std::upper_bound(
      writable_.begin(), writable_.end(), address,
      [](uint64_t value, const Mapping& mapping) { return value < mapping.start; });
  if (above == writable_.begin() || address >= std::prev(above)->end) return std::nullopt;
  return *std::prev(above);
}

}  // namespace qvrpc
