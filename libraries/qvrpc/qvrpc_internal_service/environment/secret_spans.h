#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_SECRET_SPANS_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_SECRET_SPANS_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qvrpc {

/// The bytes [begin, end) of one value.
struct TextSpan {
  size_t begin = 0;
  size_t end = 0;
};

/// What the scanners found in one value: the parts to hide, and the parts
/// known to be harmless although they may look random (a UUID, a digest, text
/// that a base64 run decodes to), which the random-token scan leaves alone.
class SecretSpans {
 public:
  /// Hides [begin, end). An empty span still shows the marker, so that the
  /// listing never tells an empty secret from another.
  void Hide(size_t begin, size_t end) { hidden_.push_back({begin, end}); }
  /// Hides [begin, end) even inside a public span: the host's own patterns.
  void HideAlways(size_t begin, size_t end) {
    hidden_.push_back({begin, end});
    always_hidden_.push_back({begin, end});
  }
  void Keep(size_t begin, size_t end) { kept_.push_back({begin, end}); }
  /// Marks [begin, end) as provably public (a certificate, a public key, a
  /// fingerprint): kept, and nothing that lies wholly inside it is hidden,
  /// whatever the other scanners made of its parts.
  void Show(size_t begin, size_t end) {
    shown_.push_back({begin, end});
    kept_.push_back({begin, end});
  }

  bool empty() const { return Hidden().empty(); }
  bool shows_public() const { return !shown_.empty(); }

  /// Hidden spans (less those wholly inside a public one) and kept spans,
  /// each sorted by start with overlaps merged.
  std::vector<TextSpan> Hidden() const;
  std::vector<TextSpan> Kept() const;
  std::vector<TextSpan> Shown() const;

  /// `value` with the marker in place of each run of hidden bytes; where
  /// each marker went, in the text returned, if `markers` is given.
  std::string Apply(std::string_view value, std::string_view marker,
                    std::vector<TextSpan>* markers = nullptr) const;

 private:
  std::vector<TextSpan> hidden_;
  std::vector<TextSpan> kept_;
  std::vector<TextSpan> shown_;
  std::vector<TextSpan> always_hidden_;
};

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_SECRET_SPANS_H_
