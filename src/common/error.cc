/*
 * Builds Error values around a shared constant Rep and searches the cause chain. Wrapping or
 * adding a detail makes a new Rep and leaves the old one alone, so copies can share a Rep without
 * seeing changes.
 */
#include "common/error.h"

namespace dm {

Error::Error(std::string message, ErrorKind kind)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), kind, nullptr, nullptr})) {}

Error Error::Wrap(std::string_view outer, const Error& cause) {
  std::string message(outer);
  message += ": ";
  message += cause.message();
  // The kind stays kGeneric here: the cause's kind is found through Is, not through kind().
  return WithCause(std::move(message), cause);
}

Error Error::WithCause(std::string message, const Error& cause, ErrorKind kind) {
  return Error(std::make_shared<const Rep>(
      Rep{std::move(message), kind, std::make_shared<const Error>(cause), nullptr}));
}

// Adds no level to the chain. A detail already on this error is replaced in the new one, not
// combined with it.
Error Error::WithDetail(std::shared_ptr<const ErrorDetail> detail) const {
  return Error(std::make_shared<const Rep>(
      Rep{rep_->message, rep_->kind, rep_->cause, std::move(detail)}));
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind() == kind) return true;
  }
  return false;
}

Error CancelledError() { return Error("context canceled", ErrorKind::kCancelled); }

Error DeadlineExceededError() {
  return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
}

}  // namespace dm
