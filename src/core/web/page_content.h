#pragma once
// The page itself: one HTML file with its script and style inline, built into the program.
#include <string>

namespace lumvex {

// The page as served.
const std::string& page_html();

// The Content-Security-Policy that lets the page's own inline script and style run, named
// by their hashes, and nothing else: no other script, no outside resource, no frames.
const std::string& page_security_policy();

}  // namespace lumvex
