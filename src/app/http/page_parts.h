// Small pieces of markup the daemon's pages share: a table cell that keeps
// its column's label for the narrow layout, a time with how long ago it
// was, a percentage, and an outcome in its colour. Pure functions; the
// texts given as `markup` are already escaped, every other text is
// escaped here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dm {

// <td data-label="label" class="cls">markup</td> (no class when empty).
std::string PageCell(std::string_view label, const std::string& markup, std::string_view cls = "");

// "2024-01-31 23:00 UTC (1 h ago)"; "never recorded" for 0; a time after
// `now` without the "ago".
std::string PageAgo(int64_t now, int64_t then);

// "60%" of `whole`, or "" when `whole` is not positive.
std::string PagePercent(int64_t part, int64_t whole);

// The outcome in green (completed, copied, present), red (failed) or
// amber (anything else), with the error below it when there is one.
std::string OutcomeMarkup(const std::string& outcome, const std::string& error);

}  // namespace dm
