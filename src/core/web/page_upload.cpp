// Offers and uploads: what a browser wants to send, this side's user's answer, and each
// file of an accepted offer, into a partial file that gets its name once whole.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/net/async_util.h"
#include "core/net/connect.h"
#include "core/storage/partial_file.h"
#include "core/support/errors.h"
#include "core/support/file_handles.h"
#include "core/support/file_names.h"
#include "core/transfer/transfer.h"
#include "core/web/page_exchange.h"

// GCC 12 pairs a coroutine frame's class-specific operator delete with the global operator
// new that Asio's frame allocator falls back to, and reports a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace lumvex::page {

namespace {

// These words are the "state" values the page reads in the JSON of serve_offer_state and of the
// conflict answer in take_upload, so changing one changes what the page sees. Without a default
// case, the compiler can point out an enumerator added later.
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

// A file as the browser offered it, after read_offer has cut the name to its last component and
// checked the size.
struct OfferedFile {
  std::string name;
  std::int64_t size = 0;
};

// The offer's files, or the sentence that refuses it.
std::variant<std::vector<OfferedFile>, std::string> read_offer(const std::string& body,
                                                               std::size_t most) {
  // With exceptions turned off, malformed JSON comes back as a discarded value, so bad text and a
  // wrong shape end in the same sentence.
  const Json offer = Json::parse(body, nullptr, false);
  if (offer.is_discarded() || !offer.is_object() || !offer.contains("files") ||
      !offer["files"].is_array())
    return std::string("The offer is not understood here.");
  const Json& files = offer["files"];
  if (files.empty()) return std::string("The offer names no files.");
  // The count is checked before the loop, so an oversized list is refused without building an
  // entry for it.
  if (files.size() > most) return "Too many files at once: at most " + std::to_string(most) + ".";
  std::vector<OfferedFile> out;
  std::int64_t total = 0;
  for (const Json& file : files) {
    // One bad entry refuses the whole offer. A size written as 12.0 is a floating number to the
    // JSON library and is refused here, even though its value is whole.
    if (!file.is_object() || !file.contains("name") || !file["name"].is_string() ||
        !file.contains("size") || !file["size"].is_number_integer())
      return std::string("The offer is not understood here.");
    // An unsigned number too large for int64 wraps to a negative one here, for example 2^64 - 1
    // becomes -1, and the check for sizes below zero then refuses it.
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
    // The sum cannot overflow: one size is at most 2^53 and the total is checked after each
    // addition, so it never passes 2^62 + 2^53, well below the int64 limit of 2^63 - 1.
    total += size;
    if (total > (std::int64_t(1) << 62)) return std::string("The offer is too large.");
    out.push_back({std::move(name), size});
  }
  return out;
}

// Sums up the offer for the user's question: the count and size of all files, but the names of the
// first three at most. Ten files give a count of 10 and three names.
BatchQuestion question_of(const std::vector<OfferedFile>& files) {
  BatchQuestion question;
  question.files = files.size();
  for (const auto& file : files) {
    question.total_size += file.size;
    if (question.first_names.size() < 3) question.first_names.push_back(file.name);
  }
  return question;
}

// Stores the answer through a reference, so the awaitable itself returns nothing and can be raced
// against the one that watches the peer. The referenced bool must outlive the wait; in ask_user it
// is a local of the waiting frame.
asio::awaitable<void> wait_into(std::shared_ptr<AsyncValue<bool>> value, bool& out) {
  out = co_await value->wait();
}

// This side's user's answer, or why there is none: "" for yes.
asio::awaitable<std::string> ask_user(Exchange& x, Offer& offer, const BatchQuestion& question) {
  auto& s = *x.state;
  if (!s.owner || !s.owner->on_upload_request)
    co_return "Nobody at " + s.device_name() + " can answer.";
  // Shared by the user's answer, the row's cancel action and the wait below, since the callbacks
  // may still hold it after this coroutine has moved on.
  auto answer = AsyncValue<bool>::create(co_await asio::this_coro::executor);
  Answer asked = Answer::to([answer](bool yes) { answer->set(yes); }, offer.tracker->id());
  // Taken before `asked` is moved into the callback, because it is the only way left to withdraw
  // the question when time runs out, the browser leaves or the row is cancelled.
  const Answer::Handle handle = asked.handle();
  offer.tracker->set_state(TransferState::asking);
  // While this is set, PageServer::close() only requests the cancel and leaves finishing the
  // tracker to this coroutine.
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
  // True when the decision came first, false when the browser left first. It says nothing about
  // yes or no, which is in `yes`.
  auto race = ends_before(std::move(decision), std::move(watch));
  bool answered = false;
  try {
    // The limit covers the whole race, so a browser that stays connected cannot keep the question
    // open longer than limits.question.
    answered = co_await with_timeout(std::move(race), s.limits.question);
  } catch (const TimeoutError&) {
    Answer::withdraw(handle);
    offer.tracker->finish(Outcome::because(Reason::no_answer));
    co_return "Nobody at " + s.device_name() + " answered in time.";
  }
  // The question is over, so a later cancel must no longer set the answer or withdraw the handle.
  offer.tracker->stop_with([] {});
  if (!answered) {
    // The browser gave up waiting.
    Answer::withdraw(handle);
    offer.tracker->finish(Outcome::because(Reason::stopped_waiting));
    throw CloseConnection();
  }
  // A cancelled row also sets the answer to false, so only cancel_requested() tells a cancel from
  // a plain no in the record. The browser gets the same sentence for both.
  if (!yes) {
    offer.tracker->finish(offer.tracker->cancel_requested()
                              ? Outcome::because(Reason::cancelled_by_you)
                              : Outcome::because(Reason::declined));
    co_return "The person at " + s.device_name() + " declined.";
  }
  co_return "";
}

// Finishes the row once no file is waiting or being received. Resetting the tracker is what makes
// ended() true, so anything still needed from the record must be written before this call.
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
  // The file at failed_index is in the receiving state, not waiting, so it is matched by its
  // index. With files done, receiving and waiting and failed_index 1, the first stays done and the
  // other two get the outcome and message.
  for (std::size_t i = 0; i < offer.files.size(); ++i) {
    auto& file = offer.files[i];
    if (file.state == Offer::FileState::waiting || i == failed_index) {
      file.state = outcome.cancelled() ? Offer::FileState::cancelled : Offer::FileState::failed;
      file.message = message;
    }
  }
  // The file states above are written even when the tracker has already gone, so the page can
  // still ask for them.
  if (offer.ended()) return;
  offer.tracker->finish(outcome);
  offer.tracker.reset();
}

// The whole text must be a decimal number: "12" gives 12, while "12a", "-1", an empty text and a
// number too large for size_t give nothing. Whether the index lies within the offer is for the
// caller to check.
std::optional<std::size_t> index_of(std::string_view text) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The sentence for the browser, also kept as the message of the files that ended. Reasons without
// a case of their own, such as a cancel by the peer, read as a lost connection.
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

}  // namespace

asio::awaitable<void> serve_offer_state(Exchange& x, const std::string& id) {
  const auto it = x.state->offers.find(id);
  // An offer made under another cookie gets the same answer as an unknown id.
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
  // The length is known to be present here, as the check above has already turned away requests
  // without one.
  if (*x.parser.content_length() > s.limits.offer_bytes)
    co_return co_await refuse_body(x, http::status::payload_too_large, "The offer is too large.");
  // Beast lets a parser change its body type by a move while only the header has been read. The
  // reader goes on from that header and takes the body, first from what x.buffer already holds.
  http::request_parser<http::string_body> reader(std::move(x.parser));
  reader.body_limit(s.limits.offer_bytes);
  x.stream.expires_after(s.limits.idle);
  auto [ec, n] =
      co_await http::async_read(x.stream, x.buffer, reader, asio::as_tuple(asio::use_awaitable));
  (void)n;
  // The exchange's answers read the request's version and keep-alive from the parser.
  x.parser.get() = Request(reader.get().method(), reader.get().target(), reader.get().version());
  // The move took the header out of x.parser, so method, target, version and keep-alive are put
  // back before any answer is written, including the error answers below.
  x.parser.get().keep_alive(reader.get().keep_alive());
  if (ec == http::error::body_limit) {
    // Part of the body may still be unread on the connection, so no further request could be
    // parsed from it.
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
  // One file gives its own name as the title, three files give "3 files".
  const std::string title =
      files.size() == 1 ? files.front().name : std::to_string(files.size()) + " files";
  TransferRecord record = new_record(TransferService::new_transfer_id(), TransferDirection::receive,
                                     visitor_label(x.visitor), x.address, title);
  record.encrypted = false;
  if (files.size() > 1) {
    auto list = std::make_shared<BatchList>();
    for (const auto& f : files) list->push_back({f.name, f.size, false});
    describe_batch(record, std::move(list), title, offer->total, files.size());
  } else {
    record.size = offer->total;
  }
  // The row exists from here on, so an offer that fails for lack of room or is declined still
  // leaves a record with its outcome.
  offer->tracker = std::make_unique<TrackedTransfer>(s.table, std::move(record));
  // When the free space cannot be told, the offer goes on and a full disk shows up while writing.
  if (const auto room = free_space(s.downloads()); room && *room < offer->total) {
    offer->tracker->finish(Outcome::because(Reason::disk_full));
    co_await answer_error(x, http::status::insufficient_storage,
                          not_enough_space(s.device_name(), offer->total, *room));
    co_return;
  }
  // Remembered because the session may close and open again while the user is asked. If it was 3,
  // closing makes it 4 and opening makes it 5: `open` is true again, yet the offer belongs to a
  // session that is over.
  const std::uint64_t generation = s.generation;
  // A cookie accepted earlier in this session skips the question, so the user is asked once per
  // browser and session.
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
  // Until an upload starts there is no connection to stop, so a cancel marks the waiting files and
  // take_upload then refuses them. The pointer is raw because the offer owns the tracker; a shared
  // one could keep the offer alive through itself.
  offer->tracker->stop_with([offer_ptr = offer.get()] {
    for (auto& file : offer_ptr->files)
      if (file.state == Offer::FileState::waiting) file.state = Offer::FileState::cancelled;
  });
  std::string cookie = known ? *x.cookie : random_hex(16);
  offer->cookie = cookie;
  s.accepted_cookies.insert(cookie);
  const std::string id = random_hex(16);
  // From here the other routes can find the offer, so its cookie and tracker state are set first.
  // Nothing suspends between the generation check and this line, so the session is still the one
  // that was checked.
  s.offers[id] = offer;
  Json body = {{"offer", id}};
  auto response = json_response(x, http::status::ok, body);
  if (!known)
    response.set(http::field::set_cookie, std::string(COOKIE) + "=" + cookie + "; Path=/" +
                                              s.session.token + "/; HttpOnly; SameSite=Strict");
  co_await write_response(x, std::move(response));
}

asio::awaitable<void> take_upload(Exchange& x, const std::string& offer_id,
                                  std::string_view index_text) {
  auto& s = *x.state;
  const auto it = s.offers.find(offer_id);
  if (it == s.offers.end() || it->second->cookie != x.cookie.value_or(""))
    co_return co_await refuse_body(x, http::status::forbidden,
                                   "This upload was not accepted for this browser.");
  // A copy of the shared pointer, because close() takes the offers out of the map while this
  // coroutine may be waiting for data.
  std::shared_ptr<Offer> offer = it->second;
  const auto index = index_of(index_text);
  if (!index || *index >= offer->files.size())
    co_return co_await refuse_body(x, http::status::not_found, "No such file in this upload.");
  auto& file = offer->files[*index];
  // An offer receives one file at a time, and a file is accepted only while waiting, so a repeated
  // request cannot write a finished file twice.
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
    // Ends only the sending side, so the browser sees the answer as complete while its remaining
    // body is read and dropped.
    x.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    co_await drain(x.stream.socket(), UNREAD_BODY_DRAIN);
    throw CloseConnection();
  }
  const Request& request = x.request();
  if (request.chunked() || !request.has_content_length())
    co_return co_await refuse_body(x, http::status::length_required,
                                   "The upload must say its length.");
  const auto length = x.parser.content_length();
  // The body must be exactly as long as offered, since the loop below reads file.size bytes and
  // relies on the next request starting right behind them.
  if (!length || static_cast<std::int64_t>(*length) != file.size)
    co_return co_await refuse_body(x, http::status::bad_request,
                                   "The size sent (" + std::to_string(length ? *length : 0) +
                                       " bytes) is not the size " + "offered (" +
                                       std::to_string(file.size) + " bytes).");
  if (const auto room = free_space(s.downloads()); room && *room < file.size) {
    // Lack of room for this file ends the whole offer, including files not sent yet.
    end_offer(*offer, *index, Outcome::because(Reason::disk_full),
              s.device_name() + " has no room left for it.");
    co_return co_await refuse_body(x, http::status::insufficient_storage,
                                   not_enough_space(s.device_name(), file.size, *room));
  }

  // This reference is valid only until end_offer or end_offer_if_done resets the offer's tracker;
  // nothing below uses it after either call.
  TrackedTransfer& tracker = *offer->tracker;
  offer->busy = true;
  struct NotBusy {
    Offer& offer;
    ~NotBusy() { offer.busy = false; }
  } not_busy{*offer};
  tracker.set_state(TransferState::transferring);
  file.state = Offer::FileState::receiving;
  Stream* stream = &x.stream;
  // A cancel shuts the socket, which makes the pending read fail and leads into the catch block,
  // where the offer is ended.
  tracker.stop_with([stream] {
    error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream->socket().cancel(ignored);
  });
  const std::string device = s.device_name();
  std::string saved;
  // The failure is carried out of the handler because co_await is not allowed inside a catch
  // block, and the answer has to be awaited.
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
      // Progress counts across the offer: with files of 300 and 700 bytes, the first done and 200
      // bytes of the second written, it reports 500 of 1000.
      tracker.progress(offer->done_bytes + got, offer->total);
    };
    {
      const auto buffered = x.buffer.data();
      // Bytes that arrived along with the header are already in x.buffer and come first in the
      // file. With a size of 1000 and 1400 bytes buffered, 1000 are written and 400 stay for the
      // next request.
      const std::size_t early =
          std::min<std::size_t>(buffered.size(), static_cast<std::size_t>(file.size));
      write_out(static_cast<const char*>(buffered.data()), early);
      x.buffer.consume(early);
    }
    while (got < file.size) {
      // Never asks for more than the file still lacks, so no byte of a following request is read
      // into it. An empty file skips the loop and is published as it is.
      const auto want =
          static_cast<std::size_t>(std::min<std::int64_t>(block.size(), file.size - got));
      // Set again before each read, so the limit is on time without data and not on the whole
      // upload.
      x.stream.expires_after(s.limits.idle);
      const std::size_t n =
          co_await x.stream.async_read_some(asio::buffer(block.data(), want), asio::use_awaitable);
      write_out(block.data(), n);
    }
    if (got != file.size) throw ProtocolError("short upload");
    // Closing reports a write the disk refused late; like files from other devices, the
    // data is not forced to the disk before it gets its name.
    if (std::fflush(out.get()) != 0) throw_file_error(errno, "Cannot write", partial.path());
    // release() hands over the stream before closing it; otherwise its owner would close it a
    // second time.
    if (std::fclose(out.release()) != 0) throw_file_error(errno, "Cannot write", partial.path());
    const fs::path final_path = partial.publish(file.name);
    // Publishing may pick another free name, so the name is read back from the path. The record
    // notes the difference by file index, and the browser gets the saved name.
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
        // Throws the current exception again only to look at its type and code. Any other kind
        // falls into the empty handler and leaves the outcome as it was.
        throw;
      } catch (const system_error& e) {
        if (e.code() == http::error::partial_message || e.code() == asio::error::eof)
          outcome = Outcome::because(Reason::cancelled_by_peer);
      } catch (...) {
      }
    }
    // Comes last because this side's cancel shuts the socket and so looks like a network error;
    // the request flag overrides that reading.
    if (tracker.cancel_requested()) outcome = Outcome::because(Reason::cancelled_by_you);
    end_offer(*offer, *index, outcome, words_for(outcome, device));
    failure = outcome;
  }
  if (failure) {
    // This side's own failure still reaches the browser, whose data went nowhere.
    const bool ours =
        failure->reason == Reason::disk_full || failure->reason == Reason::cannot_write;
    // For other failures the connection is lost or was shut by a cancel, so no answer is tried.
    if (ours && x.stream.socket().is_open()) {
      x.keep_alive = false;
      co_await answer_error(x, http::status::insufficient_storage, words_for(*failure, device));
    }
    throw CloseConnection();
  }
  // The state must be done before end_offer_if_done looks at it, or the offer would never count as
  // finished.
  file.state = Offer::FileState::done;
  offer->done_bytes += file.size;
  auto& record = tracker.record();
  record.files_finished += 1;
  // The stop action points at this connection's stream, which the offer can outlive, so it is
  // replaced before the request ends.
  tracker.stop_with([] {});
  // Sends out the new files_finished count while the tracker still exists; the next call drops it
  // after the last file.
  tracker.report();
  end_offer_if_done(*offer);
  Json body = {{"name", saved}};
  co_await answer_json(x, http::status::ok, std::move(body));
}

}  // namespace lumvex::page
