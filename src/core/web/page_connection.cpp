// One browser connection: its requests in turn, each checked for the session's token and
// answered by its route.
#include <openssl/crypto.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/net/async_util.h"
#include "core/net/connect.h"
#include "core/storage/config.h"
#include "core/support/crypto.h"
#include "core/support/errors.h"
#include "core/web/http_values.h"
#include "core/web/page_content.h"
#include "core/web/page_exchange.h"
#include "core/web/page_state.h"

// GCC 12 pairs a coroutine frame's class-specific operator delete with the global operator
// new that Asio's frame allocator falls back to, and reports a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace lumvex::page {

// The common way out for answers held in memory. The connection stays open only if both the route
// (x.keep_alive) and the request allow it; the result is stored back in x.keep_alive, where the
// loop in serve_page_connection reads it. The headers must be complete before the write starts,
// and the deadline is renewed so that time spent preparing the answer does not count against it.
asio::awaitable<void> write_response(Exchange& x, http::response<http::string_body> response) {
  secure(response);
  response.keep_alive(x.keep_alive && x.request().keep_alive());
  response.prepare_payload();
  x.keep_alive = response.keep_alive();
  x.stream.expires_after(x.state->limits.idle);
  co_await http::async_write(x.stream, response, asio::use_awaitable);
}

http::response<http::string_body> json_response(const Exchange& x, http::status status,
                                                const Json& body) {
  http::response<http::string_body> response{status, x.request().version()};
  response.set(http::field::content_type, "application/json");
  response.body() = body.dump(-1, ' ', true);
  return response;
}

asio::awaitable<void> answer_json(Exchange& x, http::status status, Json body) {
  auto response = json_response(x, status, body);
  co_await write_response(x, std::move(response));
}

asio::awaitable<void> answer_error(Exchange& x, http::status status, std::string sentence) {
  Json body = {{"error", std::move(sentence)}};
  co_await answer_json(x, status, std::move(body));
}

// An answer before the request's body was read: the body still comes, so the connection
// ends after the answer, with the body read and dropped for a moment.
asio::awaitable<void> refuse_body(Exchange& x, http::status status, std::string sentence) {
  // Set before the answer is written, so that the answer itself announces the close.
  x.keep_alive = false;
  co_await answer_error(x, status, std::move(sentence));
  error_code ignored;
  // Only the sending side is shut, which tells the browser the answer is complete while its body
  // can still be read. Closing with unread data could reset the connection and lose the answer
  // before the browser sees it. Because of the throw below, callers never get control back.
  x.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  co_await drain(x.stream.socket(), UNREAD_BODY_DRAIN);
  throw CloseConnection();
}

asio::awaitable<void> answer_empty(Exchange& x, http::status status) {
  http::response<http::string_body> response{status, x.request().version()};
  co_await write_response(x, std::move(response));
}

// Two characters for each random byte, high half first, so 16 bytes give a string of 32.
std::string random_hex(std::size_t bytes) {
  static const char* HEX = "0123456789abcdef";
  std::string out;
  for (const auto b : random_bytes(bytes)) {
    out += HEX[b >> 4];
    out += HEX[b & 15];
  }
  return out;
}

// Free bytes where received files go; nothing when that cannot be told.
std::optional<std::int64_t> free_space(const fs::path& folder) {
  // The folder may not exist yet, so the search climbs to the nearest parent that does: that is
  // the file system the folder would be created on. A relative path with no existing part ends up
  // empty and gives no answer.
  fs::path probe = folder;
  std::error_code ec;
  while (!probe.empty() && !fs::exists(probe, ec)) probe = probe.parent_path();
  struct statvfs info {};
  if (probe.empty() || ::statvfs(probe.c_str(), &info) != 0) return std::nullopt;
  // f_bavail counts the blocks open to ordinary users, without those reserved for root, in units
  // of f_frsize: 1000 blocks of 4096 bytes are 4096000 bytes. Both are widened first so that the
  // product is computed in 64 bits.
  return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

std::string not_enough_space(const std::string& device, std::int64_t needed, std::int64_t free) {
  return "Not enough free space on " + device + ": " + human_size(needed) + " needed, " +
         human_size(free) + " free.";
}

}  // namespace lumvex::page

namespace lumvex {

using namespace page;

namespace {

using page::Json;  // the answers' JSON, not the wire's

// ---------------------------------------------------------------------------------------
// The page and what it asks

asio::awaitable<void> serve_page(Exchange& x) {
  http::response<http::string_body> response{http::status::ok, x.request().version()};
  response.set(http::field::content_type, "text/html; charset=utf-8");
  if (x.request().method() != http::verb::head) response.body() = page_html();
  co_await write_response(x, std::move(response));
}

// Lists the shared files by id, path and size. Their source, the place they are read from on this
// device, is left out of the answer.
asio::awaitable<void> serve_info(Exchange& x) {
  const auto& s = *x.state;
  Json shared = Json::array();
  for (const auto& file : s.shared)
    shared.push_back({{"id", file.id}, {"path", file.path}, {"size", file.size}});
  Json body = {{"device", s.device_name()}, {"receive", s.receiving}, {"shared", shared}};
  co_await answer_json(x, http::status::ok, std::move(body));
}

// ---------------------------------------------------------------------------------------
// Routing

bool token_matches(std::string_view given, const std::string& token) {
  // CRYPTO_memcmp needs equal lengths, and its running time does not depend on where the bytes
  // differ, so timing does not show how much of a guess was right. An empty session token matches
  // nothing; without that check the address "/" would pass.
  return given.size() == token.size() && !token.empty() &&
         CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

// Over the limit of wrong tokens: the address is refused for the rest of the minute.
bool too_many_wrong(PageServer::State& s, const std::string& address, bool count_one) {
  const auto now = std::chrono::steady_clock::now();
  // The minute is a fixed window that starts with the first call after the last one ran out. If
  // the limit were 10, the tenth wrong token would still get its 404, and the next request from
  // that address would be refused by the check at the top of route.
  auto& entry = s.wrong_tokens[address];
  if (now - entry.since >= std::chrono::minutes(1)) entry = {now, 0};
  if (count_one) ++entry.count;
  return entry.count >= s.limits.wrong_tokens_per_minute;
}

// Takes the target apart, checks the token and hands over to one handler. The order matters: the
// limit on wrong tokens comes first, so an address over it is refused even with the right token,
// and no handler is reached before the token has matched.
asio::awaitable<void> route(Exchange& x) {
  auto& s = *x.state;
  const Request& request = x.request();
  std::string_view target(request.target().data(), request.target().size());
  if (const auto query = target.find('?'); query != std::string_view::npos)
    target = target.substr(0, query);
  if (too_many_wrong(s, x.address, false))
    co_return co_await refuse_body(x, http::status::too_many_requests,
                                   "Too many wrong addresses from this device; wait a minute.");
  // "/{token}/{rest}"
  std::string_view token;
  std::string_view rest;
  bool slash = false;
  // "/abc/api/info" gives the token "abc" and the rest "api/info". "/abc" gives the same token
  // with slash false, and a target without a leading slash leaves the token empty, which never
  // matches.
  if (!target.empty() && target.front() == '/') {
    const auto end = target.find('/', 1);
    token = target.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
    slash = end != std::string_view::npos;
    if (slash) rest = target.substr(end + 1);
  }
  if (!token_matches(token, s.session.token)) {
    too_many_wrong(s, x.address, true);
    x.keep_alive = x.keep_alive && request.payload_size().value_or(0) == 0 && !request.chunked();
    co_await answer_empty(x, http::status::not_found);
    if (!x.keep_alive) throw CloseConnection();
    co_return;
  }
  const auto method = request.method();
  const bool reads = method == http::verb::get || method == http::verb::head;
  // Ends the connection after the 405, since the request may carry a body that nobody reads here.
  // The lambda is a coroutine that uses its capture after it suspends, so the closure must outlive
  // the call; it does, because route awaits it at once.
  auto wrong_method = [&x](const char* allowed) -> asio::awaitable<void> {
    x.keep_alive = false;
    http::response<http::string_body> response{http::status::method_not_allowed,
                                               x.request().version()};
    response.set(http::field::allow, allowed);
    co_await write_response(x, std::move(response));
    throw CloseConnection();
  };
  // Browsers resolve relative addresses against the last slash, so the page has to be loaded from
  // "/token/" and not from "/token". A query in the request is not carried over.
  if (!slash) {
    http::response<http::string_body> response{http::status::permanent_redirect, request.version()};
    response.set(http::field::location, "/" + s.session.token + "/");
    co_return co_await write_response(x, std::move(response));
  }
  const bool body = request.payload_size().value_or(0) > 0 || request.chunked();
  if (rest.empty() || rest == "index.html") {
    if (!reads) co_return co_await wrong_method("GET, HEAD");
    co_return co_await serve_page(x);
  }
  if (rest == "api/info") {
    if (!reads) co_return co_await wrong_method("GET, HEAD");
    co_return co_await serve_info(x);
  }
  if (rest == "api/offer") {
    if (method != http::verb::post) co_return co_await wrong_method("POST");
    co_return co_await take_offer(x);
  }
  if (rest.substr(0, 10) == "api/offer/") {
    if (!reads) co_return co_await wrong_method("GET, HEAD");
    co_return co_await serve_offer_state(x, std::string(rest.substr(10)));
  }
  if (rest.substr(0, 7) == "upload/") {
    if (method != http::verb::put) co_return co_await wrong_method("PUT");
    // Split at the first slash only: "upload/a/b/c" passes "a" and "b/c". The second part is still
    // a view into the request's target, so it is valid only as long as the request is.
    const auto parts = rest.substr(7);
    const auto slash_at = parts.find('/');
    if (slash_at == std::string_view::npos)
      co_return co_await refuse_body(x, http::status::not_found, "No such file in this upload.");
    co_return co_await take_upload(x, std::string(parts.substr(0, slash_at)),
                                   parts.substr(slash_at + 1));
  }
  if (rest.substr(0, 6) == "files/") {
    if (!reads) co_return co_await wrong_method("GET, HEAD");
    co_return co_await serve_file(x, std::string(rest.substr(6)));
  }
  if (body) co_return co_await refuse_body(x, http::status::not_found, "Not found.");
  co_await answer_empty(x, http::status::not_found);
}

// The connection's place in the server's counts, for as long as it is open.
class ConnectionEntry {
 public:
  ConnectionEntry(PageServer::State& s, std::string address, Stream* stream)
      : state_(s), address_(std::move(address)) {
    // Iterators of a std::list stay valid while other entries come and go, so each connection can
    // later remove exactly its own.
    it_ = state_.connections.insert(state_.connections.end(), stream);
  }
  ~ConnectionEntry() {
    state_.connections.erase(it_);
    // The address has to be spelled as it was when it was counted, or another count goes down.
    // Removing the entry at zero keeps the map from growing with every address ever seen.
    if (--state_.connections_per_address[address_] <= 0)
      state_.connections_per_address.erase(address_);
  }
  // A copy would erase the same list entry and lower the count a second time.
  ConnectionEntry(const ConnectionEntry&) = delete;
  ConnectionEntry& operator=(const ConnectionEntry&) = delete;

 private:
  PageServer::State& state_;
  std::string address_;
  std::list<Stream*>::iterator it_;
};

}  // namespace

asio::awaitable<void> serve_page_connection(std::shared_ptr<PageServer::State> state,
                                            tcp::socket socket) {
  error_code ec;
  // The browser may already be gone, and then there is no address to read; the error code keeps
  // that from throwing.
  const auto remote = socket.remote_endpoint(ec);
  std::string address = ec ? std::string("unknown") : remote.address().to_string();
  // An IPv4 address that arrives on an IPv6 socket carries this prefix of seven characters.
  // Without it, the same device has one key in the per-address counts, whichever way it came in.
  if (address.rfind("::ffff:", 0) == 0) address = address.substr(7);
  // The accept loop counted this connection for its address already.
  Stream stream(std::move(socket));
  // Declared after the stream and so destroyed before it: the list of connections never holds a
  // pointer to a stream that is gone.
  ConnectionEntry entry(*state, address, &stream);
  const std::uint64_t generation = state->generation;
  // Lives across requests, because a read may take in more than one header: the bytes left over
  // belong to the body or to the next request. The parser handles a single message and is made
  // anew each time.
  beast::flat_buffer buffer;
  try {
    for (;;) {
      Parser parser;
      parser.header_limit(static_cast<std::uint32_t>(state->limits.header_bytes));
      // Bodies are read by the routes that take one, each with its own limit; the header
      // alone must not be refused for the length it announces.
      parser.body_limit(boost::none);
      stream.expires_after(state->limits.idle);
      // The error comes back as a value instead of an exception, so the cases below can be told
      // apart.
      auto [read_error, n] = co_await http::async_read_header(stream, buffer, parser,
                                                              asio::as_tuple(asio::use_awaitable));
      (void)n;
      // The server may have been closed, or its generation changed, while this coroutine waited.
      // Such a connection must not go on to serve a request.
      if (!state->open || state->generation != generation) break;
      Exchange x{state, stream, buffer, parser, address, {}, true, std::nullopt};
      if (read_error) {
        // No complete header was read, so there is no version to answer with: this answer and the
        // one below use 11, which is HTTP/1.1, and are written without write_response.
        if (read_error == http::error::header_limit) {
          x.keep_alive = false;
          http::response<http::string_body> response{http::status::request_header_fields_too_large,
                                                     11};
          secure(response);
          response.keep_alive(false);
          response.prepare_payload();
          co_await http::async_write(stream, response, asio::use_awaitable);
        } else if (read_error != http::error::end_of_stream && read_error != asio::error::eof &&
                   read_error != beast::error::timeout &&
                   read_error != asio::error::operation_aborted &&
                   read_error != asio::error::connection_reset) {
          // Not HTTP as it is written: one plain answer, then the connection ends.
          http::response<http::string_body> response{http::status::bad_request, 11};
          secure(response);
          response.keep_alive(false);
          response.prepare_payload();
          co_await http::async_write(stream, response, asio::use_awaitable);
        }
        break;
      }
      x.visitor =
          visitor_from_user_agent(address, std::string(x.request()[http::field::user_agent]));
      // The temporary string ends with this statement; that is fine because cookie_value returns a
      // string of its own.
      x.cookie = cookie_value(std::string(x.request()[http::field::cookie]), COOKIE);
      co_await route(x);
      if (!x.keep_alive || !state->open || state->generation != generation) break;
    }
  } catch (const CloseConnection&) {
  } catch (const std::exception&) {
    // A browser that went away, a deadline: the connection ends, its transfer says why.
  }
  // Reached from each way out of the loop and from both handlers. Errors go into ec, since the
  // other side may have closed already.
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.socket().close(ec);
}

}  // namespace lumvex
