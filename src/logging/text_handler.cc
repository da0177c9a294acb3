/*
 * Writes log records as single lines of key=value text. Handle builds a line from time, level,
 * optional source position and message, then adds the attributes stored by WithAttrs and those of
 * the record, and passes it to the output in one call. Deriving a handler copies the options and
 * extends the ready-made prefix, so fixed attributes are formatted once, while all derived
 * handlers go on using the same level.
 */
#include <cstdint>
#include <string>
#include <variant>

#include "logging/handler.h"
#include "logging/value_format.h"

namespace dm {

namespace {

// Free text may hold blanks or quotes, so strings, errors and LogAny go through the quoting rule.
// Numbers, booleans, times and durations have forms that never need it and are appended as they
// are.
void AppendValue(std::string& out, const LogValue& value) {
  const auto& v = value.value();
  if (const auto* s = std::get_if<std::string>(&v)) {
    AppendTextString(out, *s);
  } else if (const auto* e = std::get_if<Error>(&v)) {
    AppendTextString(out, e->message());
  } else if (const auto* a = std::get_if<LogAny>(&v)) {
    AppendTextString(out, a->text);
  } else {
    out += TextValue(value);
  }
}

class TextHandler final : public LogHandler {
 public:
  // The base class is initialised before the members, so the clock is read from options before
  // options is moved away.
  TextHandler(HandlerOptions options, std::string prefix)
      : LogHandler(*options.clock), options_(std::move(options)), prefix_(std::move(prefix)) {}

  bool Enabled(LogLevel level) const override {
    // Relaxed order is enough because just the number itself matters; no other data is published
    // through it.
    return static_cast<int>(level) >= options_.level->load(std::memory_order_relaxed);
  }
  // This can be const because the level lives behind a pointer that derived handlers share, so a
  // change here reaches them too.
  void SetLevel(LogLevel level) const override {
    options_.level->store(static_cast<int>(level), std::memory_order_relaxed);
  }

  void Handle(LogRecord& r) const override {
    std::string line;
    // A size estimate to save reallocations, not a limit: a 40-byte prefix and 3 attributes
    // reserve 264 bytes.
    line.reserve(128 + prefix_.size() + 32 * r.attrs.size());
    line += "time=";
    line += FormatRFC3339Millis(r.time);
    line += " level=";
    line += LogLevelName(r.level);
    if (options_.add_source) {
      line += " source=";
      AppendTextString(line,
                       std::string(r.where.file_name()) + ":" + std::to_string(r.where.line()));
    }
    line += " msg=";
    AppendTextString(line, r.message);
    line += prefix_;
    for (const LogAttr& a : r.attrs) AppendAttr(line, a);
    line += '\n';
    // The whole line, newline included, goes out in one call, so the output never receives part of
    // a record.
    options_.output->Write(line);
  }

  // The receiver stays unchanged; the new handler starts with its prefix and adds the new
  // attributes behind it, which keeps the order of derivation.
  std::shared_ptr<const LogHandler> WithAttrs(const std::vector<LogAttr>& attrs) const override {
    std::string prefix = prefix_;
    for (const LogAttr& a : attrs) AppendAttr(prefix, a);
    return std::make_shared<TextHandler>(options_, std::move(prefix));
  }

 private:
  static void AppendAttr(std::string& out, const LogAttr& a) {
    out += ' ';
    AppendTextString(out, a.key);
    out += '=';
    AppendValue(out, a.value);
  }

  HandlerOptions options_;
  std::string prefix_;  // the derived attributes, formatted once
};

}  // namespace

// Returns the bare form without quotes, so a caller that puts strings into a log line has to quote
// them itself, as AppendValue does.
std::string TextValue(const LogValue& value) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return FormatFloatText(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(Time t) const { return FormatRFC3339Millis(t); }
    std::string operator()(const Error& e) const { return e.message(); }
    std::string operator()(std::chrono::nanoseconds d) const { return FormatDuration(d); }
    std::string operator()(const LogAny& a) const { return a.text; }
  };
  return std::visit(Visitor{}, value.value());
}

std::shared_ptr<const LogHandler> NewTextHandler(HandlerOptions options) {
  return std::make_shared<TextHandler>(std::move(options), std::string());
}

}  // namespace dm
