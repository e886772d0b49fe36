#include "qvrpc/qvrpc_internal_service/thread_dump/symbolizer.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "absl/strings/str_cat.h"

namespace qvrpc {
namespace {

struct ModuleCounts {
  unsigned long long adds = 0;
  unsigned long long subs = 0;
};

int ReadModuleCounts(dl_phdr_info* info, size_t, void* data) {
  auto* counts = static_cast<ModuleCounts*>(data);
  counts->adds = info->dlpi_adds;
  counts->subs = info->dlpi_subs;
  return 1;
}

std::string Demangled(const char* name) {
  if (name == nullptr) return "";
  if (strncmp(name, "_Z", 2) != 0) return name;
  int status = 0;
  std::unique_ptr<char, decltype(&free)> demangled(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

// The name of a function's debug entry, following abstract origins and
// specifications to where the (linkage) name is.
std::string DieName(Dwarf_Die* die) {
  Dwarf_Attribute attribute;
  for (int name : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name}) {
    if (dwarf_attr_integrate(die, name, &attribute) != nullptr) {
      if (const char* linkage = dwarf_formstring(&attribute)) return Demangled(linkage);
    }
  }
  const char* plain = dwarf_diename(die);
  return plain != nullptr ? plain : "";
}

std::string CallSite(const LineTable* lines, Dwarf_Die* inlined) {
  Dwarf_Attribute attribute;
  Dwarf_Word file = 0, line = 0;
  if (lines == nullptr ||
      dwarf_formudata(dwarf_attr(inlined, DW_AT_call_file, &attribute), &file) != 0 ||
      dwarf_formudata(dwarf_attr(inlined, DW_AT_call_line, &attribute), &line) != 0) {
    return "";
  }
  const std::string* name = lines->File(file);
  return name != nullptr ? absl::StrCat(*name, ":", line) : "";
}

// DIEs looked at per address by ScopesAt's own walk, at most.
constexpr int kMaxScopeDies = 1 << 20;
constexpr int kMaxScopeDepth = 64;

// Walks `parent`'s children for the scopes that hold `address`, appending
// each function and inlined function (outermost first); namespaces and
// classes, which hold member functions, are looked into too. Whether one
// held it.
bool AppendScopesAt(Dwarf_Die* parent, uint64_t address, int depth, int* budget,
                    std::vector<Dwarf_Die>* scopes) {
  Dwarf_Die child;
  if (depth > kMaxScopeDepth || dwarf_child(parent, &child) != 0) return false;
  do {
    if (--*budget < 0) return false;
    switch (dwarf_tag(&child)) {
      case DW_TAG_subprogram:
      case DW_TAG_inlined_subroutine:
      case DW_TAG_lexical_block:
      case DW_TAG_try_block:
      case DW_TAG_catch_block:
        if (dwarf_haspc(&child, address) != 1) break;
        if (dwarf_tag(&child) == DW_TAG_subprogram ||
            dwarf_tag(&child) == DW_TAG_inlined_subroutine) {
          scopes->push_back(child);
        }
        AppendScopesAt(&child, address, depth + 1, budget, scopes);
        return true;
      case DW_TAG_namespace:
      case DW_TAG_class_type:
      case DW_TAG_structure_type:
      case DW_TAG_union_type:
        if (AppendScopesAt(&child, address, depth + 1, budget, scopes)) return true;
        break;
      default:
        break;
    }
  } while (dwarf_siblingof(&child, &child) == 0);
  return false;
}

// The function and inlined functions at `address` in `unit`, innermost
// first. libdw's dwarf_getscopes finds none where an inlined function's
// abstract origin is in another unit (DW_FORM_ref_addr: a function of one
// unit inlined into another by LTO, or one that dwz moved into a partial
// unit); the unit's own tree is walked then.
std::vector<Dwarf_Die> ScopesAt(Dwarf_Die* unit, uint64_t address) {
  std::vector<Dwarf_Die> scopes;
  Dwarf_Die* innermost = nullptr;
  Dwarf_Die* chain = nullptr;
  int count = 0;
  if (dwarf_getscopes(unit, address, &innermost) > 0) {
    count = dwarf_getscopes_die(&innermost[0], &chain);
  }
  free(innermost);
  for (int i = 0; i < count; ++i) scopes.push_back(chain[i]);
  free(chain);
  if (count > 0) return scopes;
  int budget = kMaxScopeDies;
  AppendScopesAt(unit, address, 0, &budget, &scopes);
  std::reverse(scopes.begin(), scopes.end());
  return scopes;
}

}  // namespace

absl::Status Symbolizer::Refresh() {
  ModuleCounts counts;
  if (target_ == 0) dl_iterate_phdr(ReadModuleCounts, &counts);
  const pid_t pid = target_ != 0 ? target_ : getpid();
  if (modules_ != nullptr && pid == pid_) {
    if (counts.adds != module_adds_ || counts.subs != module_subs_) {
      absl::StatusOr<bool> changed = modules_->Reread();
      if (!changed.ok()) {
        Release();
        return changed.status();
      }
      module_adds_ = counts.adds;
      module_subs_ = counts.subs;
    }
    modules_->DropRetired();
    modules_->AllowOneReread();
    return absl::OkStatus();
  }
  // A new session, or a forked child's, whose memory is not the parent's.
  if (modules_ != nullptr) files_read_ += modules_->files_read();
  modules_.reset();
  cache_.clear();
  lookups_ = 0;
  absl::StatusOr<std::unique_ptr<ModuleMap>> modules = ModuleMap::Read(&kept_, target_);
  if (!modules.ok()) {
    return absl::InternalError(absl::StrCat("cannot list ",
                                            target_ != 0 ? "the process's" : "this process's",
                                            " modules: ", modules.status().message()));
  }
  modules_ = *std::move(modules);
  kept_.BeginSession();
  cache_generation_ = modules_->generation();
  modules_->AllowOneReread();
  pid_ = pid;
  module_adds_ = counts.adds;
  module_subs_ = counts.subs;
  ++builds_;
  return absl::OkStatus();
}

void Symbolizer::Release() {
  if (modules_ == nullptr) return;
  files_read_ += modules_->files_read();
  modules_.reset();
  // The cache's own memory goes too, not only its entries.
  std::unordered_map<uint64_t, std::vector<SymbolLine>>().swap(cache_);
  // Last, so that what is kept is copied once the rest is free.
  kept_.EndSession();
  lookups_ = 0;
  ++releases_;
}

const std::vector<SymbolLine>& Symbolizer::Symbolize(uint64_t pc, bool is_activation) {
  if (modules_ != nullptr && modules_->generation() != cache_generation_) {
    cache_.clear();
    lookups_ = 0;
    cache_generation_ = modules_->generation();
  }
  const uint64_t key = pc << 1 | (is_activation ? 1 : 0);
  auto it = cache_.find(key);
  if (it != cache_.end()) return it->second;
  ++lookups_;
  return cache_.emplace(key, LookUp(pc, is_activation)).first->second;
}

void Symbolizer::SymbolizeAll(std::vector<std::pair<uint64_t, bool>> pcs) {
  if (modules_ == nullptr) return;
  // Module by module: each module's tables are looked at while they are at hand.
  std::sort(pcs.begin(), pcs.end());
  // The units that hold what no earlier lookup answered are read first, a
  // module's at once: reading them passes through its whole debug file.
  Module* module = nullptr;
  std::vector<uint64_t> addresses;
  auto read_units = [&] {
    if (module != nullptr && !addresses.empty()) module->ReadUnitsFor(addresses);
    addresses.clear();
  };
  for (const auto& [pc, is_activation] : pcs) {
    const uint64_t address = is_activation || pc == 0 ? pc : pc - 1;
    Module* at = modules_->Find(address);
    if (at != module) {
      read_units();
      module = at;
    }
    if (at == nullptr || cache_.count(pc << 1 | (is_activation ? 1 : 0)) != 0) continue;
    KeptModule* kept = at->Kept();
    const uint64_t key = (pc - at->range().start) << 1 | (is_activation ? 1 : 0);
    if (kept != nullptr && kept->lines.count(key) != 0) continue;
    addresses.push_back(address - at->base());
  }
  read_units();
  for (const auto& [pc, is_activation] : pcs) Symbolize(pc, is_activation);
}

std::vector<SymbolLine> Symbolizer::LookUp(uint64_t pc, bool is_activation) {
  const uint64_t address = is_activation || pc == 0 ? pc : pc - 1;
  Module* module = modules_ != nullptr ? modules_->Find(address) : nullptr;
  if (module == nullptr) {
    SymbolLine unknown;
    unknown.module = "?";
    return {std::move(unknown)};
  }
  KeptModule* kept = module->Kept();
  const uint64_t key = (pc - module->range().start) << 1 | (is_activation ? 1 : 0);
  if (kept != nullptr) {
    if (auto it = kept->lines.find(key); it != kept->lines.end()) {
      std::vector<SymbolLine> lines;
      lines.reserve(it->second.size());
      for (const KeptModule::Line& line : it->second) {
        lines.push_back({.function = line.function,
                         .location = line.location,
                         .module = module->display_name(),
                         .module_offset = pc - module->base(),
                         .in_main_executable = module->main_executable(),
                         .inlined = line.inlined});
      }
      return lines;
    }
  }
  std::vector<SymbolLine> lines = LookUpInFiles(module, pc, is_activation);
  if (kept != nullptr && module->complete()) {
    std::vector<KeptModule::Line> keep;
    keep.reserve(lines.size());
    for (const SymbolLine& line : lines) {
      keep.push_back(
          {.function = line.function, .location = line.location, .inlined = line.inlined});
    }
    if (kept_.Take(*kept, KeptBytes(keep))) kept->lines.emplace(key, std::move(keep));
  }
  return lines;
}

std::vector<SymbolLine> Symbolizer::LookUpInFiles(Module* module, uint64_t pc, bool is_activation) {
  const uint64_t address = is_activation || pc == 0 ? pc : pc - 1;
  std::vector<SymbolLine> lines;
  SymbolLine outer;
  outer.module = module->display_name();
  outer.module_offset = pc - module->base();
  outer.in_main_executable = module->main_executable();
  if (std::optional<PltEntry> plt = module->PltEntryAt(address)) {
    if (!plt->function.empty())
      outer.function = absl::StrCat(Demangled(plt->function.c_str()), "@plt");
  } else if (std::optional<ModuleSymbol> symbol = module->SymbolAt(address)) {
    outer.function = Demangled(symbol->name);
    // Symbol versions ("clock_nanosleep@GLIBC_2.2.5") say nothing about the stack.
    if (size_t at = outer.function.find('@'); at != std::string::npos && at > 0) {
      outer.function.resize(at);
    }
  }

  const uint64_t file_address = address - module->base();
  Dwarf_Die unit;
  std::string location;
  if (module->UnitAt(file_address, &unit)) {
    const LineTable* table = module->LinesOf(&unit);
    if (std::optional<LineTable::Row> row =
            table != nullptr ? table->Find(file_address) : std::nullopt) {
      location = absl::StrCat(*row->file, ":", row->line);
    }
    // The innermost scope at the address, then the concrete scopes that
    // contain it: one inlined_subroutine for each level of inlining.
    for (Dwarf_Die& scope : ScopesAt(&unit, file_address)) {
      int tag = dwarf_tag(&scope);
      if (tag == DW_TAG_subprogram) {
        if (outer.function.empty()) outer.function = DieName(&scope);
        break;
      }
      if (tag != DW_TAG_inlined_subroutine) continue;
      SymbolLine inlined = outer;
      inlined.function = DieName(&scope);
      inlined.location = location;
      inlined.inlined = true;
      lines.push_back(std::move(inlined));
      location = CallSite(table, &scope);
    }
  }
  outer.location = location;
  lines.push_back(std::move(outer));
  return lines;
}

}  // namespace qvrpc
