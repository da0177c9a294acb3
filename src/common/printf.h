// Printf-style formatting with the verbs the program's messages use:
// %s %d %o %x %q %v %w %f (with flags, width and precision, e.g. %-30s,
// %10.2f, %.2f) and %%. %q writes a text in double quotes with backslash
// escapes; %v writes a value in its natural form (a switch as "true" or
// "false", an error as its message); %w writes an error's message and, in
// Errorf, attaches that error as the cause.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "common/error.h"
#include "common/result.h"

namespace dm {

class FmtArg {
 public:
  using Value = std::variant<std::string_view, int64_t, uint64_t, double, bool,
                             const Error*>;

  FmtArg(const char* s) : v_(std::string_view(s)) {}          // NOLINT
  FmtArg(const std::string& s) : v_(std::string_view(s)) {}   // NOLINT
  FmtArg(std::string_view s) : v_(s) {}                       // NOLINT
  FmtArg(bool b) : v_(b) {}                                   // NOLINT
  FmtArg(double d) : v_(d) {}                                 // NOLINT
  FmtArg(float d) : v_(static_cast<double>(d)) {}             // NOLINT
  FmtArg(const Error& e) : v_(&e) {}                          // NOLINT
  template <typename T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                 std::is_signed_v<T>,
                             int> = 0>
  FmtArg(T i) : v_(static_cast<int64_t>(i)) {}  // NOLINT
  template <typename T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                 std::is_unsigned_v<T>,
                             int> = 0>
  FmtArg(T u) : v_(static_cast<uint64_t>(u)) {}  // NOLINT

  const Value& value() const { return v_; }

 private:
  Value v_;
};

std::string SprintfArgs(std::string_view format, std::initializer_list<FmtArg> args);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return SprintfArgs(format, {FmtArg(args)...});
}

// An error whose message is the formatted text; the argument of the first
// %w (if any) becomes its cause.
Error ErrorfArgs(std::string_view format, std::initializer_list<FmtArg> args);

template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return ErrorfArgs(format, {FmtArg(args)...});
}

// The text in double quotes with backslash escapes, as %q writes it.
std::string Quote(std::string_view text);

}  // namespace dm
