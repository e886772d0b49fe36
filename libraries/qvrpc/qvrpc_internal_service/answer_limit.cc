#include "qvrpc/qvrpc_internal_service/answer_limit.h"

#include "absl/strings/str_cat.h"

namespace qvrpc {
namespace {

// Room for the last line, which names two numbers of at most eight digits.
constexpr size_t kNoteBytes = 256;
// A line end this near the cut is where the text is cut; one further back
// would leave out more than it keeps whole.
constexpr size_t kLineSearchBytes = 64 * 1024;

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

}  // namespace

std::string WithinAnswerLimit(std::string text) {
  if (text.size() <= kAnswerTextBytes) return text;
  size_t cut = kAnswerTextBytes - kNoteBytes;
  const size_t line_end = text.rfind('\n', cut - 1);
  if (line_end != std::string::npos && cut - (line_end + 1) <= kLineSearchBytes) {
    cut = line_end + 1;
  } else {
    while (cut > 0 && IsContinuationByte(text[cut])) --cut;
  }
  const size_t left_out = text.size() - cut;
  text.resize(cut);
  if (!text.empty() && text.back() != '\n') text += '\n';
  absl::StrAppend(&text, "(", left_out, " more bytes left out: the client takes at most ",
                  kClientMessageBytes, " bytes in one answer)\n");
  return text;
}

}  // namespace qvrpc
