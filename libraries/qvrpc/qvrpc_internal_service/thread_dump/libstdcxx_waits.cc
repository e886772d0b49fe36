#include "qvrpc/qvrpc_internal_service/thread_dump/libstdcxx_waits.h"

#include <array>

#include "absl/strings/match.h"

namespace qvrpc::libstdcxx {
namespace {

struct NamedUser {
  absl::string_view marker;
  AtomicWaitUser user;
};

// The waiting objects' own code, named as a function or as the scope of the
// predicate the wait code takes.
constexpr std::array<NamedUser, 5> kUsers = {{
    {"std::latch::", AtomicWaitUser::kLatch},
    {"std::counting_semaphore<", AtomicWaitUser::kSemaphore},
    {"std::__atomic_semaphore::", AtomicWaitUser::kSemaphore},
    {"std::barrier<", AtomicWaitUser::kBarrier},
    {"std::__tree_barrier<", AtomicWaitUser::kBarrier},
}};

// The wait code all of them share (qualified names, their beginnings).
constexpr std::array<absl::string_view, 4> kWaitCode = {
    "std::__atomic_wait_address", "std::__detail::__waiter", "std::__detail::__platform_wait",
    "std::__atomic_impl::wait"};

// The atomic class templates, whose "::wait" is wait code too.
constexpr std::array<absl::string_view, 4> kAtomicTemplates = {
    "std::atomic<", "std::__atomic_base<", "std::__atomic_float<", "std::__atomic_ref<"};

constexpr std::array<absl::string_view, 2> kFourByteSigned = {"int", "wchar_t"};
constexpr std::array<absl::string_view, 2> kFourByteUnsigned = {"unsigned int", "char32_t"};
constexpr std::array<absl::string_view, 13> kOtherScalars = {
    "bool",           "char",    "signed char",   "unsigned char", "short",
    "unsigned short", "long",    "unsigned long", "long long",     "unsigned long long",
    "double",         "char8_t", "char16_t"};

// "std::latch::wait" out of "void std::latch::wait() const": the name up
// to its parameters, after a return type.
absl::string_view QualifiedName(absl::string_view function) {
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < function.size(); ++i) {
    const char c = function[i];
    if (c == '<' || c == '{' || (c == '(' && depth > 0)) {
      ++depth;
    } else if (c == '>' || c == '}' || (c == ')' && depth > 0)) {
      --depth;
    } else if (depth == 0 && c == ' ') {
      start = i + 1;
    } else if (depth == 0 && c == '(') {
      return function.substr(start, i - start);
    }
  }
  return function.substr(start);
}

// The first template argument of `name`, which begins with a template's
// name and its '<' ("int" in "std::atomic<int>::wait").
absl::string_view FirstTemplateArgument(absl::string_view name) {
  const size_t open = name.find('<');
  if (open == absl::string_view::npos) return "";
  int depth = 0;
  for (size_t i = open + 1; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '<' || c == '(') ++depth;
    if ((c == ')' || c == '>') && depth-- == 0) return name.substr(open + 1, i - open - 1);
    if (c == ',' && depth == 0) return name.substr(open + 1, i - open - 1);
  }
  return "";
}

template <size_t N>
bool OneOf(absl::string_view word, const std::array<absl::string_view, N>& words) {
  for (absl::string_view known : words) {
    if (word == known) return true;
  }
  return false;
}

bool IsAtomicClassWait(absl::string_view name) {
  for (absl::string_view prefix : kAtomicTemplates) {
    if (absl::StartsWith(name, prefix) && absl::EndsWith(name, "::wait")) return true;
  }
  return false;
}

bool IsWaitCode(absl::string_view name) {
  for (absl::string_view prefix : kWaitCode) {
    if (absl::StartsWith(name, prefix)) return true;
  }
  return IsAtomicClassWait(name);
}

}  // namespace

AtomicWaitUser AtomicWaitUserOf(absl::string_view function) {
  const absl::string_view name = QualifiedName(function);
  for (const NamedUser& named : kUsers) {
    if (absl::StartsWith(name, named.marker)) return named.user;
  }
  if (!IsWaitCode(name)) return AtomicWaitUser::kNone;
  // Only the wait code's own template arguments, not what it was called
  // with: the predicate's scope names the waiting object's class.
  for (const NamedUser& named : kUsers) {
    if (absl::StrContains(name, named.marker)) return named.user;
  }
  return AtomicWaitUser::kAtomic;
}

AtomicWord AtomicWordOf(absl::string_view function) {
  const absl::string_view name = QualifiedName(function);
  absl::string_view type;
  if (absl::StartsWith(name, "std::__atomic_wait_address")) {
    // The bare waits take libstdc++'s own wait type, an int.
    if (absl::StrContains(name.substr(0, name.find('<')), "_bare")) return AtomicWord::kOwnSigned;
    type = FirstTemplateArgument(name);
  } else if (IsAtomicClassWait(name)) {
    type = FirstTemplateArgument(name);
  } else {
    return AtomicWord::kUnknown;
  }
  if (OneOf(type, kFourByteSigned)) return AtomicWord::kOwnSigned;
  if (OneOf(type, kFourByteUnsigned)) return AtomicWord::kOwnUnsigned;
  if (type == "float") return AtomicWord::kOwn;
  if (OneOf(type, kOtherScalars) || absl::EndsWith(type, "*")) return AtomicWord::kShared;
  return AtomicWord::kUnknown;
}

}  // namespace qvrpc::libstdcxx
