#include "qvrpc/qvrpc_internal_service/environment/xml_secrets.h"

#include <cstddef>

#include "absl/strings/ascii.h"
#include "qvrpc/qvrpc_internal_service/environment/harmless_values.h"

namespace qvrpc {
namespace {

constexpr size_t npos = std::string_view::npos;
constexpr std::string_view kCdataStart = "<![CDATA[";
constexpr std::string_view kCdataEnd = "]]>";
constexpr std::string_view kValueStart = "<value>";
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

// The value of the attribute `name` ("name", "key") in the start tag
// [begin, end), if it has one.
std::string_view AttributeValue(std::string_view value, size_t begin, size_t end,
                                std::string_view name) {
  std::string_view tag = value.substr(begin, end - begin);
  for (size_t at = tag.find(name); at != npos; at = tag.find(name, at + 1)) {
    size_t equals = at + name.size();
    if (at == 0 || !absl::ascii_isspace(tag[at - 1]) || equals + 1 >= tag.size() ||
        tag[equals] != '=' || (tag[equals + 1] != '"' && tag[equals + 1] != '\'')) {
      continue;
    }
    size_t close = tag.find(tag[equals + 1], equals + 2);
    if (close == npos) return {};
    return tag.substr(equals + 2, close - equals - 2);
  }
  return {};
}

// The name an element's text is the value of: its own, or that of its
// "name" or "key" attribute (<setting name="ApiKey"><value>...</value>).
NameJudgement JudgeElement(std::string_view value, std::string_view tag, size_t attributes,
                           size_t tag_end, const SecretMarks& marks) {
  size_t colon = tag.rfind(':');
  NameJudgement judgement =
      JudgeName(tag.substr(colon == npos ? 0 : colon + 1), NameUse::kField, marks);
  if (judgement.secret || tag_end == npos) return judgement;
  for (std::string_view attribute : {"name", "key"}) {
    std::string_view named = AttributeValue(value, attributes, tag_end, attribute);
    if (!named.empty()) return JudgeName(named, NameUse::kField, marks);
  }
  return judgement;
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
    size_t tag_end = StartTagEnd(value, name_end);
    NameJudgement judgement = JudgeElement(value, tag, name_end, tag_end, marks);
    if (!judgement.secret || tag_end == npos) {
      i = value.find('<', name_end);
      continue;
    }
    size_t content = tag_end + 1;
    size_t content_end = value.find('<', content);
    if (content_end != npos && value.substr(content_end).starts_with(kValueStart)) {
      content = content_end + kValueStart.size();
      content_end = value.find('<', content);
    }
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
