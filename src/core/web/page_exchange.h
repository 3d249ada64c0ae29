#pragma once
// One request of a browser connection as its route sees it, and the answers the routes
// share. Private to the page server. Network loop only.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/web/beast.h"
#include "core/web/page_content.h"
#include "core/web/page_state.h"

namespace lumvex::page {

using Json = nlohmann::json;
using Request = http::request<http::empty_body>;
using Parser = http::request_parser<http::empty_body>;
using Stream = beast::tcp_stream;

inline constexpr const char* COOKIE = "lumvex_page";
// Reads and writes of file data move this much at a time.
inline constexpr std::size_t BLOCK = 1024 * 1024;
// After an answer that left a request body unread, the rest is read and dropped this long
// before the connection closes, so that the browser reads the answer instead of a reset.
inline constexpr auto UNREAD_BODY_DRAIN = std::chrono::seconds(2);

// Ends the request without an answer: the connection is closed.
struct CloseConnection {};

struct Exchange {
  std::shared_ptr<PageServer::State> state;
  Stream& stream;
  beast::flat_buffer& buffer;
  Parser& parser;
  std::string address;
  BrowserVisitor visitor;
  bool keep_alive = true;
  std::optional<std::string> cookie;

  const Request& request() const { return parser.get(); }
};

template <typename Body>
void secure(http::response<Body>& response) {
  response.set(http::field::server, "lumvex");
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Referrer-Policy", "no-referrer");
  response.set("X-Frame-Options", "DENY");
  response.set("Content-Security-Policy", page_security_policy());
}

asio::awaitable<void> write_response(Exchange& x, http::response<http::string_body> response);
http::response<http::string_body> json_response(const Exchange& x, http::status status,
                                                const Json& body);
asio::awaitable<void> answer_json(Exchange& x, http::status status, Json body);
asio::awaitable<void> answer_error(Exchange& x, http::status status, std::string sentence);
// An answer before the request's body was read: the body still comes, so the connection
// ends after the answer, with the body read and dropped for a moment. Throws CloseConnection.
asio::awaitable<void> refuse_body(Exchange& x, http::status status, std::string sentence);
asio::awaitable<void> answer_empty(Exchange& x, http::status status);

std::string random_hex(std::size_t bytes);
// Free bytes where received files go; nothing when that cannot be told.
std::optional<std::int64_t> free_space(const std::filesystem::path& folder);
std::string not_enough_space(const std::string& device, std::int64_t needed, std::int64_t free);

// The routes: an offer (POST api/offer), what became of it (GET api/offer/{id}), one of its
// files (PUT upload/{offer}/{index}), a shared file (GET or HEAD files/{id}).
asio::awaitable<void> take_offer(Exchange& x);
asio::awaitable<void> serve_offer_state(Exchange& x, const std::string& id);
asio::awaitable<void> take_upload(Exchange& x, const std::string& offer_id,
                                  std::string_view index_text);
asio::awaitable<void> serve_file(Exchange& x, const std::string& id);

}  // namespace lumvex::page
