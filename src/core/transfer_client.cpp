// The client half of TransferService: one connection per operation, one request each.
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>
#include <filesystem>

#include "async_util.h"
#include "checksum.h"
#include "connect.h"
#include "errors.h"
#include "file_names.h"
#include "file_stream.h"
#include "log.h"
#include "replies.h"
#include "threads.h"
#include "transfer.h"

namespace fs = std::filesystem;

namespace lumvex {

namespace {

// `host` is taken by value so that the coroutine frame owns it while the connection is being made.
// The caller's time limit covers the whole of this.
asio::awaitable<void> connect_socket(tcp::socket& socket, std::string host, int port) {
  co_await connect_to(socket, host, port);
  set_no_delay(socket);
}

// The reason when the peer did not answer HELLO with HELLO_ACK.
constexpr const char* NO_GREETING = "no answer to the greeting";
// How long a sender whose stream broke waits for the receiver's reason.
constexpr auto REASON_AFTER_FAILURE = std::chrono::seconds(1);

// Errors are dropped because the socket may never have connected or may be closed already. That
// also makes a second call harmless, which a download relies on.
void close_quietly(tcp::socket& socket) {
  std::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

}  // namespace

// Connects, sends HELLO and waits for the answer. It returns false when the peer closes, resets
// the connection after it was made, or answers with something other than HELLO_ACK; a failed
// connect, a timeout and other errors are thrown. Callers thus have two failures to handle: false
// becomes NO_GREETING, an exception its own text.
asio::awaitable<bool> TransferService::_open(tcp::socket& socket, const Device& device,
                                             std::chrono::milliseconds connect_limit,
                                             std::chrono::milliseconds hello_limit,
                                             const std::function<void()>& while_waiting) {
  co_await with_timeout(connect_socket(socket, device.host, device.port), connect_limit);
  AppConfig settings = config.config();
  Json hello = Json::object();
  hello["device_id"] = settings.device_id;
  hello["device_name"] = settings.device_name;
  std::optional<Message> reply;
  try {
    co_await write_message(socket, make_message(MessageType::HELLO, std::move(hello)));
    // Runs between our HELLO and the wait for the answer, so its work overlaps the peer's. It runs
    // on the loop itself and holds up everything else there, so it must be short. The limit for
    // the answer starts only after it returns.
    if (while_waiting) while_waiting();
    reply = co_await with_timeout(read_message(socket), hello_limit);
  } catch (const std::system_error& error) {
    // A peer that closes at once resets the connection when our HELLO reaches it: that is
    // a peer that closed, like a clean end of stream, not an error worth a line.
    if (error.code() != asio::error::connection_reset && error.code() != asio::error::broken_pipe) {
      throw;
    }
  }
  // `reply` is empty when the peer closed or reset the connection, which counts as no greeting.
  co_return reply && reply->type == MessageType::HELLO_ACK;
}

// The checksum of a small file, taken while the greeting is on its way. An error waits
// until the greeting has been answered: only then does it count.
struct TransferService::EarlyChecksum {
  // If both members stay empty, _send_body() takes the checksum itself with whole_file_checksum().
  std::optional<std::string> digest;
  std::exception_ptr error;
};

// Owns the socket and the error handling around _send_body(). The arguments come by value because
// the coroutine goes on after the caller's own may be gone. `reason` is written on failure only
// and must stay valid until the coroutine ends.
asio::awaitable<bool> TransferService::send_file_to_device(Device device, std::string file_path,
                                                           ProgressCallback progress_callback,
                                                           std::string* reason,
                                                           OfferSentCallback offer_sent) {
  assert_in_loop();
  tcp::socket socket(co_await asio::this_coro::executor);
  bool sent = false;
  std::string why;
  try {
    EarlyChecksum early;
    // A std::function of its own: GCC 12 destroys a temporary made inside a co_await
    // expression twice.
    std::function<void()> take_checksum = [&] {
      try {
        early.digest = small_file_checksum(file_path);
      } catch (...) {
        early.error = std::current_exception();
      }
    };
    if (co_await _open(socket, device, limits.connect, limits.hello_reply, take_checksum)) {
      sent =
          co_await _send_body(socket, device, file_path, progress_callback, offer_sent, early, why);
    } else {
      why = NO_GREETING;
    }
  } catch (...) {
    const std::string error = describe_current_error();
    console_line("Error sending file to " + device.name + ": " + error);
    // A text set before the throw, such as the one for an unanswered offer, is more exact than the
    // exception's and is kept.
    if (why.empty()) why = error;
    sent = false;
  }
  close_quietly(socket);
  if (reason && !sent) *reason = why;
  co_return sent;
}

// Offers the file, waits for the decision, streams the data and waits for the final word. True
// comes from FILE_COMPLETE alone. False leaves the cause in `why`; local errors and broken
// connections without a reason from the receiver are thrown to send_file_to_device().
asio::awaitable<bool> TransferService::_send_body(tcp::socket& socket, const Device& device,
                                                  const std::string& file_path,
                                                  const ProgressCallback& progress_callback,
                                                  const OfferSentCallback& offer_sent,
                                                  const EarlyChecksum& early, std::string& why) {
  fs::path path(file_path);
  FileInfo info;
  // Thrown before the offer is written, so the peer is never asked about a file that could not be
  // read here.
  if (early.error) std::rethrow_exception(early.error);
  // Not a conditional expression: GCC 12 destroys its co_await result twice.
  if (early.digest) {
    info.checksum = *early.digest;
  } else {
    info.checksum = co_await whole_file_checksum(path);
  }
  info.name = path.filename().string();
  info.size = static_cast<std::int64_t>(fs::file_size(path));
  info.path = file_path;
  info.is_dir = false;
  Json offer = Json::object();
  offer["file"] = info.to_dict();
  co_await write_message(socket, make_message(MessageType::FILE_OFFER, std::move(offer)));
  // Tells the caller that the offer has been written, not that the peer has accepted it.
  if (offer_sent) offer_sent();

  std::optional<Message> answer;
  try {
    answer = co_await with_timeout(read_message(socket), limits.offer_reply);
  } catch (const TimeoutError&) {
    const auto ms = limits.offer_reply.count();
    // Set before the rethrow: the caller puts the exception's text in the log but returns this one
    // as the reason. A limit of 60000 ms reads "60 s", one of 1500 ms "1500 ms".
    why = "no answer within " +
          (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
    throw;
  }
  if (!answer) {
    console_line("No response");
    why = "No response";
    co_return false;
  }
  if (answer->type == MessageType::FILE_REJECT) {
    std::string reason = reply_text(answer);
    if (reason.empty()) reason = "Unknown";
    console_line("File rejected: " + reason);
    why = reason;
    co_return false;
  }
  if (answer->type != MessageType::FILE_ACCEPT) {
    why = "unexpected answer to the offer";
    co_return false;
  }

  ChunkProgress progress;
  if (progress_callback) {
    // The captures are references into this frame, which outlives the send_file() call that uses
    // them. The last value is true for a file sent; a download passes false.
    progress = [&](std::int64_t done, std::int64_t total) {
      progress_callback({info.name, done, total, device.name, true});
    };
  }
  // The digest of the stream is never read: the offer already carried the checksum.
  std::exception_ptr stream_failure;
  try {
    co_await send_file(socket, path, info.size, progress, /*want_digest=*/false,
                       limits.stream_stall);
  } catch (const std::system_error&) {
    // C++ does not allow co_await inside a catch block, so the failure is stored here and the
    // receiver's reason is read further down.
    stream_failure = std::current_exception();
  }
  if (stream_failure) {
    // A receiver that failed on its side says why before it closes; its reason beats our
    // "Broken pipe". A local file error is ours and stands as it is.
    std::string told;
    try {
      // Thrown again only to learn its type: a FileError leaves the function from here, anything
      // else goes on to ask the receiver.
      std::rethrow_exception(stream_failure);
    } catch (const FileError&) {
      throw;
    } catch (...) {
    }
    try {
      // The wait is short because the receiver may have nothing to say. If this read fails too,
      // its error is dropped and `told` stays empty, so the failure of the stream is the one
      // thrown.
      told = reply_text(co_await with_timeout(read_message(socket), REASON_AFTER_FAILURE));
    } catch (...) {
    }
    if (told.empty()) std::rethrow_exception(stream_failure);
    // The same outcome as a FILE_ERROR read after a whole stream: the receiver's reason.
    why = told;
    co_return false;
  }

  // Having written all the data does not show that the receiver kept it, so its final word is
  // awaited under a limit of its own.
  auto outcome = co_await with_timeout(read_message(socket), limits.complete_reply);
  if (outcome && outcome->type == MessageType::FILE_COMPLETE) co_return true;
  // No message at all means that the peer closed; a message without text gets the general wording
  // below.
  why = outcome ? reply_text(outcome) : std::string("No response");
  if (why.empty()) why = "unexpected answer after the file";
  co_return false;
}

// Returns the listing, or nothing with the cause in `reason`. As with a send, the socket is closed
// on both the normal and the error path before the result is handed over.
asio::awaitable<std::optional<Json>> TransferService::list_remote_dir(Device device,
                                                                      std::string path,
                                                                      std::string* reason) {
  assert_in_loop();
  tcp::socket socket(co_await asio::this_coro::executor);
  std::optional<Json> listing;
  std::string why;
  try {
    if (co_await _open(socket, device, limits.connect, limits.hello_reply)) {
      Json request = Json::object();
      request["path"] = path;
      co_await write_message(socket,
                             make_message(MessageType::LIST_DIR_REQUEST, std::move(request)));
      auto reply = co_await with_timeout(read_message(socket), limits.list_reply);
      // Taken before the next line moves the reply away. The text matters only if no listing comes
      // out of it, since `reason` is left alone on success.
      why = reply ? reply_text(reply) : std::string("No response");
      listing = listing_from_reply(std::move(reply));
    } else {
      why = NO_GREETING;
    }
  } catch (...) {
    const std::string error = describe_current_error();
    console_line("Error listing remote dir: " + error);
    if (why.empty()) why = error;
    listing.reset();
  }
  close_quietly(socket);
  if (reason && !listing) *reason = why.empty() ? std::string("unexpected answer") : why;
  co_return listing;
}

// Returns the local path of the saved file, or nothing with the cause in `reason`. The transfer
// itself is in _download_body(); this part opens the connection, catches errors and closes.
asio::awaitable<std::optional<std::string>> TransferService::download_from_device(
    Device device, std::string remote_path, ProgressCallback progress_callback,
    std::string* reason) {
  assert_in_loop();
  tcp::socket socket(co_await asio::this_coro::executor);
  std::optional<std::string> saved;
  std::string why;
  try {
    if (co_await _open(socket, device, limits.connect, limits.hello_reply)) {
      saved = co_await _download_body(socket, device, remote_path, progress_callback, why);
    } else {
      why = NO_GREETING;
    }
  } catch (...) {
    const std::string error = describe_current_error();
    console_line("Error downloading from " + device.name + ": " + error);
    if (why.empty()) why = error;
    saved.reset();
  }
  close_quietly(socket);
  if (reason && !saved) *reason = why.empty() ? std::string("unexpected answer") : why;
  co_return saved;
}

// Asks for the file, receives it as a partial file, compares the checksums and only then publishes
// it under its name. An interrupted or mismatched download therefore never appears as a finished
// one.
asio::awaitable<std::optional<std::string>> TransferService::_download_body(
    tcp::socket& socket, const Device& device, const std::string& remote_path,
    const ProgressCallback& progress_callback, std::string& why) {
  Json request = Json::object();
  request["path"] = remote_path;
  co_await write_message(socket,
                         make_message(MessageType::FILE_DOWNLOAD_REQUEST, std::move(request)));
  auto reply = co_await with_timeout(read_message(socket), limits.download_reply);
  // The reply is passed without a move because its text is still needed when it does not start a
  // download.
  std::optional<FileInfo> started = download_start_from_reply(reply);
  if (!started) {
    why = reply ? reply_text(reply) : std::string("No response");
    co_return std::nullopt;
  }
  FileInfo info = std::move(*started);
  // The name comes from the peer and is used in a local folder, hence only its last component.
  // Progress reports still carry the name as it was sent.
  std::string name = final_component(info.name);

  ChunkProgress progress;
  if (progress_callback) {
    progress = [&](std::int64_t done, std::int64_t total) {
      progress_callback({info.name, done, total, device.name, false});
    };
  }
  // Read once: a change of the setting while data moves does not affect this download.
  fs::path folder = config.config().downloads_dir;
  auto [partial, digest] =
      co_await receive_partial(socket, folder, name, info.size, progress, limits.stream_stall);
  // The peer is no longer needed, so the connection does not stay open during the check and the
  // publishing. The caller's later close finds nothing left to do.
  close_quietly(socket);
  // A mismatch leaves nothing: the partial file goes with `partial`.
  if (info.checksum && !info.checksum->empty() && *info.checksum != digest) {
    why = "Checksum mismatch";
    co_return std::nullopt;
  }
  co_return partial.publish(name).string();
}

// Uses the same greeting as a transfer, so true means that the peer speaks the protocol and not
// merely that its port is open. It has its own limits, and a failure is just false, without a line
// on the console.
asio::awaitable<bool> TransferService::ping_device(Device device) {
  assert_in_loop();
  tcp::socket socket(co_await asio::this_coro::executor);
  bool answered = false;
  try {
    answered = co_await _open(socket, device, limits.ping_connect, limits.ping_reply);
  } catch (...) {
    answered = false;
  }
  close_quietly(socket);
  co_return answered;
}

}  // namespace lumvex
