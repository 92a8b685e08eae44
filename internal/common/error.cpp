/*
 * Builds errors as shared nodes: New makes a leaf, while the wraps and Join make nodes that point
 * to their causes. A node's text is composed when it is created, and Is follows the cause pointers
 * comparing addresses.
 */
#include "internal/common/error.h"

namespace velmora::common {

struct Error::Node {
  std::string text;
  std::vector<std::shared_ptr<const Node>> causes;  // one for a wrap, several for a join
  // Tells a join from a wrap, as both fill causes.
  bool joined = false;
};

Error Error::New(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  return Error(std::move(n));
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  if (!cause) return Error();
  std::string text;
  text.reserve(context.size() + 3 + cause.Text().size());
  text.append(context).append(" : ").append(cause.Text());
  return WrapText(std::move(text), cause);
}

Error Error::WrapText(std::string text, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  // Unlike Wrap, an empty cause still produces an error here, one with text but no cause.
  if (cause) n->causes.push_back(cause.node_);
  return Error(std::move(n));
}

Error Error::Join(const std::vector<Error>& errs) {
  std::vector<std::shared_ptr<const Node>> kept;
  for (const auto& e : errs)
    if (e) kept.push_back(e.node_);
  if (kept.empty()) return Error();
  // A lone error keeps its own node, so it still compares equal to the original.
  if (kept.size() == 1) return Error(kept.front());
  auto n = std::make_shared<Node>();
  n->joined = true;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) n->text.push_back('\n');
    n->text += kept[i]->text;
  }
  n->causes = std::move(kept);
  return Error(std::move(n));
}

const std::string& Error::Text() const {
  static const std::string nil = "<nil>";
  return node_ ? node_->text : nil;
}

bool Error::Is(const Error& target) const {
  if (!target.node_) return !node_;
  // An empty error puts a null pointer on the stack; the loop skips it and the answer is false.
  std::vector<const Node*> todo{node_.get()};
  while (!todo.empty()) {
    const Node* n = todo.back();
    todo.pop_back();
    if (!n) continue;
    if (n == target.node_.get()) return true;
    for (const auto& c : n->causes) todo.push_back(c.get());
  }
  return false;
}

std::vector<Error> Error::Joined() const {
  std::vector<Error> out;
  if (node_ && node_->joined)
    for (const auto& c : node_->causes) out.push_back(Error(c));
  return out;
}

}  // namespace velmora::common
