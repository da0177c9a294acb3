/*
 * Draws a live block of copy progress from two sides that share the map of running copies and the
 * count of drawn lines, both under one mutex. Transfer events add or drop a copy and wipe the
 * block when one ends. A worker thread wakes each second, measures the staging directories, turns
 * the sizes into text and redraws the block. The count of drawn lines tells the next clear how far
 * up to go.
 */
#include "app/transfer_progress.h"

#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "app/human_units.h"
#include "common/shell_quote.h"
#include "core/commands.h"

namespace dm {
namespace {

constexpr char kClearLine[] = "\r\x1b[K";

}  // namespace

std::string FormatProgressLine(const std::string& dataset, int64_t done, int64_t total,
                               double bytes_per_second) {
  std::string line = dataset + ": " + IECBytes(done);
  if (total > 0) {
    // The staging directory can measure more than the expected total, so the percentage is capped:
    // 5 GiB of 4 GiB shows 100%, not 125%.
    int64_t shown = done < total ? done : total;
    line += fmt::format(" / {} ({}%)", IECBytes(total), shown * 100 / total);
  }
  if (bytes_per_second > 0) {
    line += "  " + IECBytes(static_cast<int64_t>(bytes_per_second)) + "/s";
    // Besides an unknown total of 0, this leaves out the time left once done has reached the
    // total, where it would be zero or negative.
    if (total > done) {
      line +=
          "  ETA " +
          ClockDuration(static_cast<int64_t>(static_cast<double>(total - done) / bytes_per_second));
    }
  }
  return line;
}

TransferProgress::TransferProgress(DataManager& manager, std::FILE* out)
    : manager_(manager), out_(out) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel_ = cancel;
  worker_ = std::thread([this, ctx = ctx] { Run(ctx); });
  manager_.SetTransferObserver([this](const TransferEvent& e) { OnEvent(e); });
}

TransferProgress::~TransferProgress() {
  // Unhooking the observer comes first, then the worker is stopped and joined, so its last redraw
  // precedes the final clear. The join must happen before mu_ is taken, because the worker locks
  // it too and would never finish.
  manager_.SetTransferObserver(nullptr);
  cancel_();
  worker_.join();
  std::lock_guard<std::mutex> lock(mu_);
  ClearLocked();
}

void TransferProgress::ClearLocked() {
  if (drawn_ == 0) return;
  std::string clear = kClearLine;
  // The cursor rests on the last drawn line, so that one is wiped in place and each further one
  // after a step up: three lines take two steps.
  for (int i = 1; i < drawn_; ++i) clear += "\x1b[1A" + std::string(kClearLine);
  std::fputs(clear.c_str(), out_);
  std::fflush(out_);
  drawn_ = 0;
}

void TransferProgress::OnEvent(const TransferEvent& event) {
  std::lock_guard<std::mutex> lock(mu_);
  if (event.kind == TransferEvent::Kind::kStarted) {
    // A start for a path already known replaces its entry, dropping the old baseline and text.
    copies_[event.staging_path] = Copy{event, std::nullopt, ""};
    return;
  }
  copies_.erase(event.staging_path);
  ClearLocked();
}

void TransferProgress::Run(const Context& ctx) {
  using SteadyClock = std::chrono::steady_clock;
  while (!ctx.WaitFor(std::chrono::seconds(1))) {
    // The paths are copied so that the slow remote calls run without mu_, leaving OnEvent free to
    // proceed.
    std::vector<std::string> paths;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& [path, copy] : copies_) paths.push_back(path);
    }
    for (const std::string& path : paths) {
      // Exec, not ExecContext: a cancelled remote du would hold the fetch
      // up for the command's grace period, and one du is quick.
      CommandResult r =
          manager_.ml_server().Exec("du -sb " + shellQuote(path) + " 2>/dev/null | cut -f1");
      if (!r.ok() || ctx.Done()) continue;
      auto done = ParseLeadingInt(r.output);
      if (!done.ok()) continue;
      auto now = SteadyClock::now();
      std::lock_guard<std::mutex> lock(mu_);
      // The copy may have ended while du ran, so it is looked up again rather than brought back.
      auto it = copies_.find(path);
      if (it == copies_.end()) continue;
      Copy& c = it->second;
      double rate = 0;
      // The first size is only a baseline, so bytes staged before it do not inflate the rate.
      // Growing from 100 MiB to 220 MiB in 10 seconds gives 12 MiB/s, an average since that
      // baseline.
      if (!c.first) {
        c.first.emplace(now, *done);
      } else if (now > c.first->first && *done > c.first->second) {
        rate = static_cast<double>(*done - c.first->second) /
               std::chrono::duration<double>(now - c.first->first).count();
      }
      c.line = FormatProgressLine(c.event.dataset, *done, c.event.size_bytes, rate);
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (ctx.Done()) break;
    std::string block;
    int lines = 0;
    for (const auto& [path, copy] : copies_) {
      if (copy.line.empty()) continue;
      // Line breaks go between lines and not after the last, which keeps the cursor where
      // ClearLocked expects it.
      if (lines > 0) block += "\n";
      block += kClearLine + copy.line;
      ++lines;
    }
    if (lines == 0) continue;
    ClearLocked();
    std::fputs(block.c_str(), out_);
    std::fflush(out_);
    drawn_ = lines;
  }
}

}  // namespace dm
