// The host's status page (GET /): the disk against its budget, the
// datasets and what the next cleanup would do with each, the copies in
// progress, the last fetches and cleanups, the lease reclamation's last
// pass and the used bytes over the last 24 hours. Pure: the view in,
// HTML out, every text escaped.
#pragma once

#include <cstddef>
#include <string>

#include "app/http/status_view.h"

namespace dm {

// Fetch records the page lists.
inline constexpr size_t kShownFetches = 10;

// Seconds between the page's own reloads (with JavaScript, while visible).
inline constexpr int kStatusRefreshSeconds = 30;

std::string RenderStatusPage(const StatusView& view, const PageViewer& viewer);

}  // namespace dm
