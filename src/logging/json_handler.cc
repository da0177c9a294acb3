/*
 * Formats each record as a single JSON object on its own line and passes it to the shared output.
 * Handle writes the fixed fields, then the attributes inherited from parent loggers, then the
 * record's own. WithAttrs encodes inherited attributes once into a string that later records
 * splice in unchanged. Derived handlers copy the options, so they keep the same level, clock and
 * output.
 */
#include <cmath>
#include <cstdint>
#include <string>
#include <variant>

#include "logging/handler.h"
#include "logging/value_format.h"

namespace dm {

namespace {

void AppendValue(std::string& out, const LogValue& value) {
  struct Visitor {
    std::string& out;
    void operator()(const std::string& s) const { AppendLogJSONString(out, s); }
    void operator()(int64_t i) const { out += std::to_string(i); }
    void operator()(uint64_t u) const { out += std::to_string(u); }
    void operator()(double d) const {
      // JSON has no NaN or infinity; keep the line valid and say what it was.
      if (std::isfinite(d)) {
        out += FormatFloatJSON(d);
      } else {
        AppendLogJSONString(out, FormatFloatText(d));
      }
    }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(Time t) const { AppendLogJSONString(out, FormatRFC3339Nano(t)); }
    void operator()(const Error& e) const { AppendLogJSONString(out, e.message()); }
    // Durations become a bare nanosecond count: 1.5 seconds is written as 1500000000.
    void operator()(std::chrono::nanoseconds d) const { out += std::to_string(d.count()); }
    // Appended without escaping, so `json` must already be one complete JSON value or the whole
    // line stops parsing.
    void operator()(const LogAny& a) const { out += a.json; }
  };
  std::visit(Visitor{out}, value.value());
}

// The comma comes first because "msg" always precedes the attributes. An integer 5 under key "n"
// gives `,"n":5`, and such pieces can be joined in any number, including none.
void AppendAttr(std::string& out, const LogAttr& a) {
  out += ',';
  AppendLogJSONString(out, a.key);
  out += ':';
  AppendValue(out, a.value);
}

class JSONHandler final : public LogHandler {
 public:
  JSONHandler(HandlerOptions options, std::string prefix)
      : LogHandler(*options.clock), options_(std::move(options)), prefix_(std::move(prefix)) {}

  bool Enabled(LogLevel level) const override {
    // Relaxed order is enough: the level is a lone number that publishes no other data.
    return static_cast<int>(level) >= options_.level->load(std::memory_order_relaxed);
  }
  void SetLevel(LogLevel level) const override {
    options_.level->store(static_cast<int>(level), std::memory_order_relaxed);
  }

  void Handle(LogRecord& r) const override {
    std::string line;
    line.reserve(128 + prefix_.size() + 32 * r.attrs.size());
    line += "{\"time\":";
    AppendLogJSONString(line, FormatRFC3339Nano(r.time));
    line += ",\"level\":";
    AppendLogJSONString(line, LogLevelName(r.level));
    if (options_.add_source) {
      line += ",\"source\":{\"function\":";
      AppendLogJSONString(line, r.where.function_name());
      line += ",\"file\":";
      AppendLogJSONString(line, r.where.file_name());
      line += ",\"line\":";
      line += std::to_string(r.where.line());
      line += '}';
    }
    line += ",\"msg\":";
    AppendLogJSONString(line, r.message);
    line += prefix_;
    for (const LogAttr& a : r.attrs) AppendAttr(line, a);
    // The line break belongs to the same Write call, so another thread's record can't land before
    // it.
    line += "}\n";
    options_.output->Write(line);
  }

  std::shared_ptr<const LogHandler> WithAttrs(const std::vector<LogAttr>& attrs) const override {
    std::string prefix = prefix_;
    for (const LogAttr& a : attrs) AppendAttr(prefix, a);
    return std::make_shared<JSONHandler>(options_, std::move(prefix));
  }

 private:
  HandlerOptions options_;
  std::string prefix_;  // the derived attributes, formatted once
};

}  // namespace

std::shared_ptr<const LogHandler> NewJSONHandler(HandlerOptions options) {
  return std::make_shared<JSONHandler>(std::move(options), std::string());
}

}  // namespace dm
