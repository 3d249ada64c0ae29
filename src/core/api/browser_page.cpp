/*
 * Turns a page session into the address to open, and a User-Agent header into a readable visitor
 * label. Parsing fills the visitor that the label is later built from. Both depend on the exact
 * words "a browser" for an unrecognised one, so those must change together.
 */
#include "core/api/browser_page.h"

#include <array>
#include <utility>

namespace lumvex {

std::string page_url(const PageSession& session, const std::string& address) {
  // IPv6 literals contain colons and IPv4 ones do not; without brackets the port could not be told
  // from the address.
  const bool v6 = address.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(session.port) +
         "/" + session.token + "/";
}

std::string visitor_label(const BrowserVisitor& visitor) {
  std::string label = "a browser at " + visitor.address;
  // The system is named only beside a recognised browser.
  if (visitor.browser.empty() || visitor.browser == "a browser") return label;
  label += " (" + visitor.browser;
  if (!visitor.system.empty()) label += " on " + visitor.system;
  return label + ")";
}

namespace {

bool has(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

BrowserVisitor visitor_from_user_agent(std::string address, const std::string& user_agent) {
  BrowserVisitor visitor;
  visitor.address = std::move(address);
  const std::string& ua = user_agent;
  // Order matters: each browser's agent names the ones it descends from as well.
  static const std::array<std::pair<const char*, const char*>, 9> browsers = {{
      {"Edg/", "Edge"},
      {"EdgA/", "Edge"},
      {"OPR/", "Opera"},
      {"SamsungBrowser/", "Samsung Internet"},
      {"Firefox/", "Firefox"},
      {"FxiOS/", "Firefox"},
      {"CriOS/", "Chrome"},
      {"Chrome/", "Chrome"},
      {"Safari/", "Safari"},
  }};
  visitor.browser = "a browser";
  for (const auto& [mark, name] : browsers)
    if (has(ua, mark)) {
      visitor.browser = name;
      break;
    }
  if (visitor.browser == "a browser" && has(ua, "curl/")) visitor.browser = "curl";
  // Android agents usually name Linux too, and iPhone ones say "like Mac OS X", so the narrower
  // systems are tested first.
  if (has(ua, "Android"))
    visitor.system = "Android";
  else if (has(ua, "iPhone") || has(ua, "iPad") || has(ua, "iPod"))
    visitor.system = "iOS";
  else if (has(ua, "Windows"))
    visitor.system = "Windows";
  else if (has(ua, "Mac OS X") || has(ua, "Macintosh"))
    visitor.system = "macOS";
  else if (has(ua, "CrOS"))
    visitor.system = "ChromeOS";
  else if (has(ua, "Linux"))
    visitor.system = "Linux";
  return visitor;
}

}  // namespace lumvex
