#include "app/transfer_progress.h"

#include <fmt/format.h>

#include <chrono>

#include "common/shell_quote.h"
#include "core/commands.h"

namespace dm {
namespace {

std::string Bytes(int64_t n) {
  const double v = static_cast<double>(n);
  if (n >= (int64_t{1} << 30)) return fmt::format("{:.2f} GiB", v / (1 << 30));
  if (n >= (int64_t{1} << 20)) return fmt::format("{:.1f} MiB", v / (1 << 20));
  if (n >= (int64_t{1} << 10)) return fmt::format("{:.1f} KiB", v / (1 << 10));
  return fmt::format("{} B", n);
}

std::string ClockTime(int64_t seconds) {
  if (seconds >= 3600) {
    return fmt::format("{}:{:02}:{:02}", seconds / 3600, (seconds / 60) % 60, seconds % 60);
  }
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

constexpr char kClearLine[] = "\r\x1b[K";

}  // namespace

std::string FormatProgressLine(const std::string& dataset, int64_t done, int64_t total,
                               double bytes_per_second) {
  std::string line = dataset + ": " + Bytes(done);
  if (total > 0) {
    int64_t shown = done < total ? done : total;
    line += fmt::format(" / {} ({}%)", Bytes(total), shown * 100 / total);
  }
  if (bytes_per_second > 0) {
    line += "  " + Bytes(static_cast<int64_t>(bytes_per_second)) + "/s";
    if (total > done) {
      line += "  ETA " +
              ClockTime(static_cast<int64_t>(static_cast<double>(total - done) / bytes_per_second));
    }
  }
  return line;
}

TransferProgress::TransferProgress(DataManager& manager, std::FILE* out)
    : manager_(manager), out_(out) {
  manager_.SetTransferObserver([this](const TransferEvent& e) { OnEvent(e); });
}

TransferProgress::~TransferProgress() {
  manager_.SetTransferObserver(nullptr);
  Stop();
}

void TransferProgress::OnEvent(const TransferEvent& event) {
  Stop();
  if (event.kind != TransferEvent::Kind::kStarted) return;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel_ = cancel;
  worker_ = std::thread([this, ctx = ctx, event] { Run(ctx, event); });
}

void TransferProgress::Stop() {
  if (!worker_.joinable()) return;
  cancel_();
  worker_.join();
  std::fputs(kClearLine, out_);
  std::fflush(out_);
}

void TransferProgress::Run(const Context& ctx, TransferEvent event) {
  using SteadyClock = std::chrono::steady_clock;
  const std::string command = "du -sb " + shellQuote(event.staging_path) + " 2>/dev/null | cut -f1";
  std::optional<std::pair<SteadyClock::time_point, int64_t>> first;
  while (!ctx.WaitFor(std::chrono::seconds(1))) {
    // Exec, not ExecContext: a cancelled remote du would hold the fetch up
    // for the command's grace period, and one du is quick.
    CommandResult r = manager_.ml_server().Exec(command);
    if (!r.ok() || ctx.Done()) continue;
    auto done = ParseLeadingInt(r.output);
    if (!done.ok()) continue;
    auto now = SteadyClock::now();
    double rate = 0;
    if (!first) {
      first.emplace(now, *done);
    } else if (now > first->first && *done > first->second) {
      rate = static_cast<double>(*done - first->second) /
             std::chrono::duration<double>(now - first->first).count();
    }
    std::string line =
        kClearLine + FormatProgressLine(event.dataset, *done, event.size_bytes, rate);
    std::fputs(line.c_str(), out_);
    std::fflush(out_);
  }
}

}  // namespace dm
