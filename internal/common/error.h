#pragma once
// Errors are values. An Error is either empty (no error) or a shared, immutable node:
//  - a fixed error made by Error::New, compared by identity (the node's address), never by text;
//  - a wrap "context : cause" that keeps its cause recognisable through any number of wraps;
//  - a join of several errors, one per line, each still recognisable.
// Nothing is thrown across a package boundary; operations return Error or Result<T>.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::common {

class Error {
 public:
  Error() = default;  // no error

  // A new error with its own identity. Fixed errors are usually made once, as
  // `inline const Error kErrX = Error::New("...")`, and tested with Is.
  static Error New(std::string text);
  // "context : cause". Returns the empty error when cause is empty.
  static Error Wrap(std::string_view context, const Error& cause);
  // A wrap whose text is given whole (for formats where %w is not at the end, e.g.
  // "dossier de données douteux et impossible à écarter : %w" is just Wrap, but
  // "%w (%s)" is not). The text must already contain the cause's text.
  static Error WrapText(std::string text, const Error& cause);
  // Keeps every non-empty error; its text is theirs joined by "\n". Empty when all are empty;
  // the single error itself when only one is non-empty.
  static Error Join(const std::vector<Error>& errs);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  // The text; "<nil>" for no error (the plain form of an absent error in formats).
  const std::string& Text() const;
  // True when target (a fixed error) is this error or any error it wraps or joins.
  bool Is(const Error& target) const;
  // The errors this one joins (empty for a plain or wrapped error).
  std::vector<Error> Joined() const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// Shorthand for a one-off error with no identity worth keeping.
inline Error Errorf(std::string text) { return Error::New(std::move(text)); }

}  // namespace velmora::common
