// The fleet page (GET /fleet): one row per host of the registry (its free
// space against its budget as a bar with the figures in words, datasets
// and held counts, incoming bytes, version, how old its card is, its HTTP
// address), then each dataset with the hosts that hold it, each copy's
// version and whether it is stale. Pure: the view in, HTML out, every
// text escaped (host cards are other hosts' words).
#pragma once

#include <string>

#include "app/http/fleet_page_view.h"
#include "app/http/status_view.h"

namespace dm {

std::string RenderFleetPage(const FleetPageView& view, const PageViewer& viewer);

// The address as a link target ("http://<addr>/"), or "" when it is not a
// plain host:port (letters, digits, '.', '-', ':', '[' and ']'), in which
// case the page shows it as text only.
std::string HostLink(const std::string& http_addr);

}  // namespace dm
