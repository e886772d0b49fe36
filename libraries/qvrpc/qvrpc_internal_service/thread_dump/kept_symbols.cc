#include "qvrpc/qvrpc_internal_service/thread_dump/kept_symbols.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qvrpc/qvrpc_internal_service/thread_dump/module_map.h"

namespace qvrpc {
namespace {

// A hash map's node with its key and bucket, beside the value.
constexpr size_t kNodeBytes = 48;
// A heap block's header and rounding.
constexpr size_t kBlockBytes = 16;
// A module's entry: its key, layout and empty maps.
constexpr size_t kModuleBytes = 512;

size_t StringBytes(const std::string& text) {
  return text.size() < sizeof(std::string) - 8 ? 0 : text.capacity() + 1 + kBlockBytes;
}

std::vector<uint64_t> LayoutOf(const ModuleRange& range) {
  std::vector<uint64_t> layout;
  layout.reserve(range.lines.size() * 3 + 1);
  layout.push_back(range.start);
  for (const MapsLine& line : range.lines) {
    layout.push_back(line.start - range.start);
    layout.push_back(line.end - range.start);
    layout.push_back(line.offset);
  }
  return layout;
}

}  // namespace

size_t KeptBytes(const FrameRules& rules) {
  size_t bytes = kNodeBytes + sizeof rules + rules.cfa.capacity() * sizeof(Dwarf_Op) + kBlockBytes;
  for (const RegisterRule& rule : rules.registers) {
    if (rule.ops.capacity() != 0) bytes += rule.ops.capacity() * sizeof(Dwarf_Op) + kBlockBytes;
  }
  return bytes;
}

size_t KeptBytes(const std::optional<KeptModule::Symbol>& symbol) {
  return kNodeBytes + sizeof symbol + (symbol ? StringBytes(symbol->name) : 0);
}

size_t KeptBytes(const std::optional<KeptModule::Plt>& entry) {
  return kNodeBytes + sizeof entry + (entry ? StringBytes(entry->function) : 0);
}

size_t KeptBytes(const std::vector<KeptModule::Line>& lines) {
  size_t bytes =
      kNodeBytes + sizeof lines + lines.capacity() * sizeof(KeptModule::Line) + kBlockBytes;
  for (const KeptModule::Line& line : lines) {
    bytes += StringBytes(line.function) + StringBytes(line.location);
  }
  return bytes;
}

KeptModule* KeptSymbols::For(const ModuleRange& range, const std::string& build_id) {
  std::vector<uint64_t> layout = LayoutOf(range);
  auto it = modules_.find(build_id);
  if (it == modules_.end()) {
    const size_t bytes = kModuleBytes + build_id.size() + layout.size() * sizeof(uint64_t);
    if (bytes_ + bytes > budget_bytes_) return nullptr;
    bytes_ += bytes;
    auto module = std::make_unique<KeptModule>();
    module->bytes = bytes;
    it = modules_.emplace(build_id, Entry{std::move(layout), std::move(module)}).first;
  } else if (it->second.layout != layout) {
    return nullptr;
  }
  it->second.module->last_session = session_;
  return it->second.module.get();
}

bool KeptSymbols::Take(KeptModule& module, size_t bytes) {
  if (bytes_ + bytes > budget_bytes_) return false;
  bytes_ += bytes;
  module.bytes += bytes;
  return true;
}

void KeptSymbols::EndSession() {
  // Full, it would learn nothing more: start again from what the next
  // session needs.
  if (bytes_ >= budget_bytes_ - budget_bytes_ / 8) {
    modules_.clear();
    bytes_ = 0;
    return;
  }
  for (auto it = modules_.begin(); it != modules_.end();) {
    if (it->second.module->last_session == session_) {
      ++it;
      continue;
    }
    bytes_ -= it->second.module->bytes;
    it = modules_.erase(it);
  }
  // What is kept was allocated during the dumps, among their own blocks:
  // left there, each piece would hold its page of the arena after
  // everything around it is freed. A copy made now, when the session's
  // memory is free, packs it together.
  std::unordered_map<std::string, Entry> packed;
  for (const auto& [build_id, entry] : modules_) {
    packed.emplace(build_id, Entry{entry.layout, std::make_unique<KeptModule>(*entry.module)});
  }
  modules_ = std::move(packed);
}

}  // namespace qvrpc
