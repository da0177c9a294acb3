// Error is the one failure value of the program: a message, a kind, an
// optional cause and an optional typed detail. Wrapping writes
// "outer: inner" and keeps the inner error reachable, so callers can ask
// whether any error in the chain is of a given kind (Is) or carries a given
// detail type (As). Errors are cheap to copy and immutable.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace dm {

enum class ErrorKind {
  kGeneric,
  kCancelled,         // the operation's context was cancelled
  kDeadlineExceeded,  // the operation's context passed its deadline
  kNotFound,          // a file or record does not exist
  kRedisNil,          // a Redis reply was nil (missing key)
  kTimeout,           // a network or I/O time limit passed
  kIO,                // a network or I/O failure
  kParse,             // malformed input
  kPermissionDenied,  // the caller lacks a permission
  kBusy,              // the resource is in use and the caller would not wait
};

// Extra structured data an error may carry (for example the dataset and job
// of a failed fetch). Subclass it and read it back with Error::As<T>().
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // A leaf error with a plain message.
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric);

  // "outer: inner"; the cause stays attached.
  static Error Wrap(std::string_view outer, const Error& cause);

  // An error whose full message is given and whose cause is attached
  // (used by formats where the inner message is not at the end).
  static Error WithCause(std::string message, const Error& cause,
                         ErrorKind kind = ErrorKind::kGeneric);

  // Attaches a typed detail; returns a new error with the same message,
  // kind and cause.
  Error WithDetail(std::shared_ptr<const ErrorDetail> detail) const;

  const std::string& message() const { return rep_->message; }
  ErrorKind kind() const { return rep_->kind; }
  // The directly attached inner error, or nullptr.
  const Error* cause() const { return rep_->cause.get(); }

  // True when this error or any error in its cause chain is of `kind`.
  bool Is(ErrorKind kind) const;

  // The first detail of type T in the chain, or nullptr.
  template <typename T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (auto* d = dynamic_cast<const T*>(e->rep_->detail.get())) return d;
    }
    return nullptr;
  }

 private:
  struct Rep {
    std::string message;
    ErrorKind kind = ErrorKind::kGeneric;
    std::shared_ptr<const Error> cause;
    std::shared_ptr<const ErrorDetail> detail;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

Error CancelledError();         // "context canceled"
Error DeadlineExceededError();  // "context deadline exceeded"

}  // namespace dm
