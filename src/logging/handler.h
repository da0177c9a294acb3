// The handler chain behind Logger: a record goes to a handler, which formats
// it into one line and hands that line to the shared output. TextHandler and
// JSONHandler format; ColorTextHandler wraps a text handler and adds the
// coloured "lvl_color" tag. Handlers are immutable; WithAttrs derives a new
// one that writes the given attributes before each record's own.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"
#include "logging/logger.h"

namespace dm {

struct LogRecord {
  Time time;
  LogLevel level;
  std::string_view message;
  std::source_location where;
  std::vector<LogAttr> attrs;
};

// Where the lines of a logger and of everything derived from it go. One
// line is one sink call, made under a lock so records never interleave.
class LogOutput {
 public:
  explicit LogOutput(LogSink sink) : sink_(std::move(sink)) {}
  void Write(std::string_view line) const;

 private:
  mutable std::mutex mu_;
  LogSink sink_;
};

struct HandlerOptions {
  // The minimum level, shared by a logger and every logger derived from
  // it, so SetLevel on any of them moves them all.
  std::shared_ptr<std::atomic<int>> level =
      std::make_shared<std::atomic<int>>(static_cast<int>(LogLevel::kInfo));
  bool add_source = false;
  const Clock* clock = &Clock::Real();
  std::shared_ptr<const LogOutput> output;
};

struct Logger::Handler {
  explicit Handler(const Clock& clock) : clock_(&clock) {}
  virtual ~Handler() = default;

  virtual bool Enabled(LogLevel level) const = 0;
  virtual void SetLevel(LogLevel level) const = 0;
  virtual void Handle(LogRecord& record) const = 0;
  virtual std::shared_ptr<const Handler> WithAttrs(const std::vector<LogAttr>& attrs) const = 0;

  const Clock& clock() const { return *clock_; }

 private:
  const Clock* clock_;
};
using LogHandler = Logger::Handler;

std::shared_ptr<const LogHandler> NewTextHandler(HandlerOptions options);
std::shared_ptr<const LogHandler> NewJSONHandler(HandlerOptions options);
std::shared_ptr<const LogHandler> NewColorTextHandler(std::shared_ptr<const LogHandler> inner);

// The text form of a value in the text layout (strings not yet quoted).
std::string TextValue(const LogValue& value);

}  // namespace dm
