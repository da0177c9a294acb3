#include "app/http/page_routes.h"

#include <string>
#include <string_view>

#include "app/http/form_body.h"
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

std::string CookieValue(const httplib::Request& req, std::string_view name) {
  for (size_t i = 0, n = req.get_header_value_count("Cookie"); i < n; ++i) {
    const std::string header = req.get_header_value("Cookie", i);
    size_t start = 0;
    while (start < header.size()) {
      size_t end = header.find(';', start);
      if (end == std::string::npos) end = header.size();
      std::string_view pair(header.data() + start, end - start);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
          pair[name.size()] == '=') {
        return std::string(pair.substr(name.size() + 1));
      }
      start = end + 1;
    }
  }
  return "";
}

void HtmlReply(httplib::Response& res, int status, const std::string& html,
               std::string_view nonce) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Content-Security-Policy", PagePolicy(nonce));
  res.set_content(html, "text/html; charset=utf-8");
}

void SeeOther(httplib::Response& res, const std::string& location) {
  res.status = 303;
  res.set_header("Location", location);
  res.set_header("Cache-Control", "no-store");
  res.set_content("", "text/plain; charset=utf-8");
}

std::string Forbidden(const User& user, std::string_view route) {
  return Sprintf("Forbidden: user %s lacks %s for %s", user.name, kPermDataRead, route);
}

// The sign-in form with a fresh token in its cookie.
void SignInForm(httplib::Response& res, int status, const DataConfig& config,
                std::string_view message) {
  const std::string token = RandomToken();
  res.set_header("Set-Cookie", CookieHeader(kSignInCookie, token, kSignInFormSeconds));
  HtmlReply(res, status, RenderSignInPage(StatusHost(config), token, message), "");
}

// Serves a page to whoever may see it; `render` gets the viewer.
using PageRender = std::function<std::string(const PageViewer&)>;

httplib::Server::Handler Page(PageServices& s, const std::string& route, PageRender render) {
  auto show = [render](httplib::Response& res, PageViewer viewer) {
    viewer.script_nonce = RandomToken();
    const std::string html = render(viewer);
    HtmlReply(res, 200, html, viewer.script_nonce);
  };
  // A key header, or auth off: exactly the API's rule.
  httplib::Server::Handler by_key =
      Guarded(s.auth, kPermDataRead, route,
              [show](const httplib::Request&, httplib::Response& res, const User& user) {
                show(res, PageViewer{user.name, "", ""});
              });
  return [&s, route, by_key, show](const httplib::Request& req, httplib::Response& res) {
    if (!s.auth.enabled || req.has_header("X-API-Key")) return by_key(req, res);
    std::optional<PageSession> session = s.sessions.Find(CookieValue(req, kSessionCookie));
    if (!session) return SeeOther(res, "/signin");
    if (!MayUse(session->user, kPermDataRead)) {
      return PlainReply(res, 403, Forbidden(session->user, route));
    }
    show(res, PageViewer{session->user.name, session->csrf_token, ""});
  };
}

HttpRoute StatusRoute(PageServices& s) {
  DataManager& manager = s.manager;
  return {"GET", "/", false, Page(s, "GET /", [&manager](const PageViewer& viewer) {
            return RenderStatusPage(GatherStatus(manager), viewer);
          })};
}

HttpRoute SignInPageRoute(PageServices& s) {
  return {"GET", "/signin", false, [&s](const httplib::Request& req, httplib::Response& res) {
            if (!s.auth.enabled || s.sessions.Find(CookieValue(req, kSessionCookie))) {
              return SeeOther(res, "/");
            }
            SignInForm(res, 200, s.manager.config(), "");
          }};
}

HttpRoute SignInRoute(PageServices& s) {
  return {"POST", "/signin", false, [&s](const httplib::Request& req, httplib::Response& res) {
            if (!s.auth.enabled) return SeeOther(res, "/");
            std::optional<FormFields> form = ParseFormBody(req.body);
            const std::string expected = CookieValue(req, kSignInCookie);
            if (!form || expected.empty() || !SameToken(FormValue(*form, "csrf"), expected)) {
              // Not this daemon's form, or one too old: a fresh one.
              return SignInForm(res, 403, s.manager.config(),
                                "The sign-in form expired; please try again.");
            }
            Result<User> user = ValidateAPIKey(s.auth, FormValue(*form, "key"));
            if (!user.ok()) {
              return SignInForm(res, 401, s.manager.config(), "Invalid API key");
            }
            if (!MayUse(*user, kPermDataRead)) {
              return SignInForm(res, 403, s.manager.config(), Forbidden(*user, "the status page"));
            }
            const std::string token = s.sessions.Open(*user);
            const int64_t lifetime =
                std::chrono::duration_cast<std::chrono::seconds>(s.sessions.lifetime()).count();
            res.set_header("Set-Cookie", CookieHeader(kSessionCookie, token, lifetime));
            res.set_header("Set-Cookie", CookieHeader(kSignInCookie, "", 0));
            SeeOther(res, "/");
          }};
}

HttpRoute SignOutRoute(PageServices& s) {
  return {"POST", "/signout", false, [&s](const httplib::Request& req, httplib::Response& res) {
            const std::string token = CookieValue(req, kSessionCookie);
            std::optional<PageSession> session = s.sessions.Find(token);
            if (session) {
              std::optional<FormFields> form = ParseFormBody(req.body);
              if (!form || !SameToken(FormValue(*form, "csrf"), session->csrf_token)) {
                return PlainReply(res, 403, "Forbidden: the form's CSRF token does not match");
              }
              s.sessions.Close(token);
            }
            res.set_header("Set-Cookie", CookieHeader(kSessionCookie, "", 0));
            SeeOther(res, "/signin");
          }};
}

}  // namespace

std::vector<HttpRoute> PageRoutes(PageServices& services) {
  return {StatusRoute(services), SignInPageRoute(services), SignInRoute(services),
          SignOutRoute(services)};
}

}  // namespace dm
