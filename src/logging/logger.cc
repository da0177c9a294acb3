/*
 * Builds loggers from arguments and environment variables and carries records from a logger to its
 * handler and on to the output. Log checks the level, Pairs turns the arguments into attributes,
 * and Write adds the time and calls the handler, which formats the line and gives it to LogOutput.
 * Context values are stored under private keys and become attributes only when a logger is derived
 * from that context.
 */
#include "logging/logger.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/file_io.h"
#include "common/printf.h"
#include "common/signal_queue.h"
#include "logging/handler.h"
#include "logging/value_format.h"

namespace dm {

namespace {

// Indexed by the numeric value of LogContextKey, so both must keep the same order: kJobName is 3
// and selects "job_name".
constexpr std::string_view kContextKeys[] = {"trace_id", "span_id", "worker_id", "job_name",
                                             "task_id"};

// A leading NUL keeps these apart from every key other code stores.
std::string PrivateKey(LogContextKey key) {
  // The explicit length 9 counts the NUL and the eight characters of "logging."; without it the
  // string would end at the NUL and be empty.
  return std::string("\0logging.", 9) + std::string(kContextKeys[static_cast<int>(key)]);
}

bool EnvIs(const char* name, std::string_view want) {
  const char* v = std::getenv(name);
  return v != nullptr && want == v;
}

}  // namespace

void LogOutput::Write(std::string_view line) const {
  // Held during the sink call, so a sink must not log through this same output: the mutex isn't
  // recursive.
  std::lock_guard<std::mutex> lock(mu_);
  if (sink_) {
    sink_(line);
  } else {
    WriteAll(STDERR_FILENO, line);
  }
}

std::string LogLevelName(LogLevel level) {
  auto name = [](const char* base, int delta) {
    if (delta == 0) return std::string(base);
    return std::string(base) + (delta > 0 ? "+" : "") + std::to_string(delta);
  };
  // Each range subtracts its base level: 6 is WARN+2, and -5 gives -1 and so DEBUG-1, where
  // to_string supplies the minus sign. Only levels below DEBUG get a negative distance.
  int l = static_cast<int>(level);
  if (l < 0) return name("DEBUG", l + 4);
  if (l < 4) return name("INFO", l);
  if (l < 8) return name("WARN", l - 4);
  return name("ERROR", l - 8);
}

Context WithLogValue(const Context& parent, LogContextKey key, std::string value) {
  return Context::WithValue(parent, PrivateKey(key), std::move(value));
}

LogAny SignalLogValue(int signo) { return LogAny{SignalName(signo), std::to_string(signo)}; }

// Builds both forms in one pass. The list {"a", "b c"} becomes [a b c] in text, with no quoting,
// and ["a","b c"] in JSON; an empty list is [] in both.
LogValue::LogValue(const std::vector<std::string>& list) {
  LogAny any{"[", "["};
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) {
      any.text += ' ';
      any.json += ',';
    }
    any.text += list[i];
    AppendLogJSONString(any.json, list[i]);
  }
  any.text += ']';
  any.json += ']';
  v_ = std::move(any);
}

Logger Logger::NewLogger(int level, bool json_output, LogSink sink) {
  return NewLogger(level, json_output, std::move(sink), Clock::Real());
}

Logger Logger::NewLogger(int level, bool json_output, LogSink sink, const Clock& clock) {
  HandlerOptions options;
  options.level = std::make_shared<std::atomic<int>>(level);
  options.add_source = EnvIs("LOG_ADD_SOURCE", "1");
  options.clock = &clock;
  options.output = std::make_shared<const LogOutput>(std::move(sink));
  if (json_output || EnvIs("LOG_FORMAT", "json")) return Logger(NewJSONHandler(std::move(options)));
  return Logger(NewColorTextHandler(NewTextHandler(std::move(options))));
}

bool Logger::Enabled(LogLevel level) const { return handler_->Enabled(level); }

void Logger::SetLevel(LogLevel level) const { handler_->SetLevel(level); }

Result<LogLevel> ParseLogLevel(std::string_view text) {
  std::string lower(text);
  // The cast matters because tolower is undefined for negative char values other than EOF, which
  // non-ASCII bytes can be.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower == "debug") return LogLevel::kDebug;
  if (lower == "info") return LogLevel::kInfo;
  if (lower == "warn" || lower == "warning") return LogLevel::kWarn;
  if (lower == "error") return LogLevel::kError;
  return Errorf("unknown log level %q (want debug, info, warn or error)", text);
}

// `warning` is written only when the variable holds an unknown name; otherwise the caller's string
// stays as it was.
LogLevel LogLevelFromEnv(std::string* warning) {
  const char* v = std::getenv("LOG_LEVEL");
  if (v == nullptr || *v == '\0') return LogLevel::kInfo;
  Result<LogLevel> level = ParseLogLevel(v);
  if (level.ok()) return *level;
  if (warning != nullptr) *warning = Sprintf("LOG_LEVEL: %v; using info", level.error());
  return LogLevel::kInfo;
}

// Does no level check; Log has done it before building the attributes. The record only views the
// message text, which must stay valid until Handle returns.
void Logger::Write(LogLevel level, const LogMessage& msg, std::vector<LogAttr> attrs) const {
  LogRecord record{handler_->clock().Now(), level, msg.text, msg.where, std::move(attrs)};
  handler_->Handle(record);
}

Logger Logger::WithAttrs(std::vector<LogAttr> attrs) const {
  // Returning the same handler also keeps the colour tag in text mode, which a derived handler
  // would drop.
  if (attrs.empty()) return *this;
  return Logger(handler_->WithAttrs(attrs));
}

// Keys missing from the context are skipped; if none is found and the caller gave no attributes,
// the result is this same logger.
Logger Logger::WithContextAttrs(const Context& ctx, std::vector<LogAttr> attrs) const {
  for (size_t k = 0; k < std::size(kContextKeys); ++k) {
    if (auto v = ctx.Value(PrivateKey(static_cast<LogContextKey>(k)))) {
      attrs.push_back(LogAttr{std::string(kContextKeys[k]), LogValue(std::move(*v))});
    }
  }
  return WithAttrs(std::move(attrs));
}

// A context that also holds these keys adds them again after the arguments.
Logger Logger::Job(const Context& ctx, std::string_view job, std::string_view task) const {
  return WithContext(ctx, "job_name", job, "task_id", task);
}

std::vector<LogAttr> Logger::Pairs(std::initializer_list<LogValue> values) {
  std::vector<LogAttr> attrs;
  attrs.reserve(values.size() / 2);
  // Testing `it + 1` as well means a last key without a value is left out instead of reading past
  // the end.
  for (auto it = values.begin(); it != values.end() && it + 1 != values.end(); it += 2) {
    const auto* key = std::get_if<std::string>(&it->value());
    // A key that isn't a string is replaced by its text form, so the pair is still logged.
    attrs.push_back(LogAttr{key != nullptr ? *key : TextValue(*it), *(it + 1)});
  }
  return attrs;
}

}  // namespace dm
