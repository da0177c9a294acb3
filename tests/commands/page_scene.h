// What the page tests share: the API keys of their configurations, the
// daemon serving the pages (StatusPageTest: started on a free port, with
// the status page's planted scene), curl helpers for headers and cookies,
// and the browser side (BrowserScene: headless Chromium, screenshots kept
// under the build directory and checked not blank, the overflow probe).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auth/api_key.h"
#include "browser_fixture/chromium.h"
#include "browser_fixture/png_check.h"
#include "command_env.h"
#include "common/time.h"
#include "http_fixture/curl.h"

namespace dm::testing_commands {

inline constexpr char kAdminKey[] = "key-admin-0123456789";
inline constexpr char kViewerKey[] = "key-viewer-0123456789";      // data:read
inline constexpr char kEngineerKey[] = "key-engineer-0123456789";  // data:create
inline constexpr char kOperatorKey[] = "key-operator-0123456789";  // no data:read
inline constexpr char kEvil[] = "<img src=x onerror=alert(1)>";
inline constexpr char kHost[] = "test-host";
inline constexpr size_t kCopyBytes = 4 << 20;

inline std::string AuthSection() {
  return "auth:\n  enabled: true\n  api_keys:\n" +
         ApiKeyEntry("admin", kAdminKey, "      admin: true\n") +
         ApiKeyEntry("viewer", kViewerKey, "      roles: [viewer]\n") +
         ApiKeyEntry("engineer", kEngineerKey, "      roles: [data_engineer]\n") +
         ApiKeyEntry("operator", kOperatorKey, "      roles: [operator]\n");
}

// Every value of header `name` in curl's header text.
inline std::vector<std::string> HeaderValues(const CurlReply& r, const std::string& name) {
  std::vector<std::string> out;
  std::istringstream in(r.headers);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key == name) out.push_back(line.substr(colon + 2));
  }
  return out;
}

// "name=value" of the Set-Cookie that sets `cookie`, or "".
inline std::string CookiePair(const CurlReply& r, const std::string& cookie) {
  for (const std::string& v : HeaderValues(r, "set-cookie")) {
    if (v.rfind(cookie + "=", 0) == 0) return v.substr(0, v.find(';'));
  }
  return "";
}

class StatusPageTest : public CommandEnv {
 protected:
  std::unique_ptr<Child> StartDaemon(const std::string& extra, const Env& env = {}) {
    WriteConfig("http_listen: \"127.0.0.1:0\"\nhost_id: " + std::string(kHost) +
                "\nmax_age_hours: 24\nmax_size_gb: 1\n" + extra);
    std::unique_ptr<Child> child =
        StartServingDaemon({"--config", "c.yaml", "--api-key", kAdminKey, "daemon"}, env, addr_);
    base_ = "http://" + addr_;
    return child;
  }

  CurlReply Get(const std::string& path, const std::vector<std::string>& headers = {}) {
    CurlRequest r;
    r.url = base_ + path;
    r.headers = headers;
    return Curl(r);
  }
  CurlReply PostForm(const std::string& path, const std::string& body,
                     std::vector<std::string> headers) {
    CurlRequest r;
    r.method = "POST";
    r.url = base_ + path;
    headers.push_back("Content-Type: application/x-www-form-urlencoded");
    r.headers = headers;
    r.body = body;
    return Curl(r);
  }

  // The datasets, holds, archive and series of the page's scenes, and a
  // cp that copies at `kbps` KB/s.
  void Plant(int kbps) {
    MakeNasDataset("imagenet-mini", 4096);
    for (int i = 0; i < 4; ++i) {
      WriteFile(std::string(kNasDir) + "/coco-val/part-" + std::to_string(i),
                std::string(kCopyBytes / 4, static_cast<char>('a' + i)), 0644);
    }
    WriteConfig("host_id: " + std::string(kHost) + "\nmax_age_hours: 24\n" + AuthSection());
    RunResult fetched =
        Run({"--config", "c.yaml", "--api-key", kAdminKey, "fetch", "job-7", "imagenet-mini"});
    ASSERT_EQ(fetched.status, 0) << Describe(fetched);
    ASSERT_TRUE(std::filesystem::exists(Path(std::string(kMlDir) + "/imagenet-mini")));

    WriteFile(std::string(kMlDir) + "/old-run/data", std::string(12345, 'o'), 0644);
    const Time long_ago = Clock::Real().Now() - std::chrono::hours(30);
    ASSERT_TRUE(redis_
                    ->RawCommand({"SET", "ml:dataset:old-run",
                                  R"({"name":"old-run","size_bytes":12345,"location":"ml",)"
                                  R"("last_access":")" +
                                      FormatRFC3339NanoUTC(long_ago) + "\"}"})
                    .ok());
    WriteFile(std::string(kMlDir) + "/" + kEvil + "/f", "x", 0644);
    WriteFile(std::string(kMlDir) + "/scratch/f", "x", 0644);
    WriteFile(std::string(kMlDir) + "/.archive/20240101-000000/ancient/data",
              std::string(65536, 'z'), 0644);
    // A series an earlier daemon left: one sample a minute over the last
    // hour.
    const int64_t now = Clock::Real().Now().UnixSeconds();
    for (int m = 60; m >= 2; --m) {
      ASSERT_TRUE(redis_
                      ->RawCommand({"RPUSH", std::string("ml:usage:") + kHost,
                                    std::to_string(now - m * 60) + " " +
                                        std::to_string(100000 + 1000 * (60 - m))})
                      .ok());
    }
    WriteFile("bin/cp",
              "#!/bin/sh\nexec rsync -r --bwlimit=" + std::to_string(kbps) + " \"$2\" \"$3\"\n",
              0755);
  }

  Env SlowCopyEnv() const { return {{"PATH", Path("bin") + ":/usr/bin:/bin"}}; }

  // Starts the coco-val copy through the API and waits until bytes land.
  void StartCopy() {
    CurlRequest r;
    r.method = "POST";
    r.url = base_ + "/v1/fetch";
    r.headers = {std::string("X-API-Key: ") + kEngineerKey, "Content-Type: application/json"};
    r.body = R"({"job": "train-42", "datasets": ["coco-val"]})";
    CurlReply reply = Curl(r);
    ASSERT_EQ(reply.status, 202) << reply.Describe();
    const std::string staging = Path(std::string(kMlDir) + "/.incoming/coco-val");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      std::error_code ec;
      uintmax_t bytes = 0;
      for (auto it = std::filesystem::recursive_directory_iterator(staging, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec)) bytes += it->file_size(ec);
      }
      if (bytes > 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "the copy never started";
  }

  void StopDaemon(Child& daemon) {
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(std::chrono::seconds(30)), 0) << daemon.err();
  }

  const std::string& daemon_addr() const { return addr_; }

  std::string addr_;
  std::string base_;
};

// Elements that stick out of the viewport, as "tag#id.class right" texts.
inline constexpr char kOverflow[] = R"((() => {
  const w = document.documentElement.clientWidth;
  const out = [];
  if (document.documentElement.scrollWidth > w) out.push('page ' + document.documentElement.scrollWidth);
  for (const e of document.querySelectorAll('body *')) {
    const r = e.getBoundingClientRect();
    if (r.width > 0 && r.right > w + 1) out.push(e.tagName + '#' + e.id + '.' + e.className + ' ' + r.right);
  }
  return out.join('\n');
})())";

class BrowserScene : public StatusPageTest {
 protected:
  void SetUp() override {
    StatusPageTest::SetUp();
    chromium_ = testing_browser::FindChromium();
    if (chromium_.empty()) {
      GTEST_SKIP() << "chromium not found on PATH (install Debian's chromium, or set "
                      "DM_CHROMIUM to its path): the browser tests are skipped";
    }
    // The screenshots stay in the build directory for people to look at.
    shots_ = DM_SCREENSHOT_DIR;
    std::filesystem::create_directories(shots_);
  }

  // Saves the tab's screenshot as <name>.png and checks it is neither
  // blank nor of another size than the viewport.
  void Shoot(testing_browser::BrowserTab& tab, const std::string& name, uint32_t w, uint32_t h) {
    Result<std::string> png = tab.Screenshot();
    ASSERT_TRUE(png.ok()) << png.error().message();
    std::ofstream(shots_ + "/" + name + ".png", std::ios::binary) << *png;
    Result<testing_browser::PngFigures> f = testing_browser::MeasurePng(*png);
    ASSERT_TRUE(f.ok()) << f.error().message();
    EXPECT_EQ(f->width, w);
    EXPECT_EQ(f->height, h);
    EXPECT_GT(f->colours, 32u) << name << " looks blank";
    EXPECT_GT(f->non_background, 0.03) << name << " looks blank";
  }

  std::string chromium_;
  std::string shots_;
};

}  // namespace dm::testing_commands
