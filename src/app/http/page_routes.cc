/*
 * Serves the status and fleet pages and runs the sign-in flow around them. Page wraps a renderer
 * in the access rule: a request with X-API-Key, or any request while auth is off, goes through
 * Guarded, and otherwise the session cookie decides. Signing in starts with a GET that issues a
 * form token; the POST checks it, validates the key, opens a session and sets the session cookie.
 * The handlers keep references to the PageServices and its members, so these must outlive the
 * routes.
 */
#include "app/http/page_routes.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/http/fleet_gather.h"
#include "app/http/fleet_page.h"
#include "app/http/http_reply.h"
#include "app/http/page_frame.h"
#include "app/http/signin_page.h"
#include "app/http/status_gather.h"
#include "app/http/status_page.h"
#include "auth/api_key.h"
#include "auth/command_permissions.h"
#include "common/printf.h"

namespace dm {
namespace {

// How long a sign-in form stays good.
constexpr int64_t kSignInFormSeconds = 600;

// A missing cookie reads as "", so callers that compare the value must rule out the empty string
// themselves.
std::string CookieValue(const HttpRequest& req, std::string_view name) {
  return req.Cookie(name).value_or("");
}

std::string FormValue(const std::optional<HttpFields>& form, std::string_view name) {
  return form ? FieldValue(*form, name).value_or("") : "";
}

// A page with the headers every page carries.
void PageReply(HttpResponse& res, int status, std::string html, std::string_view nonce) {
  HtmlReply(res, status, std::move(html));
  // The pages hold a user's data and CSRF tokens, which no cache should keep.
  res.SetHeader("Cache-Control", "no-store");
  // Says the same as frame-ancestors 'none' in the policy, for browsers that do not know that
  // directive.
  res.SetHeader("X-Frame-Options", "DENY");
  res.SetHeader("Referrer-Policy", "no-referrer");
  res.SetHeader("Content-Security-Policy", PagePolicy(nonce));
}

void SeeOther(HttpResponse& res, const std::string& location) {
  RedirectReply(res, location);
  // Where a path leads depends on the session at that moment, so a stored redirect could send a
  // signed-in browser back to the form.
  res.SetHeader("Cache-Control", "no-store");
}

std::string Forbidden(const User& user, std::string_view route) {
  return Sprintf("Forbidden: user %s lacks %s for %s", user.name, kPermDataRead, route);
}

// The sign-in form with a fresh token in its cookie.
void SignInForm(HttpResponse& res, int status, const DataConfig& config, std::string_view message) {
  // One token goes to both the form and the cookie, and SignInRoute accepts the POST only when the
  // two agree. The browser drops the cookie after 600 seconds, which is what makes an old form
  // expire. The empty nonce means this page runs no script.
  const std::string token = RandomToken();
  PageReply(res, status, RenderSignInPage(StatusHost(config), token, message), "");
  res.AddHeader("Set-Cookie", CookieHeader(kSignInCookie, token, kSignInFormSeconds));
}

// A page's status and markup.
struct PageOut {
  int status = 200;
  std::string html;
};

// Serves a page to whoever may see it; `render` gets the viewer.
using PageRender = std::function<PageOut(const PageViewer&)>;

HttpHandler Page(PageServices& s, const std::string& route, PageRender render) {
  auto show = [render](HttpResponse& res, PageViewer viewer) {
    // A fresh nonce for each response, set before rendering because the markup and the policy
    // header must carry the same value.
    viewer.script_nonce = RandomToken();
    PageOut page = render(viewer);
    PageReply(res, page.status, std::move(page.html), viewer.script_nonce);
  };
  // A key header, or auth off: exactly the API's rule.
  HttpHandler by_key = Guarded(s.auth, kPermDataRead, route,
                               [show](const HttpRequest&, HttpResponse& res, const User& user) {
                                 // No session stands behind a key, so there is no CSRF token and
                                 // RenderPage shows no sign-out form.
                                 show(res, PageViewer{user.name, "", ""});
                               });
  return [&s, route, by_key, show](const HttpRequest& req, HttpResponse& res) {
    // The header wins over the cookie: a request with both is judged by its key alone, even if its
    // session is live.
    if (!s.auth.enabled || req.Header("X-API-Key") != nullptr) return by_key(req, res);
    std::optional<PageSession> session = s.sessions.Find(CookieValue(req, kSessionCookie));
    if (!session) return SeeOther(res, "/signin");
    // Answers 403 and does not redirect: /signin sends a live session back to "/", so the browser
    // would go round in circles.
    if (!MayUse(session->user, kPermDataRead)) {
      return PlainReply(res, 403, Forbidden(session->user, route));
    }
    show(res, PageViewer{session->user.name, session->csrf_token, ""});
  };
}

HttpRoute StatusRoute(PageServices& s) {
  DataManager& manager = s.manager;
  FetchTracker& fetches = s.fetches;
  return {"GET", "/", false, Page(s, "GET /", [&manager, &fetches](const PageViewer& viewer) {
            return PageOut{
                200, RenderStatusPage(GatherStatus(manager, fetches.LatestKept(manager.context(),
                                                                               kShownFetches)),
                                      viewer)};
          })};
}

// 503 (the page, saying why) when the registry cannot be read.
HttpRoute FleetPageRoute(PageServices& s) {
  DataManager& manager = s.manager;
  return {"GET", "/fleet", false, Page(s, "GET /fleet", [&manager](const PageViewer& viewer) {
            const FleetPageView view = GatherFleet(manager);
            return PageOut{view.error.empty() ? 200 : 503, RenderFleetPage(view, viewer)};
          })};
}

HttpRoute SignInPageRoute(PageServices& s) {
  return {"GET", "/signin", false, [&s](const HttpRequest& req, HttpResponse& res) {
            if (!s.auth.enabled || s.sessions.Find(CookieValue(req, kSessionCookie))) {
              return SeeOther(res, "/");
            }
            SignInForm(res, 200, s.manager.config(), "");
          }};
}

HttpRoute SignInRoute(PageServices& s) {
  return {"POST", "/signin", false, [&s](const HttpRequest& req, HttpResponse& res) {
            if (!s.auth.enabled) return SeeOther(res, "/");
            const std::optional<HttpFields> form = ParseFormFields(req.body);
            const std::string expected = CookieValue(req, kSignInCookie);
            // Checked before the key, so a form posted from another site cannot sign the browser
            // in. The test for an empty cookie matters: a missing cookie and a missing field both
            // read as "", and SameToken finds two empty texts equal.
            if (!form || expected.empty() || !SameToken(FormValue(form, "csrf"), expected)) {
              // Not this daemon's form, or one too old: a fresh one.
              return SignInForm(res, 403, s.manager.config(),
                                "The sign-in form expired; please try again.");
            }
            Result<User> user = ValidateAPIKey(s.auth, FormValue(form, "key"));
            if (!user.ok()) {
              return SignInForm(res, 401, s.manager.config(), "Invalid API key");
            }
            // Checked before Open, so no session is made for a user whom Page would then refuse.
            if (!MayUse(*user, kPermDataRead)) {
              return SignInForm(res, 403, s.manager.config(), Forbidden(*user, "the status page"));
            }
            const std::string token = s.sessions.Open(*user);
            // The cookie lasts as long as the session: the default of 8 hours gives a Max-Age of
            // 28800.
            const int64_t lifetime =
                std::chrono::duration_cast<std::chrono::seconds>(s.sessions.lifetime()).count();
            SeeOther(res, "/");
            res.AddHeader("Set-Cookie", CookieHeader(kSessionCookie, token, lifetime));
            // The form token has done its work, so its cookie is removed. AddHeader lets both
            // cookies travel in one response.
            res.AddHeader("Set-Cookie", CookieHeader(kSignInCookie, "", 0));
          }};
}

HttpRoute SignOutRoute(PageServices& s) {
  return {"POST", "/signout", false, [&s](const HttpRequest& req, HttpResponse& res) {
            const std::string token = CookieValue(req, kSessionCookie);
            std::optional<PageSession> session = s.sessions.Find(token);
            // Only a live session needs the CSRF check. Without one there is nothing to end, so
            // signing out twice simply clears the cookie and leads to the sign-in form.
            if (session) {
              const std::optional<HttpFields> form = ParseFormFields(req.body);
              if (!form || !SameToken(FormValue(*form, "csrf"), session->csrf_token)) {
                return PlainReply(res, 403, "Forbidden: the form's CSRF token does not match");
              }
              s.sessions.Close(token);
            }
            SeeOther(res, "/signin");
            res.AddHeader("Set-Cookie", CookieHeader(kSessionCookie, "", 0));
          }};
}

}  // namespace

std::vector<HttpRoute> PageRoutes(PageServices& services) {
  return {StatusRoute(services), FleetPageRoute(services), SignInPageRoute(services),
          SignInRoute(services), SignOutRoute(services)};
}

}  // namespace dm
