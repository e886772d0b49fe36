#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_SECRET_WORDS_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_SECRET_WORDS_H_

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qvrpc {

/// Where a name was found: the rules differ a little.
enum class NameUse {
  /// An environment variable's name: PWD alone is the working directory.
  kVariable,
  /// A key inside a value ("Pwd=", "password:", "-Dstore.password="): PWD
  /// alone is a password.
  kField,
  /// A URL's query or fragment parameter, where "sig" and "code" are secret
  /// too and the key-id part of a presigned URL ("X-Amz-Credential") is not.
  kQueryParameter,
};

/// What a name says about its value.
struct NameJudgement {
  /// The value is a secret.
  bool secret = false;
  /// The secret is a password, or one of the host's marks: a value of digits
  /// is still hidden.
  bool password = false;
  /// The value identifies something (an id, a commit, a digest): a value
  /// that looks random is not taken for a secret on its shape alone.
  bool identifier = false;
  /// The last word makes the name a scope, a place or a schedule of secrets
  /// (SECRET_NAMESPACE, KEY_ROTATION_SCHEDULE): a value that is a place is
  /// no secret.
  bool place = false;
};

/// The words of a name, in upper case: split at every character other than a
/// letter or digit, between letters and digits, where a lower-case letter
/// meets a capital (dbPassword), and before the capital that starts a word
/// after a run of capitals (DBPassword).
std::vector<std::string> NameWords(std::string_view name);

/// The host's extra secret words and word sequences ("API_KEY" is API then
/// KEY), split into words once for all the names they are looked for in. A
/// mark that is one built-in secret word adds nothing, so that the word keeps
/// its exceptions.
class SecretMarks {
 public:
  // Implicit, so that the host's list of strings is taken as it is.
  SecretMarks() = default;
  SecretMarks(const std::vector<std::string>& marks);
  SecretMarks(std::initializer_list<std::string_view> marks);

  const std::vector<std::vector<std::string>>& word_sequences() const { return word_sequences_; }

 private:
  void Add(std::string_view mark);

  std::vector<std::vector<std::string>> word_sequences_;
};

/// Judges `name` by its words, with the host's `marks`.
NameJudgement JudgeName(std::string_view name, NameUse use, const SecretMarks& marks);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_SECRET_WORDS_H_
