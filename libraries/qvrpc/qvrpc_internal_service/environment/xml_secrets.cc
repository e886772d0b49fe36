#include "qvrpc/qvrpc_internal_service/environment/xml_secrets.h"

#include <cstddef>

#include "absl/strings/ascii.h"
#include "qvrpc/qvrpc_internal_service/environment/harmless_values.h"

namespace qvrpc {
namespace {

constexpr size_t npos = std::string_view::npos;
constexpr std::string_view kCdataStart = "<![CDATA[";
constexpr std::string_view kCdataEnd = "]]>";
// Element names are looked for this far, so that every '<' costs a bounded
// number of reads before its tag's end.
constexpr size_t kLongestName = 128;

bool IsNameCharacter(char c) {
  return absl::ascii_isalnum(c) || c == '_' || c == '-' || c == '.' || c == ':';
}

// The end of the start tag whose name ends at `i`: the '>' after its
// attributes, past quoted attribute values, or npos if it closes itself or
// does not end.
size_t StartTagEnd(std::string_view value, size_t i) {
  char quote = 0;
  for (; i < value.size(); ++i) {
    char c = value[i];
    // No attribute value holds a '<' either.
    if (c == '<') return npos;
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return value[i - 1] == '/' ? npos : i;
    }
  }
  return npos;
}

}  // namespace

void FindXmlSecrets(std::string_view value, const SecretMarks& marks, SecretSpans& spans) {
  size_t i = value.find('<');
  while (i != npos && i + 1 < value.size()) {
    size_t name = i + 1;
    size_t name_end = name;
    while (name_end < value.size() && name_end - name < kLongestName &&
           IsNameCharacter(value[name_end])) {
      ++name_end;
    }
    if (name_end == name || !absl::ascii_isalpha(value[name])) {
      i = value.find('<', i + 1);
      continue;
    }
    std::string_view tag = value.substr(name, name_end - name);
    std::string_view local = tag.substr(tag.rfind(':') == npos ? 0 : tag.rfind(':') + 1);
    NameJudgement judgement = JudgeName(local, NameUse::kField, marks);
    if (!judgement.secret) {
      i = value.find('<', name_end);
      continue;
    }
    size_t tag_end = StartTagEnd(value, name_end);
    if (tag_end == npos) {
      i = value.find('<', name_end);
      continue;
    }
    size_t content = tag_end + 1;
    size_t content_end = value.find('<', content);
    size_t next = content_end;
    if (content_end != npos && value.substr(content_end).starts_with(kCdataStart)) {
      content = content_end + kCdataStart.size();
      size_t cdata_end = value.find(kCdataEnd, content);
      content_end = cdata_end;
      next = cdata_end == npos ? npos : cdata_end + kCdataEnd.size();
    }
    if (content_end == npos) content_end = value.size();
    bool closes = next == npos || value.substr(next).starts_with("</");
    std::string_view text = value.substr(content, content_end - content);
    if (closes && !IsHarmlessUnder(judgement, text)) spans.Hide(content, content_end);
    i = next;
  }
}

}  // namespace qvrpc
