// One browser connection: its requests in turn, each checked for the session's token and
// answered by its route.
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/net/async_util.h"
#include "core/net/connect.h"
#include "core/storage/config.h"
#include "core/storage/partial_file.h"
#include "core/support/crypto.h"
#include "core/support/errors.h"
#include "core/support/file_handles.h"
#include "core/support/file_names.h"
#include "core/transfer/transfer.h"
#include "core/web/http_values.h"
#include "core/web/page_content.h"
#include "core/web/page_state.h"

// GCC 12 pairs a coroutine frame's class-specific operator delete with the global operator
// new that Asio's frame allocator falls back to, and reports a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

namespace lumvex {

namespace {

constexpr const char* COOKIE = "lumvex_page";
// Reads and writes of file data move this much at a time.
constexpr std::size_t BLOCK = 1024 * 1024;
// After an answer that left a request body unread, the rest is read and dropped this long
// before the connection closes, so that the browser reads the answer instead of a reset.
constexpr auto UNREAD_BODY_DRAIN = std::chrono::seconds(2);

using Request = http::request<http::empty_body>;
using Parser = http::request_parser<http::empty_body>;
using Stream = beast::tcp_stream;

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
  x.keep_alive = false;
  co_await answer_error(x, status, std::move(sentence));
  error_code ignored;
  x.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  co_await drain(x.stream.socket(), UNREAD_BODY_DRAIN);
  throw CloseConnection();
}

asio::awaitable<void> answer_empty(Exchange& x, http::status status) {
  http::response<http::string_body> response{status, x.request().version()};
  co_await write_response(x, std::move(response));
}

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
  fs::path probe = folder;
  std::error_code ec;
  while (!probe.empty() && !fs::exists(probe, ec)) probe = probe.parent_path();
  struct statvfs info {};
  if (probe.empty() || ::statvfs(probe.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

std::string not_enough_space(const std::string& device, std::int64_t needed, std::int64_t free) {
  return "Not enough free space on " + device + ": " + human_size(needed) + " needed, " +
         human_size(free) + " free.";
}

// ---------------------------------------------------------------------------------------
// The page and what it asks

asio::awaitable<void> serve_page(Exchange& x) {
  http::response<http::string_body> response{http::status::ok, x.request().version()};
  response.set(http::field::content_type, "text/html; charset=utf-8");
  if (x.request().method() != http::verb::head) response.body() = page_html();
  co_await write_response(x, std::move(response));
}

asio::awaitable<void> serve_info(Exchange& x) {
  const auto& s = *x.state;
  Json shared = Json::array();
  for (const auto& file : s.shared)
    shared.push_back({{"id", file.id}, {"path", file.path}, {"size", file.size}});
  Json body = {{"device", s.device_name()}, {"receive", s.receiving}, {"shared", shared}};
  co_await answer_json(x, http::status::ok, std::move(body));
}

const char* state_name(Offer::FileState state) {
  switch (state) {
    case Offer::FileState::waiting:
      return "waiting";
    case Offer::FileState::receiving:
      return "receiving";
    case Offer::FileState::done:
      return "done";
    case Offer::FileState::failed:
      return "failed";
    case Offer::FileState::cancelled:
      return "cancelled";
  }
  return "failed";
}

asio::awaitable<void> serve_offer_state(Exchange& x, const std::string& id) {
  const auto it = x.state->offers.find(id);
  if (it == x.state->offers.end() || it->second->cookie != x.cookie.value_or("")) {
    co_await answer_error(x, http::status::not_found, "This upload is not known here.");
    co_return;
  }
  Json files = Json::array();
  for (const auto& file : it->second->files) {
    Json entry = {{"state", state_name(file.state)}};
    if (!file.message.empty()) entry["message"] = file.message;
    files.push_back(std::move(entry));
  }
  Json body = {{"files", std::move(files)}};
  co_await answer_json(x, http::status::ok, std::move(body));
}

// ---------------------------------------------------------------------------------------
// Offers: what a browser wants to send, and this side's user's answer

struct OfferedFile {
  std::string name;
  std::int64_t size = 0;
};

// The offer's files, or the sentence that refuses it.
std::variant<std::vector<OfferedFile>, std::string> read_offer(const std::string& body,
                                                               std::size_t most) {
  const Json offer = Json::parse(body, nullptr, false);
  if (offer.is_discarded() || !offer.is_object() || !offer.contains("files") ||
      !offer["files"].is_array())
    return std::string("The offer is not understood here.");
  const Json& files = offer["files"];
  if (files.empty()) return std::string("The offer names no files.");
  if (files.size() > most) return "Too many files at once: at most " + std::to_string(most) + ".";
  std::vector<OfferedFile> out;
  std::int64_t total = 0;
  for (const Json& file : files) {
    if (!file.is_object() || !file.contains("name") || !file["name"].is_string() ||
        !file.contains("size") || !file["size"].is_number_integer())
      return std::string("The offer is not understood here.");
    const auto size = file["size"].get<std::int64_t>();
    // Beyond 2^53 a browser's numbers are no longer exact.
    if (size < 0 || size > (std::int64_t(1) << 53))
      return std::string("A file's size in the offer is not a size.");
    const std::string given = file["name"].get<std::string>();
    std::string name;
    try {
      name = final_component(given);
    } catch (const std::exception&) {
      return "The name \"" + given + "\" cannot be used for a file here.";
    }
    if (name.size() > MAX_COMPONENT_BYTES || has_bidi_control(name))
      return "The name \"" + given + "\" cannot be used for a file here.";
    total += size;
    if (total > (std::int64_t(1) << 62)) return std::string("The offer is too large.");
    out.push_back({std::move(name), size});
  }
  return out;
}

BatchQuestion question_of(const std::vector<OfferedFile>& files) {
  BatchQuestion question;
  question.files = files.size();
  for (const auto& file : files) {
    question.total_size += file.size;
    if (question.first_names.size() < 3) question.first_names.push_back(file.name);
  }
  return question;
}

asio::awaitable<void> wait_into(std::shared_ptr<AsyncValue<bool>> value, bool& out) {
  out = co_await value->wait();
}

// This side's user's answer, or why there is none: "" for yes.
asio::awaitable<std::string> ask_user(Exchange& x, Offer& offer, const BatchQuestion& question) {
  auto& s = *x.state;
  if (!s.owner->on_upload_request) co_return "Nobody at " + s.device_name() + " can answer.";
  auto answer = AsyncValue<bool>::create(co_await asio::this_coro::executor);
  Answer asked = Answer::to([answer](bool yes) { answer->set(yes); }, offer.tracker->id());
  const Answer::Handle handle = asked.handle();
  offer.tracker->set_state(TransferState::asking);
  offer.busy = true;
  struct NotBusy {
    Offer& offer;
    ~NotBusy() { offer.busy = false; }
  } not_busy{offer};
  s.owner->on_upload_request(offer.visitor, question, std::move(asked));
  // Cancelling the row while the user is asked is saying no.
  offer.tracker->stop_with([answer, handle] {
    answer->set(false);
    Answer::withdraw(handle);
  });
  bool yes = false;
  auto decision = wait_into(answer, yes);
  auto watch = until_peer_left(x.stream.socket());
  auto race = ends_before(std::move(decision), std::move(watch));
  bool answered = false;
  try {
    answered = co_await with_timeout(std::move(race), s.limits.question);
  } catch (const TimeoutError&) {
    Answer::withdraw(handle);
    offer.tracker->finish(Outcome::because(Reason::no_answer));
    co_return "Nobody at " + s.device_name() + " answered in time.";
  }
  offer.tracker->stop_with([] {});
  if (!answered) {
    // The browser gave up waiting.
    Answer::withdraw(handle);
    offer.tracker->finish(Outcome::because(Reason::stopped_waiting));
    throw CloseConnection();
  }
  if (!yes) {
    offer.tracker->finish(offer.tracker->cancel_requested()
                              ? Outcome::because(Reason::cancelled_by_you)
                              : Outcome::because(Reason::declined));
    co_return "The person at " + s.device_name() + " declined.";
  }
  co_return "";
}

asio::awaitable<void> take_offer(Exchange& x) {
  auto& s = *x.state;
  if (!s.receiving)
    co_return co_await refuse_body(x, http::status::forbidden,
                                   s.device_name() + " is not receiving files right now.");
  // The offer's length is checked before a byte of it is read: the parser applies its limit
  // to a length it learns only with the header.
  if (x.request().chunked() || !x.parser.content_length())
    co_return co_await refuse_body(x, http::status::length_required,
                                   "The offer must say its length.");
  if (*x.parser.content_length() > s.limits.offer_bytes)
    co_return co_await refuse_body(x, http::status::payload_too_large, "The offer is too large.");
  http::request_parser<http::string_body> reader(std::move(x.parser));
  reader.body_limit(s.limits.offer_bytes);
  x.stream.expires_after(s.limits.idle);
  auto [ec, n] =
      co_await http::async_read(x.stream, x.buffer, reader, asio::as_tuple(asio::use_awaitable));
  (void)n;
  // The exchange's answers read the request's version and keep-alive from the parser.
  x.parser.get() = Request(reader.get().method(), reader.get().target(), reader.get().version());
  x.parser.get().keep_alive(reader.get().keep_alive());
  if (ec == http::error::body_limit) {
    x.keep_alive = false;
    co_await answer_error(x, http::status::payload_too_large, "The offer is too large.");
    throw CloseConnection();
  }
  if (ec) throw system_error(ec);
  auto parsed = read_offer(reader.get().body(), s.limits.offer_files);
  if (const auto* refusal = std::get_if<std::string>(&parsed)) {
    co_await answer_error(x, http::status::bad_request, *refusal);
    co_return;
  }
  auto files = std::move(std::get<std::vector<OfferedFile>>(parsed));
  auto offer = std::make_shared<Offer>();
  offer->visitor = x.visitor;
  for (const auto& f : files) {
    offer->files.push_back({f.name, f.size});
    offer->total += f.size;
  }
  const std::string title =
      files.size() == 1 ? files.front().name : std::to_string(files.size()) + " files";
  TransferRecord record =
      new_record(TransferService::new_transfer_id(), TransferDirection::receive, visitor_label(x.visitor), x.address, title);
  record.encrypted = false;
  if (files.size() > 1) {
    auto list = std::make_shared<BatchList>();
    for (const auto& f : files) list->push_back({f.name, f.size, false});
    describe_batch(record, std::move(list), title, offer->total, files.size());
  } else {
    record.size = offer->total;
  }
  offer->tracker = std::make_unique<TrackedTransfer>(s.table, std::move(record));
  if (const auto room = free_space(s.downloads()); room && *room < offer->total) {
    offer->tracker->finish(Outcome::because(Reason::disk_full));
    co_await answer_error(x, http::status::insufficient_storage,
                          not_enough_space(s.device_name(), offer->total, *room));
    co_return;
  }
  const std::uint64_t generation = s.generation;
  const bool known = x.cookie && s.accepted_cookies.count(*x.cookie);
  if (!known) {
    const std::string refusal = co_await ask_user(x, *offer, question_of(files));
    if (!refusal.empty()) {
      co_await answer_error(x, http::status::forbidden, refusal);
      co_return;
    }
    if (!s.open || s.generation != generation) throw CloseConnection();
  }
  offer->tracker->set_state(TransferState::waiting);
  offer->tracker->stop_with([offer_ptr = offer.get()] {
    for (auto& file : offer_ptr->files)
      if (file.state == Offer::FileState::waiting) file.state = Offer::FileState::cancelled;
  });
  std::string cookie = known ? *x.cookie : random_hex(16);
  offer->cookie = cookie;
  s.accepted_cookies.insert(cookie);
  const std::string id = random_hex(16);
  s.offers[id] = offer;
  Json body = {{"offer", id}};
  auto response = json_response(x, http::status::ok, body);
  if (!known)
    response.set(http::field::set_cookie, std::string(COOKIE) + "=" + cookie + "; Path=/" +
                                              s.session.token + "/; HttpOnly; SameSite=Strict");
  co_await write_response(x, std::move(response));
}

// ---------------------------------------------------------------------------------------
// Uploads: one file of an accepted offer per request

void end_offer_if_done(Offer& offer) {
  if (offer.ended()) return;
  for (const auto& file : offer.files)
    if (file.state == Offer::FileState::waiting || file.state == Offer::FileState::receiving)
      return;
  offer.tracker->finish(outcome_with_failures(offer.tracker->record()));
  offer.tracker.reset();
}

// Ends the rest of the offer with `outcome` (a cancel, a lost browser): the files not
// sent yet will not come.
void end_offer(Offer& offer, std::size_t failed_index, const Outcome& outcome,
               const std::string& message) {
  for (std::size_t i = 0; i < offer.files.size(); ++i) {
    auto& file = offer.files[i];
    if (file.state == Offer::FileState::waiting || i == failed_index) {
      file.state = outcome.cancelled() ? Offer::FileState::cancelled : Offer::FileState::failed;
      file.message = message;
    }
  }
  if (offer.ended()) return;
  offer.tracker->finish(outcome);
  offer.tracker.reset();
}

std::optional<std::size_t> index_of(std::string_view text) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string words_for(const Outcome& outcome, const std::string& device) {
  switch (outcome.reason) {
    case Reason::cancelled_by_you:
      return "Cancelled on " + device + ".";
    case Reason::disk_full:
      return device + " has no room left for it.";
    case Reason::cannot_write:
      return device + " could not save it: " + outcome.detail + ".";
    default:
      return "The connection to " + device + " was lost.";
  }
}

asio::awaitable<void> take_upload(Exchange& x, const std::string& offer_id,
                                  std::string_view index_text) {
  auto& s = *x.state;
  const auto it = s.offers.find(offer_id);
  if (it == s.offers.end() || it->second->cookie != x.cookie.value_or(""))
    co_return co_await refuse_body(x, http::status::forbidden,
                                   "This upload was not accepted for this browser.");
  std::shared_ptr<Offer> offer = it->second;
  const auto index = index_of(index_text);
  if (!index || *index >= offer->files.size())
    co_return co_await refuse_body(x, http::status::not_found, "No such file in this upload.");
  auto& file = offer->files[*index];
  if (offer->ended() || file.state != Offer::FileState::waiting || offer->busy) {
    // Browsers send a request again once when its connection broke before an answer: the
    // file's end is the answer that request should have had.
    std::string sentence = file.state == Offer::FileState::done ? file.name + " was sent already."
                           : !file.message.empty()              ? file.message
                           : offer->busy ? "Another file of this upload is being sent."
                                         : "This upload has ended.";
    x.keep_alive = false;
    Json body = {{"error", std::move(sentence)}, {"state", state_name(file.state)}};
    co_await answer_json(x, http::status::conflict, std::move(body));
    error_code ignored;
    x.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    co_await drain(x.stream.socket(), UNREAD_BODY_DRAIN);
    throw CloseConnection();
  }
  const Request& request = x.request();
  if (request.chunked() || !request.has_content_length())
    co_return co_await refuse_body(x, http::status::length_required,
                                   "The upload must say its length.");
  const auto length = x.parser.content_length();
  if (!length || static_cast<std::int64_t>(*length) != file.size)
    co_return co_await refuse_body(x, http::status::bad_request,
                                   "The size sent (" + std::to_string(length ? *length : 0) +
                                       " bytes) is not the size " + "offered (" +
                                       std::to_string(file.size) + " bytes).");
  if (const auto room = free_space(s.downloads()); room && *room < file.size) {
    end_offer(*offer, *index, Outcome::because(Reason::disk_full),
              s.device_name() + " has no room left for it.");
    co_return co_await refuse_body(x, http::status::insufficient_storage,
                                   not_enough_space(s.device_name(), file.size, *room));
  }

  TrackedTransfer& tracker = *offer->tracker;
  offer->busy = true;
  struct NotBusy {
    Offer& offer;
    ~NotBusy() { offer.busy = false; }
  } not_busy{*offer};
  tracker.set_state(TransferState::transferring);
  file.state = Offer::FileState::receiving;
  Stream* stream = &x.stream;
  tracker.stop_with([stream] {
    error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream->socket().cancel(ignored);
  });
  const std::string device = s.device_name();
  std::string saved;
  std::optional<Outcome> failure;
  try {
    PartialFile partial = PartialFile::create(s.downloads(), file.name);
    FilePtr out = partial.open_stream();
    // The body is read straight off the socket into large blocks: the parser would move it
    // through its own buffer a few kilobytes at a time. Its length is known and exact, so
    // the next request on the connection starts right behind it.
    std::vector<char> block(BLOCK);
    std::int64_t got = 0;
    auto write_out = [&](const char* data, std::size_t n) {
      if (n && std::fwrite(data, 1, n, out.get()) != n)
        throw_file_error(errno, "Cannot write", partial.path());
      got += static_cast<std::int64_t>(n);
      tracker.progress(offer->done_bytes + got, offer->total);
    };
    {
      const auto buffered = x.buffer.data();
      const std::size_t early = std::min<std::size_t>(buffered.size(), static_cast<std::size_t>(file.size));
      write_out(static_cast<const char*>(buffered.data()), early);
      x.buffer.consume(early);
    }
    while (got < file.size) {
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(block.size(), file.size - got));
      x.stream.expires_after(s.limits.idle);
      const std::size_t n =
          co_await x.stream.async_read_some(asio::buffer(block.data(), want), asio::use_awaitable);
      write_out(block.data(), n);
    }
    if (got != file.size) throw ProtocolError("short upload");
    // Closing reports a write the disk refused late; like files from other devices, the
    // data is not forced to the disk before it gets its name.
    if (std::fflush(out.get()) != 0) throw_file_error(errno, "Cannot write", partial.path());
    if (std::fclose(out.release()) != 0) throw_file_error(errno, "Cannot write", partial.path());
    const fs::path final_path = partial.publish(file.name);
    saved = final_path.filename().string();
    auto& record = tracker.record();
    if (saved != file.name) record.saved_names.push_back({*index, saved});
    if (offer->files.size() == 1)
      record.local_path = final_path.string();
    else
      record.local_path = s.downloads().string();
  } catch (const CloseConnection&) {
    throw;
  } catch (...) {
    Outcome outcome = tracker.outcome_of_error(Step::streaming, s.limits.idle, false);
    // A browser that stops sending (its Cancel, its tab closed) ends its request cleanly.
    if (outcome.reason == Reason::cancelled_by_peer || outcome.reason == Reason::connection_lost) {
      try {
        throw;
      } catch (const system_error& e) {
        if (e.code() == http::error::partial_message || e.code() == asio::error::eof)
          outcome = Outcome::because(Reason::cancelled_by_peer);
      } catch (...) {
      }
    }
    if (tracker.cancel_requested()) outcome = Outcome::because(Reason::cancelled_by_you);
    end_offer(*offer, *index, outcome, words_for(outcome, device));
    failure = outcome;
  }
  if (failure) {
    // This side's own failure still reaches the browser, whose data went nowhere.
    const bool ours =
        failure->reason == Reason::disk_full || failure->reason == Reason::cannot_write;
    if (ours && x.stream.socket().is_open()) {
      x.keep_alive = false;
      co_await answer_error(x, http::status::insufficient_storage, words_for(*failure, device));
    }
    throw CloseConnection();
  }
  file.state = Offer::FileState::done;
  offer->done_bytes += file.size;
  auto& record = tracker.record();
  record.files_finished += 1;
  tracker.stop_with([] {});
  tracker.report();
  end_offer_if_done(*offer);
  Json body = {{"name", saved}};
  co_await answer_json(x, http::status::ok, std::move(body));
}

// ---------------------------------------------------------------------------------------
// Downloads of shared files

asio::awaitable<void> serve_file(Exchange& x, const std::string& id) {
  auto& s = *x.state;
  const SharedFile* shared = s.find_shared(id);
  if (!shared) {
    co_await answer_error(x, http::status::not_found, "This file is no longer shared.");
    co_return;
  }
  const SharedFile file = *shared;
  FilePtr in;
  struct stat info {};
  try {
    in = open_for_reading(file.source);
    if (::fstat(::fileno(in.get()), &info) != 0 || !S_ISREG(info.st_mode)) in.reset();
  } catch (const std::exception&) {
    in.reset();
  }
  if (!in) {
    co_await answer_error(x, http::status::not_found,
                          "This file can no longer be read on " + s.device_name() + ".");
    co_return;
  }
  const std::int64_t size = info.st_size;
  const auto name = fs::path(file.path).filename().string();
  const RangeRequest range = parse_range(std::string(x.request()[http::field::range]), size);
  if (range.kind == RangeRequest::Kind::unsatisfiable) {
    http::response<http::string_body> response{http::status::range_not_satisfiable,
                                               x.request().version()};
    response.set(http::field::content_range, "bytes */" + std::to_string(size));
    co_await write_response(x, std::move(response));
    co_return;
  }
  const bool part = range.kind == RangeRequest::Kind::part;
  const std::int64_t first = part ? range.range.first : 0;
  const std::int64_t length = part ? range.range.length() : size;
  http::response<http::empty_body> response{part ? http::status::partial_content : http::status::ok,
                                            x.request().version()};
  secure(response);
  response.set(http::field::content_type, "application/octet-stream");
  response.set(http::field::content_disposition, content_disposition(name));
  response.set(http::field::accept_ranges, "bytes");
  if (part)
    response.set(http::field::content_range, "bytes " + std::to_string(range.range.first) + "-" +
                                                 std::to_string(range.range.last) + "/" +
                                                 std::to_string(size));
  response.content_length(static_cast<std::uint64_t>(length));
  response.keep_alive(x.keep_alive && x.request().keep_alive());
  x.keep_alive = response.keep_alive();
  http::response_serializer<http::empty_body> header(response);
  x.stream.expires_after(s.limits.idle);
  co_await http::async_write_header(x.stream, header, asio::use_awaitable);
  if (x.request().method() == http::verb::head || length == 0) co_return;

  TransferRecord record =
      new_record(TransferService::new_transfer_id(), TransferDirection::upload, visitor_label(x.visitor), x.address, name);
  record.local_path = file.source.string();
  record.size = length;
  record.encrypted = false;
  TrackedTransfer tracker(s.table, std::move(record));
  tracker.set_state(TransferState::transferring);
  tracker.stop_with(x.stream.socket());
  std::vector<char> block(BLOCK);
  std::int64_t sent = 0;
  try {
    while (sent < length) {
      const auto want =
          static_cast<std::size_t>(std::min<std::int64_t>(block.size(), length - sent));
      const ssize_t n = ::pread(::fileno(in.get()), block.data(), want, first + sent);
      if (n < 0) throw_file_error(errno, "Cannot read", file.source);
      if (n == 0) throw_file_error(EIO, "The file got shorter while it was read:", file.source);
      x.stream.expires_after(s.limits.idle);
      co_await asio::async_write(x.stream, asio::buffer(block.data(), static_cast<std::size_t>(n)),
                                 asio::use_awaitable);
      sent += n;
      tracker.progress(sent, length);
    }
  } catch (...) {
    Outcome outcome = tracker.outcome_of_error(Step::streaming, s.limits.idle, true);
    if (outcome.reason == Reason::connection_lost && !tracker.cancel_requested())
      outcome = Outcome::because(Reason::cancelled_by_peer);
    tracker.finish(outcome);
    throw CloseConnection();
  }
  tracker.finish(Outcome::success());
}

// ---------------------------------------------------------------------------------------
// Routing

bool token_matches(std::string_view given, const std::string& token) {
  return given.size() == token.size() && !token.empty() &&
         CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

// Over the limit of wrong tokens: the address is refused for the rest of the minute.
bool too_many_wrong(PageServer::State& s, const std::string& address, bool count_one) {
  const auto now = std::chrono::steady_clock::now();
  auto& entry = s.wrong_tokens[address];
  if (now - entry.since >= std::chrono::minutes(1)) entry = {now, 0};
  if (count_one) ++entry.count;
  return entry.count >= s.limits.wrong_tokens_per_minute;
}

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
  auto wrong_method = [&x](const char* allowed) -> asio::awaitable<void> {
    x.keep_alive = false;
    http::response<http::string_body> response{http::status::method_not_allowed,
                                               x.request().version()};
    response.set(http::field::allow, allowed);
    co_await write_response(x, std::move(response));
    throw CloseConnection();
  };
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
    it_ = state_.connections.insert(state_.connections.end(), stream);
  }
  ~ConnectionEntry() {
    state_.connections.erase(it_);
    if (--state_.connections_per_address[address_] <= 0)
      state_.connections_per_address.erase(address_);
  }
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
  const auto remote = socket.remote_endpoint(ec);
  std::string address = ec ? std::string("unknown") : remote.address().to_string();
  if (address.rfind("::ffff:", 0) == 0) address = address.substr(7);
  // The accept loop counted this connection for its address already.
  Stream stream(std::move(socket));
  ConnectionEntry entry(*state, address, &stream);
  const std::uint64_t generation = state->generation;
  beast::flat_buffer buffer;
  try {
    for (;;) {
      Parser parser;
      parser.header_limit(static_cast<std::uint32_t>(state->limits.header_bytes));
      // Bodies are read by the routes that take one, each with its own limit; the header
      // alone must not be refused for the length it announces.
      parser.body_limit(boost::none);
      stream.expires_after(state->limits.idle);
      auto [read_error, n] = co_await http::async_read_header(stream, buffer, parser,
                                                              asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (!state->open || state->generation != generation) break;
      Exchange x{state, stream, buffer, parser, address, {}, true, std::nullopt};
      if (read_error) {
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
      x.cookie = cookie_value(std::string(x.request()[http::field::cookie]), COOKIE);
      co_await route(x);
      if (!x.keep_alive || !state->open || state->generation != generation) break;
    }
  } catch (const CloseConnection&) {
  } catch (const std::exception&) {
    // A browser that went away, a deadline: the connection ends, its transfer says why.
  }
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.socket().close(ec);
}

}  // namespace lumvex
