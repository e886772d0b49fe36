// Debug information read a unit at a time against the same file read whole
// by libdw itself.
#include "qvrpc/qvrpc_internal_service/thread_dump/debug_units.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwelf.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"

namespace qvrpc::testing {
namespace {

class File {
 public:
  explicit File(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~File() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// libc's separate debug file, by the build id of the libc this test runs on.
std::string LibcDebugFile() {
  File libc("/lib/x86_64-linux-gnu/libc.so.6");
  // libelf requires this call before elf_begin, which otherwise fails.
  elf_version(EV_CURRENT);
  Elf* elf = libc.fd() >= 0 ? elf_begin(libc.fd(), ELF_C_READ, nullptr) : nullptr;
  const void* id = nullptr;
  const ssize_t size = elf != nullptr ? dwelf_elf_gnu_build_id(elf, &id) : -1;
  std::string hex;
  // A missing file or build id leaves size at -1 or 0, so the loop adds nothing and the function
  // returns an empty path. The test then cannot open it and is skipped.
  for (ssize_t i = 0; i < size; ++i) {
    char digits[3];
    snprintf(digits, sizeof digits, "%02x", static_cast<const unsigned char*>(id)[i]);
    hex += digits;
  }
  if (elf != nullptr) elf_end(elf);
  if (hex.size() < 3) return "";
  // The first byte of the id names the directory: an id of ab12cd gives .build-id/ab/12cd.debug.
  return absl::StrCat("/usr/lib/debug/.build-id/", hex.substr(0, 2), "/", hex.substr(2), ".debug");
}

// What a unit says of an address: its own name, directory and line
// program, and each scope that holds the address, innermost first, with
// its call site.
std::vector<std::string> WhatTheUnitSays(Dwarf* dwarf, uint64_t address) {
  Dwarf_Die unit;
  if (dwarf_addrdie(dwarf, address, &unit) == nullptr) return {"no unit"};
  Dwarf_Attribute attribute;
  std::vector<std::string> said = {
      dwarf_diename(&unit) != nullptr ? dwarf_diename(&unit) : "",
      dwarf_formstring(dwarf_attr(&unit, DW_AT_comp_dir, &attribute)) ?: ""};
  Dwarf_Word line_program = 0;
  if (dwarf_attr(&unit, DW_AT_stmt_list, &attribute) != nullptr) {
    // Takes the stored offset as it stands, four bytes in 32-bit DWARF. They land in the low half
    // of the zeroed word because the machine is little-endian.
    memcpy(&line_program, attribute.valp, 4);
    said.push_back(absl::StrCat("line program ", line_program));
  }
  Dwarf_Die* scopes = nullptr;
  // The count is -1 on an error and 0 without scopes. The loop is then skipped, and scopes is
  // either null or an array from malloc that the caller frees.
  const int count = dwarf_getscopes(&unit, address, &scopes);
  for (int i = 0; i < count; ++i) {
    Dwarf_Word call_line = 0;
    // call_line stays 0 for a scope without the attribute, such as a function that was not inlined
    // here.
    dwarf_formudata(dwarf_attr(&scopes[i], DW_AT_call_line, &attribute), &call_line);
    const char* name = dwarf_diename(&scopes[i]);
    said.push_back(absl::StrCat(dwarf_tag(&scopes[i]), " ", name != nullptr ? name : "", " ",
                                call_line, " ", dwarf_haspc(&scopes[i], address)));
  }
  free(scopes);
  return said;
}

class DebugUnitsTest : public ::testing::TestWithParam<std::string> {};

// Addresses all over the file, each unit's and a few of each: the units
// that hold them, read into one image, say what the file read whole says.
TEST_P(DebugUnitsTest, UnitsReadAloneSayWhatTheWholeFileSays) {
  const std::string path = GetParam() == "libc"      ? LibcDebugFile()
                           : GetParam() == "zlib" ? QVRPC_SHAPES_DIR "/libstack_shapes_beside.so.debug"
                                                  : QVRPC_SHAPES_DIR
                                     "/.debug/libstack_shapes_linked.so.debug";
  File file(path);
  if (file.fd() < 0) GTEST_SKIP() << "no " << path << " (libc6-dbg)";
  Dwarf* whole = dwarf_begin(file.fd(), DWARF_C_READ);
  ASSERT_NE(whole, nullptr) << dwarf_errmsg(-1);
  Dwarf_Aranges* aranges = nullptr;
  size_t count = 0;
  ASSERT_EQ(dwarf_getaranges(whole, &aranges, &count), 0);
  std::vector<uint64_t> addresses;
  // Bounds the work on large files: 3000 ranges give a stride of 10 and 300 visits, while below
  // 600 ranges the stride is 1 and none is left out.
  for (size_t i = 0; i < count; i += std::max<size_t>(1, count / 300)) {
    Dwarf_Addr start = 0;
    Dwarf_Word length = 0;
    dwarf_getarangeinfo(dwarf_onearange(aranges, i), &start, &length, nullptr);
    // A range of length 12 gives steps 0, 4, 6 and 11. For length 0 the last step wraps to a huge
    // number, and the check below drops all four.
    for (Dwarf_Word step : {Dwarf_Word{0}, length / 3, length / 2, length - 1}) {
      if (step < length) addresses.push_back(start + step);
    }
  }

  absl::StatusOr<std::unique_ptr<DebugUnits>> units = DebugUnits::Open(file.fd());
  ASSERT_TRUE(units.ok()) << units.status();
  std::vector<uint64_t> offsets;
  for (uint64_t address : addresses) {
    std::optional<uint64_t> unit = (*units)->UnitAt(address);
    ASSERT_TRUE(unit.has_value()) << std::hex << address;
    offsets.push_back(*unit);
  }
  // Several addresses fall into one unit, so the offsets are sorted and made distinct before the
  // units are requested.
  std::sort(offsets.begin(), offsets.end());
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  absl::StatusOr<std::unique_ptr<ElfImage>> image =
      (*units)->ReadUnits(file.fd(), offsets, uint64_t{256} << 20);
  ASSERT_TRUE(image.ok()) << image.status();
  Dwarf* read = dwarf_begin_elf((*image)->elf(), DWARF_C_READ, nullptr);
  ASSERT_NE(read, nullptr) << dwarf_errmsg(-1);
  for (uint64_t address : addresses) {
    SCOPED_TRACE(address);
    const std::vector<std::string> expected = WhatTheUnitSays(whole, address);
    // Without this, two readers that both find no unit would agree and the comparison would prove
    // nothing.
    ASSERT_NE(expected.front(), "no unit");
    EXPECT_EQ(WhatTheUnitSays(read, address), expected);
  }
  // This Dwarf was opened on the Elf that image owns, so it has to be ended before image goes out
  // of scope.
  dwarf_end(read);
  dwarf_end(whole);
}

// The first two names are matched in the test body; "plain" takes its last branch, the library
// under .debug.
INSTANTIATE_TEST_SUITE_P(Files, DebugUnitsTest, ::testing::Values("libc", "zlib", "plain"));

TEST(DebugUnitsRefusalTest, UnitsThatPointIntoOthersAreRefusedAtOnce) {
  // dwz moves what units share into partial units they import by offset.
  const std::string dwz = QVRPC_SHAPES_DIR "/libstack_shapes_dwz.so";
  File file(dwz);
  ASSERT_GE(file.fd(), 0) << dwz;
  absl::StatusOr<std::unique_ptr<DebugUnits>> units = DebugUnits::Open(file.fd());
  // The refusal may come from Open or, further down, from ReadUnits; both must report
  // FailedPrecondition.
  if (!units.ok()) {
    EXPECT_TRUE(absl::IsFailedPrecondition(units.status())) << units.status();
    return;
  }
  Dwarf* whole = dwarf_begin(file.fd(), DWARF_C_READ);
  ASSERT_NE(whole, nullptr);
  std::vector<uint64_t> offsets;
  Dwarf_Off offset = 0, next = 0;
  size_t header = 0;
  uint8_t unit_type = 0;
  // Returns 0 for each unit found and sets next to the header offset of the following one; 1 at
  // the end or -1 on an error stops the walk. Asking for every unit makes sure those that import
  // others are among them.
  while (dwarf_next_unit(whole, offset, &next, &header, nullptr, nullptr, nullptr, &unit_type,
                         nullptr, nullptr) == 0) {
    offsets.push_back(offset);
    offset = next;
  }
  dwarf_end(whole);
  absl::StatusOr<std::unique_ptr<ElfImage>> image =
      (*units)->ReadUnits(file.fd(), offsets, uint64_t{256} << 20);
  EXPECT_TRUE(absl::IsFailedPrecondition(image.status())) << image.status();
}

}  // namespace
}  // namespace qvrpc::testing
