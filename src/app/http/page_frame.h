// The frame every page of the daemon shares: the document head with its
// inline style sheet, the header with the host, the navigation and the
// signed-in user's sign-out form, then the page's own body. Nothing is
// loaded from elsewhere (no script, font or image outside the page), and
// the pages work without JavaScript; with a script nonce a small script
// reloads a visible page every `refresh_seconds`. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/http/status_view.h"

namespace dm {

struct PageFrame {
  std::string title;  // plain text; escaped here
  std::string host;
  std::string current;  // the nav entry to mark: "/" or "/fleet"
  bool fleet = false;   // whether the fleet page exists
  int refresh_seconds = 0;
};

// `body` is markup, already escaped by its renderer.
std::string RenderPage(const PageFrame& frame, const PageViewer& viewer, std::string_view body);

// The Content-Security-Policy the pages are served with: nothing from
// elsewhere, inline styles, no script but the one carrying `nonce`, forms
// posting to the daemon only, never framed.
std::string PagePolicy(std::string_view nonce);

// "2024-01-31 23:59 UTC", or "never" for 0.
std::string PageTime(int64_t unix_seconds);

}  // namespace dm
