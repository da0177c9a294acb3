/*
 * Builds the HTML shell around a page's body, and the Content-Security-Policy to send with it.
 * RenderPage appends to one string in document order: head and style sheet, header with navigation
 * and sign-out form, body, then the optional reload script. The nonce ties the two together:
 * PagePolicy must be given the same one that RenderPage writes into the script tag, or the browser
 * will not run the script.
 */
#include "app/http/page_frame.h"

#include <fmt/format.h>

#include "app/http/html_text.h"
#include "common/time.h"

namespace dm {
namespace {

// System fonts only; colours for light and dark schemes; tables turn into
// labelled blocks below 640 px so nothing runs off a phone's screen.
constexpr std::string_view kStyle = R"css(
:root{color-scheme:light dark;--fg:#1b1f24;--bg:#fff;--muted:#59636e;--line:#d1d9e0;
--panel:#f6f8fa;--ds:#2f6fd0;--part:#d9822b;--arch:#8a8f98;--free:#cfe8d4;--bad:#c0262d;
--ok:#1a7f37;--warn:#9a6700}
@media (prefers-color-scheme:dark){:root{--fg:#e6edf3;--bg:#0d1117;--muted:#9198a1;
--line:#30363d;--panel:#161b22;--free:#1f3d2a}}
*{box-sizing:border-box}
body{margin:0;font:15px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;
color:var(--fg);background:var(--bg)}
header{display:flex;flex-wrap:wrap;gap:.5rem 1.5rem;align-items:center;
padding:.75rem 1rem;border-bottom:1px solid var(--line);background:var(--panel)}
header h1{font-size:1.15rem;margin:0;overflow-wrap:anywhere}
nav ul{display:flex;gap:1rem;list-style:none;margin:0;padding:0}
nav a{color:inherit}nav a[aria-current]{font-weight:600;text-decoration:none}
.who{margin-left:auto;display:flex;gap:.5rem;align-items:center;color:var(--muted)}
main{max-width:1200px;margin:0 auto;padding:1rem}
section{margin:0 0 1.75rem}
h2{font-size:1.05rem;margin:0 0 .5rem}
p{margin:.25rem 0 .5rem}
.muted{color:var(--muted)}
.chart{display:block;width:100%;height:auto}
svg.bar{height:2.5rem;border-radius:4px}svg.series{max-width:860px}
.bar-bg{fill:var(--panel)}.ds{fill:var(--ds)}.part{fill:var(--part)}.arch{fill:var(--arch)}
.free{fill:var(--free)}.marker{stroke:var(--bad);stroke-width:3}
.hostbar svg.bar{height:1.25rem;min-width:8rem}.disk-words{display:block;font-size:.9em;
color:var(--muted)}tr.stale>th{color:var(--warn)}
.axis line{stroke:var(--line)}.axis text{fill:var(--muted);font-size:14px}
.line{fill:none;stroke:var(--ds);stroke-width:2}.dot{fill:var(--ds)}
.limit{stroke:var(--bad);stroke-dasharray:6 4}
.key{display:inline-block;width:.8em;height:.8em;border-radius:2px;margin-right:.35em;
vertical-align:-.05em}
.key.ds{background:var(--ds)}.key.part{background:var(--part)}.key.arch{background:var(--arch)}
.key.free{background:var(--free)}.key.marker{background:var(--bad)}
table{border-collapse:collapse;width:100%}
caption{text-align:left;color:var(--muted);padding:0 0 .25rem}
th,td{text-align:left;padding:.35rem .5rem;border-bottom:1px solid var(--line);
vertical-align:top;overflow-wrap:anywhere}
thead th{font-weight:600;border-bottom-width:2px}
td.num,th.num{text-align:right;white-space:nowrap}
table.figures th{white-space:nowrap}
ul.plain{list-style:none;margin:0;padding:0}
.bad{color:var(--bad)}.ok{color:var(--ok)}.warn{color:var(--warn)}
progress{width:100%;max-width:14rem;height:.9rem;vertical-align:middle}
dl.figures{display:grid;grid-template-columns:max-content 1fr;gap:.2rem 1rem;margin:0}
dl.figures dt{color:var(--muted)}dl.figures dd{margin:0}
form.inline{display:inline;margin:0}
button{font:inherit;padding:.3rem .8rem;border:1px solid var(--line);border-radius:6px;
background:var(--bg);color:inherit;cursor:pointer}
.signin{max-width:24rem;margin:3rem auto;padding:1.25rem;border:1px solid var(--line);
border-radius:8px;background:var(--panel)}
.signin label{display:block;margin:.75rem 0 .25rem}
.signin input{width:100%;font:inherit;padding:.4rem;border:1px solid var(--line);border-radius:6px}
.signin button{margin-top:1rem}
.error{color:var(--bad);font-weight:600}
@media (max-width:640px){
table.rows thead{position:absolute;width:1px;height:1px;overflow:hidden;clip:rect(0 0 0 0)}
table.rows tr{display:block;padding:.4rem 0;border-bottom:1px solid var(--line)}
table.rows th,table.rows td{display:block;border:0;padding:.1rem 0;text-align:left}
table.rows td[data-label]::before{content:attr(data-label) ": ";color:var(--muted)}
table.rows td.num{white-space:normal}
.axis text{font-size:20px}
}
)css";

}  // namespace

// An empty nonce gives script-src 'none'; the nonce abc gives script-src 'nonce-abc', which admits
// only a script element carrying that value. Styles need 'unsafe-inline' because RenderPage writes
// the style sheet into the page itself. The last three directives are spelled out because
// default-src does not cover them: without them forms, framing and the base address would be
// unrestricted.
std::string PagePolicy(std::string_view nonce) {
  std::string script = nonce.empty() ? "'none'" : fmt::format("'nonce-{}'", nonce);
  return fmt::format(
      "default-src 'none'; style-src 'unsafe-inline'; img-src data:; script-src {}; "
      "form-action 'self'; frame-ancestors 'none'; base-uri 'none'",
      script);
}

// Zero stands for a time that was never set, so the epoch itself cannot be shown as a date.
// Seconds are cut off, not rounded: 1706745599 is 23:59:59 on 2024-01-31 and shows as "2024-01-31
// 23:59 UTC".
std::string PageTime(int64_t unix_seconds) {
  if (unix_seconds == 0) return "never";
  CivilTime c = ToUTC(Time::FromUnix(unix_seconds));
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", c.year, c.month, c.day, c.hour, c.minute);
}

std::string RenderPage(const PageFrame& frame, const PageViewer& viewer, std::string_view body) {
  std::string out;
  out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
  out += "<title>" + HtmlText(frame.title) + "</title><style>";
  // Goes in unescaped: browsers do not decode entities inside a style element, so an escaped '>'
  // would break a selector such as tr.stale>th.
  out += kStyle;
  out += "</style></head><body><header><h1>data_manager · " + HtmlText(frame.host) + "</h1>";
  out += "<nav aria-label=\"Pages\"><ul>";
  // Appends straight to `out`, so it must be called between the list's opening and closing tags.
  // Neither argument is escaped, which suits the literals passed below. frame.current has to equal
  // href exactly to mark the entry: "/fleet" marks Fleet, and an empty string marks nothing.
  auto link = [&](std::string_view href, std::string_view text) {
    out += fmt::format("<li><a href=\"{}\"{}>{}</a></li>", href,
                       frame.current == href ? " aria-current=\"page\"" : "", text);
  };
  link("/", "This host");
  if (frame.fleet) link("/fleet", "Fleet");
  out += "</ul></nav>";
  if (!viewer.user.empty()) {
    out += "<div class=\"who\"><span>Signed in as " + HtmlText(viewer.user) + "</span>";
    // A viewer let in by an API key has a name but no session to end, so the token is empty and
    // the form is left out. SignOutRoute compares the field named "csrf" with the session's token;
    // renaming it on one side only would turn each sign-out by a live session into a 403.
    if (!viewer.csrf_token.empty()) {
      out +=
          "<form class=\"inline\" method=\"post\" action=\"/signout\">"
          "<input type=\"hidden\" name=\"csrf\" value=\"" +
          HtmlText(viewer.csrf_token) + "\"><button type=\"submit\">Sign out</button></form>";
    }
    out += "</div>";
  }
  out += "</header><main>";
  out += body;
  out += "</main>";
  // Both are needed: without a nonce the policy forbids scripts, so the tag would do nothing.
  if (frame.refresh_seconds > 0 && !viewer.script_nonce.empty()) {
    // The doubled braces are fmt's escape for a single one. setInterval counts in milliseconds, so
    // 30 seconds becomes 30000. A hidden page skips its turn and is looked at again after the next
    // interval.
    out += fmt::format(
        "<script nonce=\"{}\">setInterval(function(){{if(!document.hidden)location.reload();}},{});"
        "</script>",
        HtmlText(viewer.script_nonce), frame.refresh_seconds * 1000);
  }
  out += "</body></html>\n";
  return out;
}

}  // namespace dm
