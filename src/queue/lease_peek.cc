#include "queue/lease_peek.h"

#include <cstring>
#include <optional>

namespace dm {

bool HoldsExpiredLease(const Task& task, Time now) {
  return task.lease_expiry.has_value() && *task.lease_expiry < now && task.status == "running";
}

namespace {

// Walks the top level of one JSON object. Every method returns false when
// the text leaves the plain form the peek understands; the caller then
// falls back to the full decode.
class TopLevelScanner {
 public:
  explicit TopLevelScanner(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()) {}

  bool AtEnd() const { return p_ == end_; }
  char Peek() const { return *p_; }

  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool Consume(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // A string at the cursor, its raw text without the quotes. `plain` turns
  // false when the text holds a backslash or a byte outside ASCII.
  bool String(std::string_view* raw, bool* plain) {
    if (!Consume('"')) return false;
    const char* start = p_;
    bool simple = true;
    while (p_ != end_) {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        *raw = std::string_view(start, static_cast<size_t>(p_ - start));
        *plain = simple;
        ++p_;
        return true;
      }
      if (c == '\\') {
        simple = false;
        if (++p_ == end_) return false;
      } else if (c >= 0x80) {
        simple = false;
      }
      ++p_;
    }
    return false;
  }

  // Steps over the string at the cursor: its closing quote is the first
  // one not escaped by an odd number of backslashes.
  bool SkipString() {
    if (!Consume('"')) return false;
    for (;;) {
      const void* q = std::memchr(p_, '"', static_cast<size_t>(end_ - p_));
      if (q == nullptr) return false;
      const char* quote = static_cast<const char*>(q);
      const char* b = quote;
      while (b != p_ && b[-1] == '\\') --b;
      p_ = quote + 1;
      if ((quote - b) % 2 == 0) return true;
    }
  }

  // Steps over one value of any type.
  bool SkipValue() {
    if (p_ == end_) return false;
    if (*p_ == '"') return SkipString();
    if (*p_ == '{' || *p_ == '[') {
      int depth = 0;
      while (p_ != end_) {
        const char c = *p_;
        if (c == '"') {
          if (!SkipString()) return false;
          continue;
        }
        if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          if (--depth == 0) {
            ++p_;
            return true;
          }
        }
        ++p_;
      }
      return false;
    }
    const char* start = p_;
    while (p_ != end_ && !IsScalarEnd(*p_)) ++p_;
    return p_ != start;
  }

  static bool IsScalarEnd(char c) {
    switch (c) {
      case ',':
      case '}':
      case ']':
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        return true;
      default:
        return false;
    }
  }

  // The literal null at the cursor.
  bool Null() {
    if (end_ - p_ < 4 || std::memcmp(p_, "null", 4) != 0) return false;
    p_ += 4;
    return true;
  }

 private:
  const char* p_;
  const char* end_;
};

bool AsciiFoldEquals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// One of the two members the peek reads.
struct Member {
  bool seen = false;
  std::optional<std::string_view> text;  // nullopt: JSON null
};

}  // namespace

LeasePeek PeekLease(std::string_view json, Time now) {
  TopLevelScanner s(json);
  Member status, lease;
  s.SkipSpace();
  if (!s.Consume('{')) return LeasePeek::kDecode;
  s.SkipSpace();
  if (!s.Consume('}')) {
    for (;;) {
      std::string_view key;
      bool plain = false;
      if (!s.String(&key, &plain) || !plain) return LeasePeek::kDecode;
      s.SkipSpace();
      if (!s.Consume(':')) return LeasePeek::kDecode;
      s.SkipSpace();
      Member* m = AsciiFoldEquals(key, "status")         ? &status
                  : AsciiFoldEquals(key, "lease_expiry") ? &lease
                                                         : nullptr;
      if (m == nullptr) {
        if (!s.SkipValue()) return LeasePeek::kDecode;
      } else {
        if (m->seen) return LeasePeek::kDecode;
        m->seen = true;
        if (s.AtEnd()) return LeasePeek::kDecode;
        if (s.Peek() == '"') {
          std::string_view value;
          if (!s.String(&value, &plain) || !plain) return LeasePeek::kDecode;
          m->text = value;
        } else if (!s.Null()) {
          return LeasePeek::kDecode;
        }
      }
      s.SkipSpace();
      if (s.Consume(',')) {
        s.SkipSpace();
        continue;
      }
      if (s.Consume('}')) break;
      return LeasePeek::kDecode;
    }
  }
  // A missing or null member leaves the field empty.
  if (!status.text || *status.text != "running") return LeasePeek::kNotExpired;
  if (!lease.text) return LeasePeek::kNotExpired;
  Result<Time> expiry = ParseRFC3339(*lease.text);
  if (!expiry.ok()) return LeasePeek::kDecode;
  if (!(*expiry < now)) return LeasePeek::kNotExpired;
  return LeasePeek::kDecode;
}

}  // namespace dm
