/*
 * Implements errors as shared, immutable nodes holding a text and a cause, with a null node for
 * success. Wrapping puts a new node in front of the chain, and Is() walks that chain comparing
 * node addresses, so two errors with equal text stay different.
 */
#include "base/error.h"

#include <cstdio>
#include <cstdlib>

namespace base {

struct Error::Node {
  std::string text;
  Error cause;
};

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), Error()}));
}

Error Error::Wrap(Error cause, std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), std::move(cause)}));
}

const std::string& Error::message() const {
  // Success has no node to refer to, so it shares this empty string.
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

Error Error::cause() const { return node_ ? node_->cause : Error(); }

bool Error::Is(const Error& target) const {
  if (target.ok()) return ok();
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

namespace internal {

void BadResultAccess(const Error& err) {
  if (err.ok()) {
    std::fputs("base::Result built from a success Error\n", stderr);
  } else {
    std::fprintf(stderr, "base::Result: value of a failed result read: %s\n", err.message().c_str());
  }
  std::fflush(stderr);
  std::abort();
}

}  // namespace internal

}  // namespace base
