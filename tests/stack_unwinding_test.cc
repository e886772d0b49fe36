// The unwinder's parts on hand-made input: modules from captured maps text,
// call instructions before return addresses, CFI expressions, where debug
// files are looked for, a line program, and how frames and stack ends read.

#include <dlfcn.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <libelf.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/call_instruction.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/debug_file.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/elf_image.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/frame_rules.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/line_table.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/module_map.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/own_memory.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_dump_format.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_list.h"

namespace qvrpc {
namespace {

using ::testing::ElementsAre;

// Two layers are checked on one text: ModuleRangesFromMaps, which groups lines into ranges, and
// ModuleMap, which answers lookups by address. Mappings with no executable line, such as the font,
// the perf ring, the stack and [vvar], must yield no module.
TEST(ModuleMapTest, ModulesAreTheLinesOfOneFileTheVdsoOrAnonymousCode) {
  // A host's maps: the executable, its heap, libc with a JIT page right
  // after its last line, a data file, perf's ring, named anonymous code, the
  // vDSO, a library replaced on disk since it was mapped.
  const char* kMaps =
      "55d0c2a00000-55d0c2a01000 r--p 00000000 fd:01 1001   /usr/bin/host\n"
      "55d0c2a01000-55d0c2a05000 r-xp 00001000 fd:01 1001   /usr/bin/host\n"
      "55d0c2a05000-55d0c2a06000 r--p 00005000 fd:01 1001   /usr/bin/host\n"
      "55d0c2a06000-55d0c2a07000 rw-p 00006000 fd:01 1001   /usr/bin/host\n"
      "55d0c2a07000-55d0c2a08000 rw-p 00000000 00:00 0 \n"
      "55d0c3000000-55d0c3021000 rw-p 00000000 00:00 0      [heap]\n"
      "7f1c2a000000-7f1c2a028000 r--p 00000000 fd:01 2002   /usr/lib/x86_64-linux-gnu/libc.so.6\n"
      "7f1c2a028000-7f1c2a19d000 r-xp 00028000 fd:01 2002   /usr/lib/x86_64-linux-gnu/libc.so.6\n"
      "7f1c2a19d000-7f1c2a1f5000 r--p 0019d000 fd:01 2002   /usr/lib/x86_64-linux-gnu/libc.so.6\n"
      "7f1c2a1f5000-7f1c2a1f9000 rw-p 001f4000 fd:01 2002   /usr/lib/x86_64-linux-gnu/libc.so.6\n"
      "7f1c2a1f9000-7f1c2a1fa000 r-xp 00000000 00:00 0 \n"
      "7f1c2b000000-7f1c2b100000 r--p 00000000 fd:01 3003   /usr/share/fonts/font.ttf\n"
      "7f1c2c000000-7f1c2c009000 rw-s 00000000 00:0f 1060   anon_inode:[perf_event]\n"
      "7f1c2d000000-7f1c2d001000 r-xp 00000000 00:00 0      [anon:jit code]\n"
      "7f1c2e000000-7f1c2e001000 r-xp 00000000 fd:01 4004   /opt/lib/libold.so (deleted)\n"
      "7ffd5a1a0000-7ffd5a1c1000 rw-p 00000000 00:00 0      [stack]\n"
      "7ffd5a1fc000-7ffd5a200000 r--p 00000000 00:00 0      [vvar]\n"
      "7ffd5a200000-7ffd5a202000 r-xp 00000000 00:00 0      [vdso]\n";
  std::vector<ModuleRange> modules = ModuleRangesFromMaps(kMaps);
  std::vector<std::string> names;
  for (const ModuleRange& module : modules) names.push_back(module.name);
  // Modules come in address order. A range keeps the name as maps gives it, full path and
  // "(deleted)" suffix included; only display_name() below shortens a path.
  EXPECT_THAT(names, ElementsAre("/usr/bin/host", "/usr/lib/x86_64-linux-gnu/libc.so.6",
                                 "[anonymous executable memory]", "[anon:jit code]",
                                 "/opt/lib/libold.so (deleted)", "[vdso]"));
  ASSERT_EQ(modules.size(), 6u);
  EXPECT_EQ(modules[0].start, 0x55d0c2a00000u);
  EXPECT_EQ(modules[0].end, 0x55d0c2a07000u);  // Not the anonymous line after it.
  // The read-only and writable lines belong to the module as well as the r-xp one, so an address
  // in any of the four finds it.
  EXPECT_EQ(modules[0].lines.size(), 4u);
  // Executability is decided by line, not by module: 0x7f1c2a100000 lies in libc's r-xp line
  // (28000 to 19d000), while 0x7f1c2a1f5000 is the first byte of its rw-p line.
  EXPECT_TRUE(modules[1].Executable(0x7f1c2a100000));
  EXPECT_FALSE(modules[1].Executable(0x7f1c2a1f5000));
  EXPECT_EQ(modules[2].kind, ModuleRange::Kind::kAnonymous);
  // The JIT page starts at the very address where libc ends. Adjacency alone must not join them,
  // or JIT frames would be credited to libc.
  EXPECT_EQ(modules[2].start, 0x7f1c2a1f9000u);
  EXPECT_EQ(modules[5].kind, ModuleRange::Kind::kVdso);

  // The constructor's path is what main_executable() is judged by, so it has to match the name in
  // the maps text exactly.
  ModuleMap map("/usr/bin/host");
  map.Update(kMaps);
  ASSERT_NE(map.Find(0x7f1c2a1f9010), nullptr);
  EXPECT_EQ(map.Find(0x7f1c2a1f9010)->display_name(), "[anonymous executable memory]");
  // Anonymous code has no file to take a load address from; its base is simply the start of the
  // mapping.
  EXPECT_EQ(map.Find(0x7f1c2a1f9010)->base(), 0x7f1c2a1f9000u);
  EXPECT_EQ(map.Find(0x7f1c2a100000)->display_name(), "libc.so.6");
  EXPECT_TRUE(map.Find(0x55d0c2a02000)->main_executable());
  EXPECT_EQ(map.Find(0x55d0c3000100), nullptr);  // The heap is no module.
  EXPECT_TRUE(map.Executable(0x55d0c2a02000));
  // This address is inside the host module but in its writable line, so finding a module is not
  // enough to accept an address as code.
  EXPECT_FALSE(map.Executable(0x55d0c2a06000));

  EXPECT_FALSE(ParseMapsLine("").has_value());
  // The end address is absent here, so there is no "start-end" range to parse and the line is
  // refused as a whole.
  EXPECT_FALSE(ParseMapsLine("55d0c2a01000 r-xp 00001000 fd:01 1001 /x").has_value());
  std::optional<MapsLine> spaced =
      ParseMapsLine("1000-2000 r-xp 00000000 fd:01 7   /tmp/a name with spaces");
  ASSERT_TRUE(spaced.has_value());
  // The name is the rest of the line after the inode and its padding. Splitting on every space
  // would leave only "/tmp/a".
  EXPECT_EQ(spaced->name, "/tmp/a name with spaces");
}

// Callers may hold a Module pointer across an Update as long as its mapping stays the same.
// Update's result tells whether the set of modules changed, and generation() changes when a module
// is added.
TEST(ModuleMapTest, UpdateKeepsModulesMappedAsBefore) {
  const std::string kLibrary =
      "7f1c2a000000-7f1c2a001000 r-xp 00000000 fd:01 2002   /usr/lib/libx.so\n";
  const std::string kJit = "7f1c2b000000-7f1c2b001000 r-xp 00000000 00:00 0 \n";
  ModuleMap map("/usr/bin/host");
  map.Update(kLibrary);
  Module* library = map.Find(0x7f1c2a000010);
  const uint64_t generation = map.generation();
  // The same text again is no change, so this returns false and the pointer taken before stays the
  // one Find gives.
  EXPECT_FALSE(map.Update(kLibrary));
  EXPECT_EQ(map.Find(0x7f1c2a000010), library);
  // Adding a mapping must not rebuild the library's Module; only the new one is created.
  EXPECT_TRUE(map.Update(kLibrary + kJit));
  EXPECT_EQ(map.Find(0x7f1c2a000010), library);
  EXPECT_NE(map.Find(0x7f1c2b000010), nullptr);
  EXPECT_NE(map.generation(), generation);
  // The library's line is gone, so Find no longer knows its address. From here on the old pointer
  // must not be used, and the test does not touch it again.
  EXPECT_TRUE(map.Update(kJit));
  EXPECT_EQ(map.Find(0x7f1c2a000010), nullptr);
}

// A module whose mapped file is not the one at its path now is read from
// memory: the same exported names, the same unwind tables, as its file
// gives. libelf is a module of this test's own; its lines are drawn once
// with another inode, once under the path of another file (libdw's) with
// that file's device and inode, whose build id is not libelf's.
TEST(ModuleMapTest, ModuleNotTheFileAtItsPathIsReadFromMemory) {
  Dl_info elf_info, dw_info;
  const auto function = reinterpret_cast<uint64_t>(&elf_version);
  // dladdr names the shared object that holds an address; this is how the test learns which file
  // libelf and libdw were loaded from.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(function), &elf_info), 0);
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&dwarf_begin), &dw_info), 0);
  char elf_path[PATH_MAX], dw_path[PATH_MAX];
  // dladdr may report a symlink such as libelf.so.1, but maps shows the resolved file. Without
  // realpath no line would equal elf_path and the text built below would stay empty.
  ASSERT_NE(realpath(elf_info.dli_fname, elf_path), nullptr);
  ASSERT_NE(realpath(dw_info.dli_fname, dw_path), nullptr);
  struct stat dw_status;
  ASSERT_EQ(stat(dw_path, &dw_status), 0);
  std::optional<std::string> maps = ReadProcFile("/proc/self/maps");
  ASSERT_TRUE(maps.has_value());

  // The fields say how libelf's own maps lines are rewritten; the empty string and 0 stand for
  // values that are only known once a line has been parsed.
  struct Case {
    const char* what;
    std::string device;  // Empty: the line's own.
    uint64_t inode;      // 0: the line's own plus one.
    const char* path;
  };
  // The first case fails on the inode alone. The second has a device, inode and path that agree
  // with each other, so only comparing build ids can show that the file is not what is mapped.
  const Case kCases[] = {
      {"another inode", "", 0, elf_path},
      {"another build",
       absl::StrFormat("%02x:%02x", major(dw_status.st_dev), minor(dw_status.st_dev)),
       dw_status.st_ino, dw_path},
  };
  // The yardstick: the same function looked up through the process's real mappings, where file and
  // memory agree.
  ModuleMap from_file("/usr/bin/host");
  ASSERT_TRUE(from_file.Reread().ok());
  Module* file = from_file.Find(function);
  ASSERT_NE(file, nullptr);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string moved;  // The library's lines only, drawn as the case says.
    for (absl::string_view text : absl::StrSplit(*maps, '\n', absl::SkipEmpty())) {
      std::optional<MapsLine> line = ParseMapsLine(text);
      ASSERT_TRUE(line.has_value()) << text;
      // Other modules are dropped, so the function can only be found through the rewritten lines.
      if (line->name != elf_path) continue;
      // Addresses and offsets stay true, since the memory behind them is what gets read. Only
      // executability survives from the permissions: an rw-p line comes out as r--p.
      absl::StrAppendFormat(&moved, "%x-%x %s %08x %s %d %s\n", line->start, line->end,
                            line->executable ? "r-xp" : "r--p", line->offset,
                            c.device.empty() ? line->device : c.device,
                            c.inode != 0 ? c.inode : line->inode + 1, c.path);
    }
    ASSERT_FALSE(moved.empty());
    ModuleMap from_memory("/usr/bin/host");
    from_memory.Update(moved);
    Module* memory = from_memory.Find(function);
    ASSERT_NE(memory, nullptr);
    // The base follows from addresses and offsets, which were not altered, so it must not depend
    // on where the contents were read.
    EXPECT_EQ(memory->base(), file->base());
    // One byte past the entry asks for the symbol that covers an address, not one that starts
    // there; start must still come back as the entry.
    std::optional<ModuleSymbol> symbol = memory->SymbolAt(function + 1);
    ASSERT_TRUE(symbol.has_value());
    EXPECT_STREQ(symbol->name, "elf_version");
    EXPECT_EQ(symbol->start, function);
    // Both the entry and an address within the function need rules, and these must come from
    // .eh_frame, which is part of the loaded image and so can be read from memory.
    for (uint64_t address : {function, function + 4}) {
      const FrameRules& rules = memory->RulesAt(address);
      EXPECT_TRUE(rules.found && rules.from_eh_frame);
      EXPECT_EQ(rules.cfa.size(), file->RulesAt(address).cfa.size());
    }
    std::optional<Module::CodeRange> code = memory->CodeRangeAt(function);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(code->start, function);
  }
}

TEST(CallInstructionTest, TellsWhichCallCouldEndAtAReturnAddress) {
  struct Case {
    // The bytes are laid so that the last one sits at 0xfff, just before the return address.
    std::vector<uint8_t> bytes;  // Ending at the return address 0x1000.
    std::optional<uint64_t> direct;
    bool indirect;
  };
  // A rel32 operand is little-endian and counts from the end of the call, which is the return
  // address: fb ff ff ff is -5, giving 0xffb, and 00 01 00 00 is 0x100, giving 0x1100. For opcode
  // ff the middle three bits of the next byte decide: d0 has 2, a call, while e0 has 4, a jump.
  const Case kCases[] = {
      {{0xe8, 0xfb, 0xff, 0xff, 0xff}, 0x1000 - 5, false},  // call rel32, to itself.
      {{0xe8, 0x00, 0x01, 0x00, 0x00}, 0x1100, false},
      {{0xff, 0xd0}, std::nullopt, true},                          // call *%rax
      {{0x41, 0xff, 0xd3}, std::nullopt, true},                    // call *%r11
      {{0xff, 0x15, 0x10, 0x20, 0x00, 0x00}, std::nullopt, true},  // call *disp(%rip)
      {{0xff, 0x50, 0x08}, std::nullopt, true},                    // call *8(%rax)
      {{0xff, 0x54, 0x24, 0x08}, std::nullopt, true},              // call *8(%rsp)
      {{0xff, 0x94, 0x24, 0x00, 0x01, 0x00, 0x00}, std::nullopt, true},
      {{0x48, 0x89, 0xc7}, std::nullopt, false},  // mov %rax, %rdi
      {{0xff, 0xe0}, std::nullopt, false},        // jmp *%rax
      {{0xc3}, std::nullopt, false},
  };
  for (const Case& c : kCases) {
    // Cases shorter than kLongestCall keep nops in front, so no stray byte there can pass for the
    // start of a longer call. A case longer than kLongestCall would make the copy begin before the
    // array.
    uint8_t before[kLongestCall] = {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};
    memcpy(before + kLongestCall - c.bytes.size(), c.bytes.data(), c.bytes.size());
    CallBefore call = DecodeCallBefore(before, 0x1000);
    EXPECT_EQ(call.direct_target, c.direct) << testing::PrintToString(c.bytes);
    EXPECT_EQ(call.indirect, c.indirect) << testing::PrintToString(c.bytes);
  }
  const uint8_t jmp[] = {0xe9, 0x10, 0x00, 0x00, 0x00};
  // The displacement counts from the end of the instruction: 0x2000 + 5 + 0x10 = 0x2015.
  EXPECT_EQ(DirectJumpTarget(jmp, sizeof jmp, 0x2000), 0x2015u);
  // A conditional jump with a two-byte opcode is 6 bytes long; f0 ff ff ff is -16, so the target
  // is 0x2006 - 0x10 = 0x1ff6.
  const uint8_t jne[] = {0x0f, 0x85, 0xf0, 0xff, 0xff, 0xff};
  EXPECT_EQ(DirectJumpTarget(jne, sizeof jne, 0x2000), 0x2000u + 6 - 16);
  // With one byte of the displacement cut off there is no target to give, rather than a read past
  // the size passed in.
  EXPECT_EQ(DirectJumpTarget(jne, 5, 0x2000), std::nullopt);
  const uint8_t call[] = {0xe8, 0, 0, 0, 0};
  // A call has the same operand form as jmp rel32 but comes back, so it does not count as a jump.
  EXPECT_EQ(DirectJumpTarget(call, sizeof call, 0x2000), std::nullopt);
}

TEST(CallInstructionTest, TellsRetpolineThunksFromOtherCode) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool thunk;
  };
  // The call skips 7 bytes: pause (2), lfence (3) and the short jmp (2), whose f9 is -7 and leads
  // back to the pause. The first two rows stop after 16 bytes, before the ret, so a thunk must be
  // known by its head. The last row ends inside the call's operand and must be refused without
  // reading on.
  const Case kCases[] = {
      // GCC's __x86_indirect_thunk_rax: call 1f; 2: pause; lfence; jmp 2b;
      // 1: mov %rax, (%rsp); ret.
      {{0xe8, 0x07, 0, 0, 0, 0xf3, 0x90, 0x0f, 0xae, 0xe8, 0xeb, 0xf9, 0x48, 0x89, 0x04, 0x24},
       true},
      // __x86_return_thunk: call 1f; 2: pause; lfence; jmp 2b; 1: lea 8(%rsp), %rsp; ret.
      {{0xe8, 0x07, 0, 0, 0, 0xf3, 0x90, 0x0f, 0xae, 0xe8, 0xeb, 0xf9, 0x48, 0x8d, 0x64, 0x24},
       true},
      {{0xe8, 0x07, 0, 0, 0, 0x0f, 0xae, 0xe8, 0xeb, 0xfb}, true},      // Without the pause.
      {{0x0f, 0xae, 0xe8, 0xff, 0xe0}, true},                           // lfence; jmp *%rax
      {{0x0f, 0xae, 0xe8, 0x41, 0xff, 0xe3}, true},                     // lfence; jmp *%r11
      {{0xe8, 0x00, 0x10, 0, 0, 0xf3, 0x90, 0x0f, 0xae, 0xe8}, false},  // A call far on.
      {{0xe8, 0x07, 0, 0, 0, 0x48, 0x89, 0xc7}, false},                 // Any call.
      {{0x0f, 0xae, 0xe8, 0xc3}, false},                                // lfence; ret
      {{0x55, 0x48, 0x89, 0xe5}, false},
      {{0xe8, 0x07}, false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(IsRetpolineThunk(c.bytes.data(), c.bytes.size()), c.thunk)
        << testing::PrintToString(c.bytes);
  }
}

// number and number2 are the operands as libdw decodes them; DW_OP_bregx, for one, has its
// register in the first and its offset in the second. offset is the operation's byte position in
// the expression and matters only where branches are taken.
Dwarf_Op Op(uint8_t atom, Dwarf_Word number = 0, Dwarf_Word number2 = 0, Dwarf_Word offset = 0) {
  return Dwarf_Op{.atom = atom, .number = number, .number2 = number2, .offset = offset};
}

TEST(FrameRulesTest, EvaluatesTheExpressionsCompilersAndLinkersWrite) {
  OwnMemory memory;
  MachineRegisters registers;
  registers.Set(MachineRegisters::kStackPointer, 0x7000);
  // GNU ld's PLT: CFA = rsp + 8, 8 more once the stub has pushed (at 11
  // bytes into its 16).
  const std::vector<Dwarf_Op> plt = {Op(DW_OP_breg7, 8), Op(DW_OP_breg16, 0), Op(DW_OP_lit15),
                                     Op(DW_OP_and),      Op(DW_OP_lit11),     Op(DW_OP_ge),
                                     Op(DW_OP_lit3),     Op(DW_OP_shl),       Op(DW_OP_plus)};
  // 0x401030 & 15 is 0, and 0 >= 11 gives 0, so nothing is added: 0x7000 + 8 = 0x7008.
  registers.Set(MachineRegisters::kProgramCounter, 0x401030);
  EXPECT_EQ(EvaluateExpression(plt, registers, std::nullopt, memory).value, 0x7008u);
  // 0x40103b & 15 is 11, and 11 >= 11 gives 1; shifted left by 3 that adds 8, so the CFA is
  // 0x7010.
  registers.Set(MachineRegisters::kProgramCounter, 0x40103b);
  EXPECT_EQ(EvaluateExpression(plt, registers, std::nullopt, memory).value, 0x7010u);

  // A realigned frame: CFA = *(rbp - 8), read from this process's memory.
  uint64_t frame[2] = {0x7123, 0};
  const std::vector<Dwarf_Op> realigned = {Op(DW_OP_breg6, static_cast<Dwarf_Word>(-8)),
                                           Op(DW_OP_deref)};
  // rbp has not been set yet. The evaluator names the register it lacks instead of taking it as 0,
  // so a caller can tell a gap in its knowledge from a bad expression.
  ExpressionValue without_rbp = EvaluateExpression(realigned, registers, std::nullopt, memory);
  EXPECT_EQ(without_rbp.outcome, ExpressionValue::Outcome::kNeedsRegister);
  EXPECT_EQ(without_rbp.missing_register, MachineRegisters::kFramePointer);
  // With rbp at frame[1], rbp - 8 is the address of frame[0], which holds 0x7123.
  registers.Set(MachineRegisters::kFramePointer, reinterpret_cast<uint64_t>(&frame[1]));
  EXPECT_EQ(EvaluateExpression(realigned, registers, std::nullopt, memory).value, 0x7123u);
  // rbp - 8 is now address 8, which is not mapped. The read has to fail as an outcome and not
  // fault, since registers recovered from a stack may hold anything.
  registers.Set(MachineRegisters::kFramePointer, 16);
  EXPECT_EQ(EvaluateExpression(realigned, registers, std::nullopt, memory).outcome,
            ExpressionValue::Outcome::kUnreadable);

  // A saved register: at CFA - 16 (a location), or a value. (Pages read so
  // far are cached: this stack's is read anew.)
  uint64_t saved[2] = {0xabc, 0};
  memory.Reset();
  // The CFA is placed 16 bytes above saved[0], so that CFA - 16 is exactly the slot holding 0xabc.
  const uint64_t cfa = reinterpret_cast<uint64_t>(&saved[0]) + 16;
  const std::vector<Dwarf_Op> at_cfa = {Op(DW_OP_call_frame_cfa),
                                        Op(DW_OP_plus_uconst, static_cast<Dwarf_Word>(-16))};
  // Here the result is a location, so the value is what memory holds there. The CFA expressions
  // above, evaluated with no CFA given, yield the computed address itself.
  EXPECT_EQ(EvaluateExpression(at_cfa, registers, cfa, memory).value, 0xabcu);
  std::vector<Dwarf_Op> value = at_cfa;
  // DW_OP_stack_value says that the top of the stack is the value, not its address, so the same
  // computation now gives CFA - 16 unread.
  value.push_back(Op(DW_OP_stack_value));
  EXPECT_EQ(EvaluateExpression(value, registers, cfa, memory).value, cfa - 16);

  // Branches go by the operations' offsets; an unknown operation, an empty
  // stack or a loop is refused.
  const std::vector<Dwarf_Op> branch = {Op(DW_OP_lit1, 0, 0, 0), Op(DW_OP_bra, 1, 0, 1),
                                        Op(DW_OP_lit5, 0, 0, 4), Op(DW_OP_lit7, 0, 0, 5)};
  // DW_OP_bra takes 3 bytes and its operand counts from the next operation: 1 + 3 + 1 = 5, the
  // offset of lit7. The popped 1 is not zero, so the branch is taken.
  EXPECT_EQ(EvaluateExpression(branch, registers, std::nullopt, memory).value, 7u);
  // The skip ends at offset 3, and 3 - 3 = 0 leads back to itself. Evaluation must give up by
  // itself, as malformed unwind data could otherwise hang the dump.
  const std::vector<Dwarf_Op> loop = {Op(DW_OP_skip, static_cast<Dwarf_Word>(-3), 0, 0)};
  EXPECT_EQ(EvaluateExpression(loop, registers, std::nullopt, memory).outcome,
            ExpressionValue::Outcome::kInvalid);
  EXPECT_EQ(EvaluateExpression({Op(DW_OP_plus)}, registers, std::nullopt, memory).outcome,
            ExpressionValue::Outcome::kInvalid);
  // DW_OP_piece describes a value split over several places, which has no single result to return.
  EXPECT_EQ(EvaluateExpression({Op(DW_OP_piece, 8)}, registers, std::nullopt, memory).outcome,
            ExpressionValue::Outcome::kInvalid);
}

TEST(FrameRulesTest, StepGivesTheCallerOrSaysWhatIsMissing) {
  OwnMemory memory;
  // A frame-pointer function: CFA = rbp + 16, RA at CFA - 8, RBP at CFA - 16.
  uint64_t record[2] = {0x5555, 0x401234};
  FrameRules rules;
  rules.found = true;
  // For DW_OP_bregx the register number is the first operand and the 16 is the second. With rbp at
  // record[0] the CFA is just past the array, record[1] is the return address and record[0] the
  // saved rbp.
  rules.cfa = {Op(DW_OP_bregx, MachineRegisters::kFramePointer, 16)};
  rules.registers[MachineRegisters::kProgramCounter] = {
      RegisterRule::Kind::kExpression,
      0,
      {Op(DW_OP_call_frame_cfa), Op(DW_OP_plus_uconst, static_cast<Dwarf_Word>(-8))}};
  rules.registers[MachineRegisters::kFramePointer] = {
      RegisterRule::Kind::kExpression,
      0,
      {Op(DW_OP_call_frame_cfa), Op(DW_OP_plus_uconst, static_cast<Dwarf_Word>(-16))}};
  rules.registers[3] = {RegisterRule::Kind::kSameValue, 0, {}};  // rbx
  rules.registers[0] = {RegisterRule::Kind::kSameValue, 0, {}};  // rax: not kept across a call
  // rbp is left unset at first, though the CFA rule depends on it.
  MachineRegisters callee;
  callee.Set(MachineRegisters::kStackPointer, 0x1000);
  callee.Set(MachineRegisters::kProgramCounter, 0x401000);
  callee.Set(0, 1);
  callee.Set(3, 2);

  FrameStep step = StepFrame(rules, callee, memory);
  // The step names the missing register rather than failing outright, which leaves the caller free
  // to find a CFA in another way, as the search case below does.
  EXPECT_EQ(step.outcome, FrameStep::Outcome::kNeedsRegister);
  EXPECT_EQ(step.missing_register, MachineRegisters::kFramePointer);

  callee.Set(MachineRegisters::kFramePointer, reinterpret_cast<uint64_t>(&record[0]));
  step = StepFrame(rules, callee, memory);
  ASSERT_EQ(step.outcome, FrameStep::Outcome::kCaller);
  EXPECT_EQ(step.caller.value[MachineRegisters::kProgramCounter], 0x401234u);
  EXPECT_EQ(step.caller.value[MachineRegisters::kFramePointer], 0x5555u);
  // No rule is given for rsp: on x86-64 the caller's stack pointer is by definition the CFA.
  EXPECT_EQ(step.caller.value[MachineRegisters::kStackPointer],
            reinterpret_cast<uint64_t>(&record[0]) + 16);
  EXPECT_TRUE(step.caller.Has(3));
  // rax has the same rule as rbx, but a call may overwrite it, so its value in the callee says
  // nothing about the caller and is dropped.
  EXPECT_FALSE(step.caller.Has(0));

  // A CFA the stack search chose replaces the rule.
  step = StepFrame(rules, MachineRegisters{}, memory, reinterpret_cast<uint64_t>(&record[0]) + 16);
  // This works with no registers at all, because the rules for the return address and rbp are
  // written relative to the CFA only.
  ASSERT_EQ(step.outcome, FrameStep::Outcome::kCaller);
  EXPECT_EQ(step.caller.value[MachineRegisters::kProgramCounter], 0x401234u);

  // An undefined return address is how unwind information marks the outermost frame. It is a
  // proper end of the stack, unlike the kInvalid below for rules that were not found.
  rules.registers[MachineRegisters::kProgramCounter] = {RegisterRule::Kind::kUndefined, 0, {}};
  EXPECT_EQ(StepFrame(rules, callee, memory).outcome, FrameStep::Outcome::kOutermost);
  EXPECT_EQ(StepFrame(FrameRules{}, callee, memory).outcome, FrameStep::Outcome::kInvalid);
}

TEST(DebugFileTest, LooksWhereTheToolchainPutsDebugFilesAndChecksTheCrc) {
  // The first byte names the directory and the rest the file: ab/cdef01.debug.
  const uint8_t build_id[] = {0xab, 0xcd, 0xef, 0x01};
  std::vector<DebugFileCandidate> candidates =
      DebugFileCandidates("/usr/lib/x86_64-linux-gnu/libfoo.so.1", build_id, "libfoo.so.1.debug");
  std::vector<std::pair<std::string, DebugFileCandidate::Check>> got;
  for (const DebugFileCandidate& candidate : candidates)
    got.emplace_back(candidate.path, candidate.check);
  using Check = DebugFileCandidate::Check;
  // Order matters, as the build id path comes first. The debuglink is then tried beside the
  // module, in .debug there, and under /usr/lib/debug plus the module's directory. Each entry
  // carries the check its file must pass, since a file with the right name can belong to another
  // build.
  EXPECT_THAT(
      got,
      ElementsAre(
          std::pair{std::string("/usr/lib/debug/.build-id/ab/cdef01.debug"), Check::kBuildId},
          std::pair{std::string("/usr/lib/x86_64-linux-gnu/libfoo.so.1.debug"), Check::kCrc},
          std::pair{std::string("/usr/lib/x86_64-linux-gnu/.debug/libfoo.so.1.debug"), Check::kCrc},
          std::pair{std::string("/usr/lib/debug/usr/lib/x86_64-linux-gnu/"
                                "libfoo.so.1.debug"),
                    Check::kCrc}));
  // No build id, and a debuglink that names a path: nothing to look at.
  EXPECT_TRUE(DebugFileCandidates("/usr/lib/libfoo.so", {}, "../etc/passwd").empty());
  // A debuglink naming the module itself is not its debug file.
  EXPECT_EQ(DebugFileCandidates("/opt/x/libfoo.so", {}, "libfoo.so").size(), 2u);

  // The usual check input for CRC-32, whose known result is 0xcbf43926. The length 9 leaves out
  // the terminating NUL.
  const char kCheck[] = "123456789";
  EXPECT_EQ(DebuglinkCrc(0, absl::MakeConstSpan(reinterpret_cast<const uint8_t*>(kCheck), 9)),
            0xcbf43926u);
  char path[] = "/tmp/debuglink-crc-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Long enough that a reader with a modest buffer has to carry the CRC from one piece to the
  // next, which is what DebuglinkCrc's first argument is for.
  std::string contents(200000, 'q');
  ASSERT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  // The write left the descriptor's position at the end of the file, so FileDebuglinkCrc has to
  // read from the start whatever the position is.
  EXPECT_EQ(FileDebuglinkCrc(fd),
            DebuglinkCrc(0, absl::MakeConstSpan(reinterpret_cast<const uint8_t*>(contents.data()),
                                                contents.size())));
  close(fd);
  unlink(path);
}

TEST(ElfImageTest, ReadsOnlyThePickedSections) {
  int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The picker sees each section's name and header and keeps .text alone; the last argument of
  // Read bounds the size, here 1 GiB.
  auto only_text = [](absl::string_view name, const GElf_Shdr&) { return name == ".text"; };
  absl::StatusOr<std::unique_ptr<ElfImage>> image = ElfImage::Read(fd, only_text, 1 << 30);
  ASSERT_TRUE(image.ok()) << image.status();
  Elf* elf = (*image)->elf();
  size_t names = 0;
  // Names must stay readable for the loop below, so the section name table is there although the
  // picker did not ask for it.
  ASSERT_EQ(elf_getshdrstrndx(elf, &names), 0);
  int text = 0, kept = 0;
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr header;
    ASSERT_NE(gelf_getshdr(scn, &header), nullptr);
    const std::string name = elf_strptr(elf, names, header.sh_name);
    // Sections not picked still have headers but appear as SHT_NOBITS, without contents. Counting
    // the others, apart from the name table, shows what was really read.
    if (header.sh_type != SHT_NOBITS && name != ".shstrtab") ++kept;
    if (name != ".text") continue;
    ++text;
    Elf_Data* data = elf_getdata(scn, nullptr);
    ASSERT_NE(data, nullptr);
    std::string bytes(data->d_size, '\0');
    // sh_offset still means the place in the original file, so the same bytes can be fetched
    // straight from it and compared.
    ASSERT_EQ(pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(header.sh_offset)),
              static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(memcmp(bytes.data(), data->d_buf, bytes.size()), 0);
  }
  EXPECT_EQ(text, 1);
  EXPECT_EQ(kept, 1);
  // A limit of 16 bytes cannot hold the image. That is reported as ResourceExhausted, which a
  // caller can tell apart from a file that is not ELF.
  EXPECT_TRUE(absl::IsResourceExhausted(ElfImage::Read(fd, only_text, 16).status()));
  close(fd);

  int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // /dev/null opens but has no bytes, so even the ELF header is absent and an error must come
  // back.
  EXPECT_FALSE(ElfImage::Read(null, only_text, 1 << 30).ok());
  close(null);
}

// A DWARF 4 line program, written out byte by byte.
class LineProgram {
 public:
  LineProgram& Byte(uint8_t value) {
    bytes_.push_back(static_cast<char>(value));
    return *this;
  }
  LineProgram& Text(const char* text) {
    bytes_.append(text, strlen(text) + 1);
    return *this;
  }
  // An extended opcode is a 0, a length, then the opcode and its operand. The length is 9: one
  // byte of opcode and eight of address, copied in the machine's own byte order.
  LineProgram& Address(uint64_t address) {
    Byte(0).Byte(9).Byte(DW_LNE_set_address);
    bytes_.append(reinterpret_cast<const char*>(&address), 8);
    return *this;
  }
  LineProgram& EndSequence() { return Byte(0).Byte(1).Byte(DW_LNE_end_sequence); }

  // The unit: header (line_base -5, line_range 14, opcode_base 13), one
  // directory, two files, then the program.
  std::string Unit() const {
    std::string header;
    header += '\x01';  // minimum_instruction_length
    header += '\x01';  // maximum_operations_per_instruction
    header += '\x01';  // default_is_stmt
    header += static_cast<char>(-5);
    header += '\x0e';
    header += '\x0d';
    // Operand counts of standard opcodes 1 to 12, one less than opcode_base 13. Here and below the
    // lengths are passed explicitly because the text holds NUL bytes, at which a plain append
    // would stop.
    header.append("\x00\x01\x01\x01\x01\x00\x00\x00\x01\x00\x00\x01", 12);
    // Directory 1 is "src"; the second NUL ends the directory list.
    header.append("src\0\0", 5);
    // After the name come directory 1, then modification time and size, both 0.
    header.append("a.c\0\x01\x00\x00", 7);
    // The path is absolute, so its directory index 0 must not be put in front of it.
    header.append("/abs/b.h\0\x00\x00\x00", 12);
    header += '\0';
    std::string unit;
    const uint16_t version = 4;
    // header_length counts only what follows the field itself, so the program starts right after
    // these bytes.
    const uint32_t header_length = static_cast<uint32_t>(header.size());
    unit.append(reinterpret_cast<const char*>(&version), 2);
    unit.append(reinterpret_cast<const char*>(&header_length), 4);
    unit += header + bytes_;
    // The unit's length likewise leaves out its own 4 bytes, which are put in front last, once
    // everything else has been built.
    const uint32_t length = static_cast<uint32_t>(unit.size());
    return std::string(reinterpret_cast<const char*>(&length), 4) + unit;
  }

 private:
  std::string bytes_;
};

TEST(LineTableTest, FindsTheRowAsLibdwDoes) {
  LineProgram program;
  // 0x1000 line 1; 0x1004 line 3; 0x1004 line 4 (the later row at one
  // address counts); 0x1010 ends. Then a second sequence in b.h.
  program.Address(0x1000).Byte(DW_LNS_copy);
  program.Byte(13 + (2 - -5) + 14 * 4);  // Special: +4 bytes, +2 lines.
  program.Byte(DW_LNS_advance_line).Byte(1).Byte(DW_LNS_copy);
  program.Byte(DW_LNS_advance_pc).Byte(12).EndSequence();
  // The line goes from 1 to 1 + 9 = 10, in file 2.
  program.Address(0x2000).Byte(DW_LNS_set_file).Byte(2).Byte(DW_LNS_advance_line).Byte(9);
  program.Byte(DW_LNS_copy).Byte(DW_LNS_const_add_pc).EndSequence();
  // Four bytes in front put the unit at offset 4, the offset given to Decode, so a decoder that
  // started at 0 would fail.
  const std::string unit = std::string("junk") + program.Unit();
  std::unique_ptr<LineTable> table =
      LineTable::Decode({.line = unit, .line_strings = "", .strings = ""}, 4, "/build");
  ASSERT_NE(table, nullptr);
  auto at = [&](uint64_t address) {
    std::optional<LineTable::Row> row = table->Find(address);
    return row ? *row->file + ":" + std::to_string(row->line) : std::string("none");
  };
  EXPECT_EQ(at(0xfff), "none");
  EXPECT_EQ(at(0x1000), "src/a.c:1");
  // A row covers every address up to the next row, so 0x1003 still belongs to the one at 0x1000.
  EXPECT_EQ(at(0x1003), "src/a.c:1");
  EXPECT_EQ(at(0x1004), "src/a.c:4");
  EXPECT_EQ(at(0x100f), "src/a.c:4");
  // A sequence's end address is exclusive. The gap up to 0x2000 must give nothing, not the last
  // row before it.
  EXPECT_EQ(at(0x1010), "none");
  EXPECT_EQ(at(0x2000), "/abs/b.h:10");
  EXPECT_EQ(at(0x2010), "/abs/b.h:10");
  EXPECT_EQ(at(0x2011), "none");  // const_add_pc: (255 - 13) / 14 = 17 bytes.
  ASSERT_NE(table->File(1), nullptr);
  EXPECT_EQ(*table->File(1), "src/a.c");
  // In DWARF 4 file numbers start at 1 and this unit has two files, so 3 is past the end.
  EXPECT_EQ(table->File(3), nullptr);

  // Cut short anywhere, or past the section: no table, and no read beyond.
  for (size_t size = 5; size < unit.size() - 4; size += 3) {
    LineTable::Decode({.line = absl::string_view(unit).substr(0, size)}, 4, nullptr);
  }
  // An offset equal to the section's size leaves no bytes even for the length field.
  EXPECT_EQ(LineTable::Decode({.line = unit}, unit.size(), nullptr), nullptr);
}

TEST(OwnMemoryTest, StableCodeOutlivesReset) {
  // Static constant bytes, which neither move nor change while the process runs; that is what
  // ReadStable relies on when what it read is kept beyond a Reset.
  static const char kCode[] = "stable bytes";
  OwnMemory memory;
  char out[sizeof kCode];
  ASSERT_TRUE(memory.ReadStable(reinterpret_cast<uint64_t>(kCode), out, sizeof out));
  memory.Reset();
  ASSERT_TRUE(memory.ReadStable(reinterpret_cast<uint64_t>(kCode), out, sizeof out));
  EXPECT_STREQ(out, kCode);
  // Address 8 is not mapped, so the read must return false instead of faulting.
  EXPECT_FALSE(memory.ReadStable(8, out, 4));
}

TEST(ThreadDumpFormatTest, MarksFramesASearchFoundAndSaysWhyAStackEnds) {
  SymbolLine symbol{.function = "Caller", .module = "host", .in_main_executable = true};
  // The module name is left out because the symbol is in the main executable. The mark warns a
  // reader that this frame was found by searching the stack and not by unwind rules.
  EXPECT_EQ(FormatFrame(3, 0x40, symbol, /*found_by_search=*/true),
            "    #3  0x40 Caller [found by stack search]\n");
  // A complete stack with no frames left out needs no closing line at all.
  EXPECT_EQ(FormatStackEnd(true, 0, ""), "");
  EXPECT_EQ(FormatStackEnd(true, 48, ""),
            "    (48 more frames, down to the thread's first, left out)\n");
  EXPECT_EQ(FormatStackEnd(false, 0, "the last frame has no unwind information"),
            "    (the stack ends here: the last frame has no unwind information)\n");
  // Both notes can apply at once; the count of frames left out comes first, then the reason the
  // stack ends.
  EXPECT_EQ(FormatStackEnd(false, 5, "the stack goes on beyond 65536 frames"),
            "    (5 more frames left out)\n"
            "    (the stack ends here: the stack goes on beyond 65536 frames)\n");
}

}  // namespace
}  // namespace qvrpc
