// Logger writes structured records (level, message, key-value attributes)
// to standard error as key=value text or as JSON, one whole line per record
// even when several threads log at once. Loggers derived with With,
// WithContext or Job share the parent's output and add attributes.
//
//   logger.Info("dataset archived", "dataset", name, "size_gb", gb);
//
// Attribute arguments alternate keys (texts) and values; values keep their
// kind: text, integer, float, switch, Time, Error, or a Duration.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/result.h"
#include "common/time.h"

namespace dm {

enum class LogLevel : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR"; levels between them are named after the
// named level below with the distance ("INFO+2", "DEBUG-1", "ERROR+4").
std::string LogLevelName(LogLevel level);

// "debug", "info", "warn" (or "warning"), "error", in any case.
Result<LogLevel> ParseLogLevel(std::string_view text);

// The level LOG_LEVEL names; info when it is unset or empty, and also when
// it names no level (then `warning`, when given, says so).
LogLevel LogLevelFromEnv(std::string* warning = nullptr);

// The request-scoped values WithContext reads. They live in a context under
// keys private to the logger, so no other context value is mistaken for one.
enum class LogContextKey { kTraceId, kSpanId, kWorkerId, kJobName, kTaskId };
Context WithLogValue(const Context& parent, LogContextKey key, std::string value);

// A value of any other kind, given by its natural text form (the text
// layout) and its JSON form (the JSON layout, already encoded).
struct LogAny {
  std::string text;
  std::string json;
};

// A signal: its conventional name in text ("interrupt", "terminated"), its
// number in JSON.
LogAny SignalLogValue(int signo);

// One attribute value.
class LogValue {
 public:
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool, Time, Error,
                             std::chrono::nanoseconds, LogAny>;
  LogValue(const char* s) : v_(std::string(s)) {}       // NOLINT
  LogValue(std::string s) : v_(std::move(s)) {}         // NOLINT
  LogValue(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  LogValue(bool b) : v_(b) {}                           // NOLINT
  LogValue(double d) : v_(d) {}                         // NOLINT
  LogValue(Time t) : v_(t) {}                           // NOLINT
  LogValue(const Error& e) : v_(e) {}                   // NOLINT
  LogValue(LogAny a) : v_(std::move(a)) {}              // NOLINT
  // A list of texts: "[a b]" in text, a JSON array in JSON.
  LogValue(const std::vector<std::string>& list);  // NOLINT
  template <typename Rep, typename Period>
  LogValue(std::chrono::duration<Rep, Period> d)  // NOLINT
      : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  template <typename T,
            std::enable_if_t<
                std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>, int> = 0>
  LogValue(T i) : v_(static_cast<int64_t>(i)) {}  // NOLINT
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                             std::is_unsigned_v<T>,
                                         int> = 0>
  LogValue(T u) : v_(static_cast<uint64_t>(u)) {}  // NOLINT

  const Value& value() const { return v_; }

 private:
  Value v_;
};

struct LogAttr {
  std::string key;
  LogValue value;
};

// The message of a record, capturing the call site for LOG_ADD_SOURCE.
struct LogMessage {
  std::string_view text;
  std::source_location where;
  LogMessage(const char* t, std::source_location w = std::source_location::current())  // NOLINT
      : text(t), where(w) {}
  LogMessage(std::string_view t,  // NOLINT
             std::source_location w = std::source_location::current())
      : text(t), where(w) {}
  LogMessage(const std::string& t,  // NOLINT
             std::source_location w = std::source_location::current())
      : text(t), where(w) {}
};

// Where finished lines go, one whole record (ending in a line break) per
// call, never two calls at once; the default writes to standard error.
using LogSink = std::function<void(std::string_view line)>;

class Logger {
 public:
  // Level is the minimum level; JSON output when `json_output` is true or
  // LOG_FORMAT is exactly "json"; call site when LOG_ADD_SOURCE is exactly
  // "1". Text output on the returned logger adds the "lvl_color" tag.
  static Logger NewLogger(int level, bool json_output, LogSink sink = nullptr);
  // The same with record times taken from `clock`, which must outlive the
  // logger and everything derived from it.
  static Logger NewLogger(int level, bool json_output, LogSink sink, const Clock& clock);

  bool Enabled(LogLevel level) const;
  // Moves the minimum level of this logger and of every logger it was
  // derived from or that derives from it (they share one level); safe
  // while other threads log.
  void SetLevel(LogLevel level) const;

  template <typename... KV>
  void Debug(LogMessage msg, const KV&... kv) const {
    Log(LogLevel::kDebug, msg, kv...);
  }
  template <typename... KV>
  void Info(LogMessage msg, const KV&... kv) const {
    Log(LogLevel::kInfo, msg, kv...);
  }
  template <typename... KV>
  void Warn(LogMessage msg, const KV&... kv) const {
    Log(LogLevel::kWarn, msg, kv...);
  }
  template <typename... KV>
  void Error(LogMessage msg, const KV&... kv) const {
    Log(LogLevel::kError, msg, kv...);
  }

  template <typename... KV>
  void Log(LogLevel level, LogMessage msg, const KV&... kv) const {
    static_assert(sizeof...(KV) % 2 == 0, "attributes come in key-value pairs");
    if (!Enabled(level)) return;
    Write(level, msg, Pairs({LogValue(kv)...}));
  }

  // A logger whose records carry the given attributes first. With no
  // attributes it is this logger itself.
  template <typename... KV>
  Logger With(const KV&... kv) const {
    static_assert(sizeof...(KV) % 2 == 0, "attributes come in key-value pairs");
    return WithAttrs(Pairs({LogValue(kv)...}));
  }

  // The caller's attributes, then "trace_id", "span_id", "worker_id",
  // "job_name" and "task_id" for each that `ctx` holds.
  template <typename... KV>
  Logger WithContext(const Context& ctx, const KV&... kv) const {
    static_assert(sizeof...(KV) % 2 == 0, "attributes come in key-value pairs");
    return WithContextAttrs(ctx, Pairs({LogValue(kv)...}));
  }

  // WithContext(ctx, "job_name", job, "task_id", task).
  Logger Job(const Context& ctx, std::string_view job, std::string_view task) const;

  Logger WithAttrs(std::vector<LogAttr> attrs) const;
  Logger WithContextAttrs(const Context& ctx, std::vector<LogAttr> attrs) const;
  void Write(LogLevel level, const LogMessage& msg, std::vector<LogAttr> attrs) const;

  struct Handler;

 private:
  explicit Logger(std::shared_ptr<const Handler> h) : handler_(std::move(h)) {}
  static std::vector<LogAttr> Pairs(std::initializer_list<LogValue> values);
  std::shared_ptr<const Handler> handler_;
};

}  // namespace dm
