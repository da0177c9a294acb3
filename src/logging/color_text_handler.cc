#include <string>

#include "logging/handler.h"

namespace dm {

namespace {

// Adds the coloured three-letter level tag as the last attribute of records
// written directly through it. Derived handlers are the inner text
// handler's own, so they carry no tag.
class ColorTextHandler final : public LogHandler {
 public:
  explicit ColorTextHandler(std::shared_ptr<const LogHandler> inner)
      : LogHandler(inner->clock()), inner_(std::move(inner)) {}

  bool Enabled(LogLevel level) const override { return inner_->Enabled(level); }
  void SetLevel(LogLevel level) const override { inner_->SetLevel(level); }

  void Handle(LogRecord& r) const override {
    r.time = clock().Now();
    const char* tag = nullptr;
    switch (static_cast<int>(r.level)) {
      case -4:
        tag = "\x1b[34mDBG\x1b[0m";
        break;
      case 0:
        tag = "\x1b[32mINF\x1b[0m";
        break;
      case 4:
        tag = "\x1b[33mWRN\x1b[0m";
        break;
      case 8:
        tag = "\x1b[31mERR\x1b[0m";
        break;
    }
    if (tag != nullptr) r.attrs.push_back(LogAttr{"lvl_color", LogValue(tag)});
    inner_->Handle(r);
  }

  std::shared_ptr<const LogHandler> WithAttrs(const std::vector<LogAttr>& attrs) const override {
    return inner_->WithAttrs(attrs);
  }

 private:
  std::shared_ptr<const LogHandler> inner_;
};

}  // namespace

std::shared_ptr<const LogHandler> NewColorTextHandler(std::shared_ptr<const LogHandler> inner) {
  return std::make_shared<ColorTextHandler>(std::move(inner));
}

}  // namespace dm
