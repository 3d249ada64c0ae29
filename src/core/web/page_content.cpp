/*
 * Serves the built-in page and derives its security policy from the same bytes. The policy takes
 * the script and the style out of page_html and puts their hashes in the header, so an edit to
 * either needs no change here. Both results are built on first use and then kept for the life of
 * the program.
 */
#include "core/web/page_content.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstddef>
#include <stdexcept>
#include <string_view>

namespace lumvex {

extern const unsigned char PAGE_HTML[];
extern const std::size_t PAGE_HTML_SIZE;

namespace {

// The text between `open` and the next `close`: the page holds one script and one style.
std::string_view element_text(std::string_view page, std::string_view open,
                              std::string_view close) {
  // The tag has to appear exactly as given: a "<script>" written with attributes is not found, and
  // the result is then empty.
  const auto start = page.find(open);
  if (start == std::string_view::npos) return {};
  const auto body = start + open.size();
  const auto end = page.find(close, body);
  if (end == std::string_view::npos) return {};
  return page.substr(body, end - body);
}

std::string sha256_base64(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // Base64 turns each 3 bytes, or part of them, into 4 characters: 32 bytes make 11 groups, so 44
  // characters, plus one for the closing null that EVP_EncodeBlock writes but does not count in n.
  unsigned char out[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(out, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n)) + "'";
}

}  // namespace

const std::string& page_html() {
  static const std::string page(reinterpret_cast<const char*>(PAGE_HTML), PAGE_HTML_SIZE);
  return page;
}

const std::string& page_security_policy() {
  static const std::string policy = [] {
    const std::string& page = page_html();
    const auto script = element_text(page, "<script>", "</script>");
    const auto style = element_text(page, "<style>", "</style>");
    return "default-src 'none'; script-src " + sha256_base64(script) + "; style-src " +
           sha256_base64(style) +
           "; img-src data:; connect-src 'self'; base-uri 'none'; form-action 'none'; "
           "frame-ancestors 'none'";
  }();
  return policy;
}

}  // namespace lumvex
