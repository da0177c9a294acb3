// Headless Chromium (Debian's `chromium`) driven over the DevTools protocol
// on a pipe (--remote-debugging-pipe: commands on the child's fd 3, replies
// and events on its fd 4, one JSON message per NUL-terminated text), so no
// port is opened. Each Chromium runs in a fresh profile directory and its
// own process group, which the destructor ends as a whole. One BrowserTab
// is one page target attached in flat mode. Calls are made from one test
// thread; a reader thread collects replies and events.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"

namespace dm::testing_browser {

using json = nlohmann::json;

// The chromium to use: $DM_CHROMIUM when set, else "chromium" on PATH;
// empty when there is none.
std::string FindChromium();

class BrowserTab;

class Chromium {
 public:
  // Starts `binary` headless with a fresh profile under `profile_dir`
  // (created), adding --no-sandbox only when running as root.
  static Result<std::unique_ptr<Chromium>> Start(const std::string& binary,
                                                 const std::string& profile_dir);
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // Sends one command and waits for its reply's "result"; an error reply,
  // a closed pipe or `timeout` is an error.
  Result<json> Call(const std::string& method, const json& params = json::object(),
                    const std::string& session = "",
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Events received so far (in order), each {"method", "params", "sessionId"}.
  size_t EventCount();
  // Waits for an event of `method` for `session` at index `from` or later;
  // returns its index.
  Result<size_t> WaitEvent(const std::string& method, const std::string& session, size_t from,
                           std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::vector<json> Events(size_t from = 0);

  // A new page of `width` x `height` CSS pixels.
  Result<std::unique_ptr<BrowserTab>> NewTab(int width, int height);

  // Chromium's own standard error, for failure messages.
  std::string Log() const;

 private:
  Chromium() = default;
  void ReadLoop();

  pid_t pid_ = -1;
  int to_browser_ = -1;
  int from_browser_ = -1;
  std::string log_path_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t next_id_ = 1;
  std::vector<json> replies_;
  std::vector<json> events_;
  bool closed_ = false;
};

class BrowserTab {
 public:
  BrowserTab(Chromium& browser, std::string session) : b_(browser), session_(std::move(session)) {}

  // Loads `url` and waits for its load event.
  Status Navigate(const std::string& url);
  // Runs `expression` (after which a page load follows, e.g. a form
  // submission) and waits for the new page's load event.
  Status RunAndWaitForLoad(const std::string& expression);
  // The value of a JavaScript expression (awaited, returned by value).
  Result<json> Eval(const std::string& expression);
  // The visible viewport as PNG bytes.
  Result<std::string> Screenshot();
  Status SetViewport(int width, int height);
  Status SetScriptsDisabled(bool disabled);
  // The cookies the browser holds for `url`.
  Result<json> Cookies(const std::string& url);
  // Console errors, uncaught exceptions and error log entries of this tab
  // since `from` (an EventCount() value), as texts.
  std::vector<std::string> Errors(size_t from = 0);

  const std::string& session() const { return session_; }

 private:
  Chromium& b_;
  std::string session_;
};

}  // namespace dm::testing_browser
