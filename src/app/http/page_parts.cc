/*
 * Turns labels, times, ratios and outcomes into the small strings that the pages' tables are made
 * of.
 */
#include "app/http/page_parts.h"

#include <fmt/format.h>

#include "app/http/html_text.h"
#include "app/http/page_frame.h"
#include "app/human_units.h"

namespace dm {

std::string PageCell(std::string_view label, const std::string& markup, std::string_view cls) {
  // The style sheet prints data-label before the cell on narrow screens, where the table's head is
  // hidden.
  return fmt::format("<td data-label=\"{}\"{}>{}</td>", HtmlText(label),
                     cls.empty() ? "" : fmt::format(" class=\"{}\"", HtmlText(cls)), markup);
}

std::string PageAgo(int64_t now, int64_t then) {
  // Tested before PageTime is used, which would say "never" and then gain an age counted from
  // 1970.
  if (then == 0) return "never recorded";
  if (then > now) return PageTime(then);
  return PageTime(then) + " (" + RoughSpan(now - then) + " ago)";
}

// Works in floating point, so 3 of 5 gives "60%" where integer division would give 0. Nothing is
// clamped: 3 of 2 gives "150%".
std::string PagePercent(int64_t part, int64_t whole) {
  if (whole <= 0) return "";
  return fmt::format("{:.0f}%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

std::string OutcomeMarkup(const std::string& outcome, const std::string& error) {
  const char* cls = outcome == "completed" || outcome == "copied" || outcome == "present" ? "ok"
                    : outcome == "failed"                                                 ? "bad"
                                                                                          : "warn";
  std::string out = fmt::format("<span class=\"{}\">{}</span>", cls, HtmlText(outcome));
  if (!error.empty()) out += "<br><span class=\"muted\">" + HtmlText(error) + "</span>";
  return out;
}

}  // namespace dm
