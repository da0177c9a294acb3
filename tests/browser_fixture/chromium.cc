/*
 * Drives a headless Chromium over a pair of pipes. Start spawns the process, launches a reader
 * thread and waits for a first answer before it hands the object out. Call writes one JSON command
 * and sleeps until the reader files a reply with the same id, while events go to a list that only
 * grows, so an index taken earlier stays valid. The mutex guards both lists, the id counter and
 * the closed flag. A tab sends its commands with its session id and holds a reference to the
 * browser object, which must outlive it.
 */
#include "chromium.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/base64.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the browser
// inherits this process's environment.
extern char** environ;

namespace dm::testing_browser {
namespace {

namespace fs = std::filesystem;

// A pipe may accept only part of the data per write, so the loop goes on from where the last one
// stopped. An interrupted write is retried; other errors end it with false.
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string FindChromium() {
  // An override that is not executable gives an empty result and does not fall back to PATH, so a
  // wrong setting is not hidden by another browser.
  if (const char* set = std::getenv("DM_CHROMIUM"); set != nullptr && *set != '\0') {
    return access(set, X_OK) == 0 ? std::string(set) : std::string();
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/chromium";
    // Empty PATH entries are skipped. With "/a::/b" the rounds are "/a/chromium", then nothing
    // because end equals start at 3, then "/b/chromium".
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

Result<std::unique_ptr<Chromium>> Chromium::Start(const std::string& binary,
                                                  const std::string& profile_dir) {
  std::error_code ec;
  fs::create_directories(profile_dir, ec);
  if (ec) return Error("cannot create " + profile_dir + ": " + ec.message());
  int to[2];
  int from[2];
  // Close-on-exec keeps the original four descriptors out of the browser; the copies made by dup2
  // on 3 and 4 do not carry the flag. An inherited write end would keep the browser from seeing
  // end of file on its command pipe.
  if (pipe2(to, O_CLOEXEC) != 0) return Error("pipe failed");
  if (pipe2(from, O_CLOEXEC) != 0) {
    close(to[0]);
    close(to[1]);
    return Error("pipe failed");
  }
  // The constructor is private, which rules out make_unique here.
  std::unique_ptr<Chromium> c(new Chromium());
  c->log_path_ = profile_dir + "/chromium.log";
  std::vector<std::string> args = {binary,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile_dir + "/profile",
                                   "--remote-debugging-pipe"};
  // Chromium refuses to run as root with its sandbox on.
  if (geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back("about:blank");
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, so `args` must not change until the spawn is
  // done.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, c->log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // File actions run in the order they were added, so descriptor 1 already points at the log when
  // it is copied to 2.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_adddup2(&actions, to[0], 3);
  posix_spawn_file_actions_adddup2(&actions, from[1], 4);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child the leader of a new group whose id is its own pid. The destructor
  // relies on this when it signals -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  const int rc = posix_spawn(&c->pid_, binary.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop the child's ends. If it kept from[1], the reader would not see end of
  // file after the browser exits, and the join in the destructor would hang.
  close(to[0]);
  close(from[1]);
  if (rc != 0) {
    close(to[1]);
    close(from[0]);
    // The pid is unspecified after a failed spawn; -1 keeps the destructor from signalling or
    // waiting for it.
    c->pid_ = -1;
    return Error("cannot start " + binary + ": " + std::strerror(rc));
  }
  c->to_browser_ = to[1];
  c->from_browser_ = from[0];
  // Started after from_browser_ is set, because ReadLoop uses it without the lock. The raw pointer
  // stays valid when the unique_ptr is moved to the caller.
  c->reader_ = std::thread([p = c.get()] { p->ReadLoop(); });
  // The browser is ready once it answers.
  Result<json> version =
      c->Call("Browser.getVersion", json::object(), "", std::chrono::seconds(30));
  if (!version.ok())
    return Error("chromium did not answer: " + version.error().message() + "\n" + c->Log());
  return c;
}

Chromium::~Chromium() {
  if (pid_ > 0) {
    (void)Call("Browser.close", json::object(), "", std::chrono::seconds(5));
    // A little time for a clean exit; then whatever is left of the group
    // (the browser's helpers, or the browser itself) is killed.
    bool exited = false;
    // At most 50 polls of 100 ms, about 5 seconds, on top of the time the close command may take.
    for (int i = 0; i < 50 && !exited; ++i) {
      exited = waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!exited) usleep(100 * 1000);
    }
    // A negative pid addresses the whole group, which also reaches helpers that outlive the
    // browser process.
    kill(-pid_, SIGKILL);
    if (!exited) waitpid(pid_, nullptr, 0);
  }
  if (to_browser_ >= 0) close(to_browser_);
  // The reader stops at end of file, which comes once the killed group has let go of its write
  // end. Its descriptor is closed only after the join, so the number cannot be reused under a
  // running read.
  if (reader_.joinable()) reader_.join();
  if (from_browser_ >= 0) close(from_browser_);
}

// One read may hold several messages or part of one, so the rest is kept for the next round. After
// `{"id":1}`, a NUL and `{"me`, one reply is filed and `{"me` waits in the buffer.
void Chromium::ReadLoop() {
  std::string buffer;
  char chunk[65536];
  while (true) {
    const ssize_t n = read(from_browser_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t nul;
    while ((nul = buffer.find('\0')) != std::string::npos) {
      // The last argument turns parse exceptions off; text that is not JSON comes back as a
      // discarded value and is dropped.
      json message = json::parse(buffer.substr(0, nul), nullptr, false);
      buffer.erase(0, nul + 1);
      if (message.is_discarded()) continue;
      std::lock_guard<std::mutex> lock(mu_);
      if (message.contains("id")) {
        replies_.push_back(std::move(message));
      } else {
        events_.push_back(std::move(message));
      }
      cv_.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Set under the lock, so a waiter cannot test the flag and then miss the wake-up.
  closed_ = true;
  cv_.notify_all();
}

Result<json> Chromium::Call(const std::string& method, const json& params,
                            const std::string& session, std::chrono::milliseconds timeout) {
  int64_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return Error("the browser's pipe is closed");
    id = next_id_++;
  }
  json message = {{"id", id}, {"method", method}, {"params", params}};
  if (!session.empty()) message["sessionId"] = session;
  // Written without holding the lock. The reader needs it to file messages, and if it were stuck
  // while this write waits on a full pipe, neither side could go on.
  if (!WriteAll(to_browser_, message.dump() + std::string(1, '\0'))) {
    return Error("cannot write to the browser");
  }
  std::unique_lock<std::mutex> lock(mu_);
  // The deadline is fixed once, so wake-ups for events or other messages do not extend it.
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    for (auto it = replies_.begin(); it != replies_.end(); ++it) {
      if ((*it)["id"] != id) continue;
      json reply = std::move(*it);
      replies_.erase(it);
      if (reply.contains("error")) return Error(method + ": " + reply["error"].dump());
      return reply.value("result", json::object());
    }
    // Tested after the scan, so a reply that arrived just before the pipe closed is still
    // returned.
    if (closed_) return Error(method + ": the browser's pipe closed");
    if (cv_.wait_until(lock, until) == std::cv_status::timeout) {
      return Error(method + ": no reply in time");
    }
  }
}

size_t Chromium::EventCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return events_.size();
}

std::vector<json> Chromium::Events(size_t from) {
  std::lock_guard<std::mutex> lock(mu_);
  if (from >= events_.size()) return {};
  return std::vector<json>(events_.begin() + static_cast<std::ptrdiff_t>(from), events_.end());
}

Result<size_t> Chromium::WaitEvent(const std::string& method, const std::string& session,
                                   size_t from, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    for (size_t i = from; i < events_.size(); ++i) {
      if (events_[i].value("method", "") == method &&
          events_[i].value("sessionId", "") == session) {
        return i;
      }
    }
    // Events already looked at are not scanned again. The max keeps a start index that lies beyond
    // the current end: with from 5 and 3 events it stays 5.
    from = std::max(from, events_.size());
    if (closed_) return Error("the browser's pipe closed waiting for " + method);
    if (cv_.wait_until(lock, until) == std::cv_status::timeout) {
      return Error("no " + method + " in time");
    }
  }
}

std::string Chromium::Log() const {
  std::ifstream in(log_path_);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The flat attachment puts the tab's traffic on the same pipe, marked with its session id. The
// domains are enabled before the tab is handed out, since the load events and the error texts
// depend on them.
Result<std::unique_ptr<BrowserTab>> Chromium::NewTab(int width, int height) {
  Result<json> target = Call("Target.createTarget", {{"url", "about:blank"}});
  if (!target.ok()) return target.error();
  Result<json> attached =
      Call("Target.attachToTarget", {{"targetId", (*target)["targetId"]}, {"flatten", true}});
  if (!attached.ok()) return attached.error();
  auto tab = std::make_unique<BrowserTab>(*this, (*attached)["sessionId"].get<std::string>());
  for (const char* domain : {"Page.enable", "Runtime.enable", "Log.enable", "Network.enable"}) {
    if (Result<json> r = Call(domain, json::object(), tab->session()); !r.ok()) return r.error();
  }
  if (Status s = tab->SetViewport(width, height); !s.ok()) return s.error();
  return tab;
}

Status BrowserTab::SetViewport(int width, int height) {
  // Widths below 600 are emulated as a mobile device: 599 is, 600 is not.
  Result<json> r = b_.Call(
      "Emulation.setDeviceMetricsOverride",
      {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", width < 600}},
      session_);
  if (!r.ok()) return r.error();
  return OkStatus();
}

Status BrowserTab::SetScriptsDisabled(bool disabled) {
  Result<json> r = b_.Call("Emulation.setScriptExecutionDisabled", {{"value", disabled}}, session_);
  if (!r.ok()) return r.error();
  return OkStatus();
}

Status BrowserTab::Navigate(const std::string& url) {
  // Counted before the command is sent, because the load event can arrive ahead of the reply. A
  // count taken afterwards could skip it and wait until the timeout.
  const size_t from = b_.EventCount();
  Result<json> r = b_.Call("Page.navigate", {{"url", url}}, session_);
  if (!r.ok()) return r.error();
  // A page that cannot be reached still gives a successful reply, with the reason in errorText.
  if (r->contains("errorText")) return Error("navigation failed: " + (*r)["errorText"].dump());
  Result<size_t> loaded = b_.WaitEvent("Page.loadEventFired", session_, from);
  if (!loaded.ok()) return loaded.error();
  return OkStatus();
}

Status BrowserTab::RunAndWaitForLoad(const std::string& expression) {
  const size_t from = b_.EventCount();
  Result<json> r = b_.Call("Runtime.evaluate", {{"expression", expression}}, session_);
  if (!r.ok()) return r.error();
  Result<size_t> loaded = b_.WaitEvent("Page.loadEventFired", session_, from);
  if (!loaded.ok()) return loaded.error();
  return OkStatus();
}

Result<json> BrowserTab::Eval(const std::string& expression) {
  Result<json> r = b_.Call(
      "Runtime.evaluate",
      {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, session_);
  if (!r.ok()) return r.error();
  // A thrown exception also arrives in a successful reply, so it is turned into an error here.
  if (r->contains("exceptionDetails")) {
    return Error("exception in " + expression + ": " + (*r)["exceptionDetails"].dump());
  }
  // An expression that yields undefined has no "value" member and comes back as JSON null.
  return (*r)["result"].value("value", json());
}

Result<std::string> BrowserTab::Screenshot() {
  Result<json> r = b_.Call("Page.captureScreenshot", {{"format", "png"}}, session_);
  if (!r.ok()) return r.error();
  std::string png;
  if (!DecodeBase64((*r)["data"].get<std::string>(), png)) return Error("screenshot: bad base64");
  return png;
}

Result<json> BrowserTab::Cookies(const std::string& url) {
  Result<json> r = b_.Call("Network.getCookies", {{"urls", json::array({url})}}, session_);
  if (!r.ok()) return r.error();
  return (*r)["cookies"];
}

// Events of other tabs are filtered out by session id. For the errors of one step only, pass an
// EventCount() taken before that step.
std::vector<std::string> BrowserTab::Errors(size_t from) {
  std::vector<std::string> out;
  for (const json& e : b_.Events(from)) {
    if (e.value("sessionId", "") != session_) continue;
    const std::string method = e.value("method", "");
    const json& p = e["params"];
    if (method == "Runtime.consoleAPICalled" && p.value("type", "") == "error") {
      out.push_back("console.error: " + p["args"].dump());
    } else if (method == "Runtime.exceptionThrown") {
      out.push_back("exception: " + p["exceptionDetails"].dump());
    } else if (method == "Log.entryAdded" && p["entry"].value("level", "") == "error") {
      out.push_back("log: " + p["entry"].value("text", ""));
    }
  }
  return out;
}

}  // namespace dm::testing_browser
