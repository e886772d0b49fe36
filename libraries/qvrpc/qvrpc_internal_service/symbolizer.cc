#include "qvrpc/qvrpc_internal_service/symbolizer.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "qvrpc/qvrpc_internal_service/thread_list.h"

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

// Separate debug information by build id, the way Debian installs it. The
// standard lookup also asks debuginfod servers when DEBUGINFOD_URLS is set;
// a dump inside a production host must never wait on the network.
int FindDebugInfoByBuildId(Dwfl_Module* module, void**, const char*, Dwarf_Addr, const char*,
                           const char*, GElf_Word, char** debuginfo_file_name) {
  const unsigned char* bits = nullptr;
  GElf_Addr vaddr = 0;
  int length = dwfl_module_build_id(module, &bits, &vaddr);
  if (length < 2) return -1;
  std::string path = "/usr/lib/debug/.build-id/";
  for (int i = 0; i < length; ++i) {
    absl::StrAppend(&path, absl::Hex(bits[i], absl::kZeroPad2), i == 0 ? "/" : "");
  }
  path += ".debug";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) *debuginfo_file_name = strdup(path.c_str());
  return fd;
}

// The vDSO from this process's own memory (reading it through
// /proc/self/mem fails where the process is not dumpable); other modules
// from their files.
int FindElf(Dwfl_Module* module, void** userdata, const char* name, Dwarf_Addr base,
            char** file_name, Elf** elf) {
  const uintptr_t vdso = getauxval(AT_SYSINFO_EHDR);
  if (vdso != 0 && vdso == base) {
    Dwarf_Addr start = 0, end = 0;
    dwfl_module_info(module, nullptr, &start, &end, nullptr, nullptr, nullptr, nullptr);
    *elf = elf_memory(reinterpret_cast<char*>(vdso), end - start);
    return -1;
  }
  return dwfl_linux_proc_find_elf(module, userdata, name, base, file_name, elf);
}

// The modules from /proc/self/maps, the vDSO on its own. Not
// dwfl_linux_proc_report: it also reads /proc/self/auxv, which a process
// that is not dumpable cannot, and without that it counts the vDSO as part
// of the file mapped before it. Returns 0 or an errno value.
int ReportModules(Dwfl* dwfl) {
  std::optional<std::string> maps = ReadProcFile("/proc/self/maps");
  if (!maps) return errno != 0 ? errno : EIO;
  std::string files;
  uint64_t vdso_start = 0, vdso_end = 0;
  for (absl::string_view line : absl::StrSplit(*maps, '\n', absl::SkipEmpty())) {
    if (absl::EndsWith(line, "[vdso]")) {
      std::vector<absl::string_view> range = absl::StrSplit(line.substr(0, line.find(' ')), '-');
      if (range.size() != 2 || !absl::SimpleHexAtoi(range[0], &vdso_start) ||
          !absl::SimpleHexAtoi(range[1], &vdso_end)) {
        vdso_start = vdso_end = 0;
      }
      continue;
    }
    if (absl::EndsWith(line, "]")) continue;  // [vvar], [stack], [heap]: no code of a file.
    absl::StrAppend(&files, line, "\n");
  }
  FILE* stream = fmemopen(files.data(), files.size(), "r");
  if (stream == nullptr) return errno;
  dwfl_report_begin(dwfl);
  int result = dwfl_linux_proc_maps_report(dwfl, stream);
  if (result == 0 && vdso_end > vdso_start &&
      dwfl_report_module(dwfl, "[vdso]", vdso_start, vdso_end) == nullptr) {
    result = -1;
  }
  dwfl_report_end(dwfl, nullptr, nullptr);
  fclose(stream);
  return result;
}

const Dwfl_Callbacks kDwflCallbacks = {
    .find_elf = FindElf,
    .find_debuginfo = FindDebugInfoByBuildId,
    .section_address = nullptr,
    .debuginfo_path = nullptr,
};

std::string Demangled(const char* name) {
  if (name == nullptr) return "";
  if (strncmp(name, "_Z", 2) != 0) return name;
  int status = 0;
  std::unique_ptr<char, decltype(&free)> demangled(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

std::string BaseName(const char* path) {
  if (path == nullptr) return "?";
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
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

std::string CallSite(Dwarf_Die* cu, Dwarf_Die* inlined) {
  Dwarf_Attribute attribute;
  Dwarf_Word file = 0, line = 0;
  if (dwarf_formudata(dwarf_attr(inlined, DW_AT_call_file, &attribute), &file) != 0 ||
      dwarf_formudata(dwarf_attr(inlined, DW_AT_call_line, &attribute), &line) != 0) {
    return "";
  }
  Dwarf_Files* files = nullptr;
  size_t count = 0;
  const char* name = nullptr;
  if (dwarf_getsrcfiles(cu, &files, &count) == 0 && file < count) {
    name = dwarf_filesrc(files, file, nullptr, nullptr);
  }
  return name != nullptr ? absl::StrCat(name, ":", line) : "";
}

}  // namespace

Symbolizer::~Symbolizer() {
  if (dwfl_ != nullptr) dwfl_end(dwfl_);
}

absl::Status Symbolizer::Refresh() {
  ModuleCounts counts;
  dl_iterate_phdr(ReadModuleCounts, &counts);
  const pid_t pid = getpid();
  if (dwfl_ != nullptr && pid == pid_ && counts.adds == module_adds_ &&
      counts.subs == module_subs_) {
    return absl::OkStatus();
  }
  if (dwfl_ != nullptr) dwfl_end(dwfl_);
  cache_.clear();
  lookups_ = 0;
  dwfl_ = dwfl_begin(&kDwflCallbacks);
  if (dwfl_ == nullptr) {
    return absl::InternalError(absl::StrCat("libdwfl: ", dwfl_errmsg(-1)));
  }
  const int reported = ReportModules(dwfl_);
  static const Dwfl_Thread_Callbacks kThreadCallbacks = {
      .next_thread = NextThread,
      .get_thread = GetThread,
      .memory_read = ReadMemory,
      .set_initial_registers = SetInitialRegisters,
      .detach = nullptr,
      .thread_detach = nullptr,
  };
  if (reported != 0 || !dwfl_attach_state(dwfl_, nullptr, pid, &kThreadCallbacks, this)) {
    std::string reason = reported > 0 ? strerror(reported) : dwfl_errmsg(-1);
    dwfl_end(dwfl_);
    dwfl_ = nullptr;
    return absl::InternalError(absl::StrCat("cannot list this process's modules: ", reason));
  }
  char executable[4096];
  ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
  executable_.assign(executable, std::max<ssize_t>(length, 0));
  pid_ = pid;
  module_adds_ = counts.adds;
  module_subs_ = counts.subs;
  ++builds_;
  return absl::OkStatus();
}

void Symbolizer::SetUnwindCallbacks(MemoryReader read, RegisterSetter set, void* context) {
  read_ = read;
  set_registers_ = set;
  unwind_context_ = context;
}

pid_t Symbolizer::NextThread(Dwfl*, void*, void**) { return 0; }

bool Symbolizer::GetThread(Dwfl*, pid_t, void* arg, void** thread_arg) {
  *thread_arg = arg;
  return true;
}

bool Symbolizer::ReadMemory(Dwfl*, Dwarf_Addr address, Dwarf_Word* result, void* arg) {
  auto* self = static_cast<Symbolizer*>(arg);
  uint64_t value = 0;
  if (self->read_ == nullptr || !self->read_(address, &value, self->unwind_context_)) return false;
  *result = value;
  return true;
}

bool Symbolizer::SetInitialRegisters(Dwfl_Thread* thread, void* thread_arg) {
  auto* self = static_cast<Symbolizer*>(thread_arg);
  return self->set_registers_ != nullptr && self->set_registers_(thread, self->unwind_context_);
}

const std::vector<SymbolLine>& Symbolizer::Symbolize(uint64_t pc, bool is_activation) {
  const uint64_t address = is_activation || pc == 0 ? pc : pc - 1;
  auto it = cache_.find(address);
  if (it != cache_.end()) return it->second;
  ++lookups_;
  return cache_.emplace(address, LookUp(address)).first->second;
}

std::vector<SymbolLine> Symbolizer::LookUp(uint64_t address) {
  std::vector<SymbolLine> lines;
  Dwfl_Module* module = dwfl_ != nullptr ? dwfl_addrmodule(dwfl_, address) : nullptr;
  if (module == nullptr) {
    SymbolLine unknown;
    unknown.module = "?";
    lines.push_back(std::move(unknown));
    return lines;
  }
  Dwarf_Addr start = 0;
  const char* module_name =
      dwfl_module_info(module, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
  SymbolLine outer;
  outer.module = BaseName(module_name);
  outer.module_offset = address - start;
  outer.in_main_executable = module_name != nullptr && executable_ == module_name;
  outer.function = Demangled(dwfl_module_addrname(module, address));
  // Symbol versions ("clock_nanosleep@GLIBC_2.2.5") say nothing about the stack.
  if (size_t at = outer.function.find('@'); at != std::string::npos && at > 0) {
    outer.function.resize(at);
  }

  std::string location;
  if (Dwfl_Line* line = dwfl_module_getsrc(module, address)) {
    int number = 0;
    if (const char* file = dwfl_lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr)) {
      location = absl::StrCat(file, ":", number);
    }
  }
  Dwarf_Addr bias = 0;
  if (Dwarf_Die* cu = dwfl_module_addrdie(module, address, &bias)) {
    // The innermost scope at the address, then the concrete scopes that
    // contain it: one inlined_subroutine for each level of inlining.
    Dwarf_Die* innermost = nullptr;
    Dwarf_Die* scopes = nullptr;
    int count = 0;
    if (dwarf_getscopes(cu, address - bias, &innermost) > 0) {
      count = dwarf_getscopes_die(&innermost[0], &scopes);
    }
    free(innermost);
    for (int i = 0; i < count; ++i) {
      int tag = dwarf_tag(&scopes[i]);
      if (tag == DW_TAG_subprogram) {
        if (outer.function.empty()) outer.function = DieName(&scopes[i]);
        break;
      }
      if (tag != DW_TAG_inlined_subroutine) continue;
      SymbolLine inlined = outer;
      inlined.function = DieName(&scopes[i]);
      inlined.location = location;
      inlined.inlined = true;
      lines.push_back(std::move(inlined));
      location = CallSite(cu, &scopes[i]);
    }
    free(scopes);
  }
  outer.location = location;
  lines.push_back(std::move(outer));
  return lines;
}

}  // namespace qvrpc
