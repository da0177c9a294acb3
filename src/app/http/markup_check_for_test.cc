/*
 * Walks a page tag by tag with one regular expression and keeps a stack of open elements to check
 * the nesting. The first problem ends the walk; the checks on the whole page (elements left open,
 * the script count, a raw '<') run only once every tag has passed.
 */
#include "app/http/markup_check_for_test.h"

#include <regex>
#include <set>
#include <vector>

namespace dm {

std::string MarkupProblem(const std::string& html) {
  static const std::set<std::string> kVoid = {"meta", "input", "br"};
  static const std::set<std::string> kKnown = {
      "html",  "head",   "meta", "title",   "style",    "body",   "header",     "h1",
      "h2",    "nav",    "ul",   "li",      "a",        "div",    "span",       "form",
      "input", "button", "main", "section", "p",        "svg",    "desc",       "rect",
      "line",  "g",      "text", "path",    "circle",   "table",  "caption",    "thead",
      "tbody", "tr",     "th",   "td",      "progress", "figure", "figcaption", "dl",
      "dt",    "dd",     "br",   "script",  "label"};
  std::vector<std::string> open;
  // The groups are the closing slash, the name, the attributes and the self-closing slash; the
  // attributes match lazily so that the last slash falls into its own group.
  const std::regex tag(R"(<(/?)([a-zA-Z][a-zA-Z0-9]*)([^<>]*?)(/?)>)");
  size_t scripts = 0;
  // The doctype is cut off because the pattern needs a letter after '<', so it would be left over
  // as a raw '<' at the end.
  std::string rest = html.substr(html.find("<html"));
  for (auto it = std::sregex_iterator(rest.begin(), rest.end(), tag); it != std::sregex_iterator();
       ++it) {
    const std::smatch& m = *it;
    const std::string name = m[2];
    if (kKnown.count(name) == 0) return "unexpected element <" + name + ">";
    // An attribute's name outside its quoted value (the value is text).
    const std::string names = std::regex_replace(m[3].str(), std::regex(R"re("[^"]*")re"), "\"\"");
    if (std::regex_search(names, std::regex(R"(\son[a-z]+\s*=)"))) {
      return "event handler in <" + name + m[3].str() + ">";
    }
    std::smatch href;
    const std::string attrs = m[3].str();
    if (std::regex_search(attrs, href, std::regex(R"re(\shref="([^"]*)")re")) &&
        href[1].str().rfind('/', 0) != 0 && href[1].str().rfind("http://", 0) != 0) {
      return "a link to " + href[1].str();
    }
    if (m[1] == "/") {
      // For <p><span></p> the top of the stack is span, so the answer is "unbalanced </p>".
      if (open.empty() || open.back() != name) return "unbalanced </" + name + ">";
      open.pop_back();
      continue;
    }
    if (name == "script") ++scripts;
    // These have no closing tag to wait for, so pushing them would report them as unclosed.
    if (m[4] == "/" || kVoid.count(name) != 0) continue;
    open.push_back(name);
  }
  if (!open.empty()) return "unclosed <" + open.back() + ">";
  if (scripts > 1) return "more than one script";
  // Text outside tags holds no raw '<' or '>' (escaped names cannot).
  std::string text = std::regex_replace(rest, tag, "");
  if (text.find('<') != std::string::npos) return "a raw '<' in the text";
  return "";
}

}  // namespace dm
