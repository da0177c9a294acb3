/*
 * Builds the sign-in form as an HTML body and hands it to RenderPage with a default PageViewer.
 */
#include "app/http/signin_page.h"

#include "app/http/html_text.h"
#include "app/http/page_frame.h"

namespace dm {

std::string RenderSignInPage(std::string_view host, std::string_view csrf_token,
                             std::string_view message) {
  std::string body =
      "<section class=\"signin\" aria-labelledby=\"si-h\"><h2 id=\"si-h\">Sign in"
      "</h2><p class=\"muted\">The pages need an API key with data:read. It is "
      "exchanged for a session cookie; the key itself is not kept.</p>";
  // An empty message leaves out the whole paragraph, or the page would carry an empty alert.
  if (!message.empty()) {
    body += "<p class=\"error\" role=\"alert\" id=\"signin-error\">" + HtmlText(message) + "</p>";
  }
  // The token sits in a hidden field so that it comes back with the key on the post. It is escaped
  // because a bare quote would end the attribute value.
  body += "<form method=\"post\" action=\"/signin\"><input type=\"hidden\" name=\"csrf\" value=\"" +
          HtmlText(csrf_token) +
          "\"><label for=\"key\">API key</label><input id=\"key\" name=\"key\" type=\"password\" "
          "autocomplete=\"current-password\" required><button type=\"submit\">Sign in</button>"
          "</form></section>";
  PageFrame frame{"Sign in · data_manager", std::string(host), "", false, 0};
  return RenderPage(frame, PageViewer{}, body);
}

}  // namespace dm
