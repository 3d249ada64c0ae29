// Shared files for download: whole or one range, HEAD too, each a record of its own.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "core/support/errors.h"
#include "core/support/file_handles.h"
#include "core/transfer/transfer.h"
#include "core/web/http_values.h"
#include "core/web/page_exchange.h"

// GCC 12 pairs a coroutine frame's class-specific operator delete with the global operator
// new that Asio's frame allocator falls back to, and reports a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace lumvex::page {

// Opens and measures the file first, then sends the header, then copies the bytes block by block.
// Until the header is out, a failure can still be answered with a status; after that, ending the
// connection is the only way to show it.
asio::awaitable<void> serve_file(Exchange& x, const std::string& id) {
  auto& s = *x.state;
  const SharedFile* shared = s.find_shared(id);
  if (!shared) {
    co_await answer_error(x, http::status::not_found, "This file is no longer shared.");
    co_return;
  }
  // A copy, because the shared files may change while this coroutine waits on the network, and the
  // pointer would then lead nowhere.
  const SharedFile file = *shared;
  FilePtr in;
  struct stat info {};
  try {
    in = open_for_reading(file.source);
    // Asks the open handle and not the path, so the type and size belong to the very file that is
    // read, even if the path is replaced meanwhile. Folders and devices are turned down.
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
  // The message has no body of its own, so the length is set by hand. It promises exactly the
  // bytes the loop below writes; for HEAD it is the length a GET would have.
  response.content_length(static_cast<std::uint64_t>(length));
  response.keep_alive(x.keep_alive && x.request().keep_alive());
  x.keep_alive = response.keep_alive();
  http::response_serializer<http::empty_body> header(response);
  x.stream.expires_after(s.limits.idle);
  co_await http::async_write_header(x.stream, header, asio::use_awaitable);
  // With no bytes to send, the answer is complete and no transfer record is made.
  if (x.request().method() == http::verb::head || length == 0) co_return;

  TransferRecord record = new_record(TransferService::new_transfer_id(), TransferDirection::upload,
                                     visitor_label(x.visitor), x.address, name);
  record.local_path = file.source.string();
  record.size = length;
  record.encrypted = false;
  TrackedTransfer tracker(s.table, std::move(record));
  tracker.set_state(TransferState::transferring);
  // From here on the transfer is tracked, so each way out below has to call finish with an
  // outcome.
  tracker.stop_with(x.stream.socket());
  std::vector<char> block(BLOCK);
  std::int64_t sent = 0;
  try {
    while (sent < length) {
      const auto want =
          static_cast<std::size_t>(std::min<std::int64_t>(block.size(), length - sent));
      // Reads at an explicit offset and never past the range: for bytes 500 to 1499 the length is
      // 1000, and once 600 are sent the next read starts at 1100 and asks for at most 400.
      const ssize_t n = ::pread(::fileno(in.get()), block.data(), want, first + sent);
      if (n < 0) throw_file_error(errno, "Cannot read", file.source);
      // The header has already promised the full length, so a file that ends early is an error and
      // not a normal end.
      if (n == 0) throw_file_error(EIO, "The file got shorter while it was read:", file.source);
      // Renewed for each block, so the limit applies to a stalled write and not to the whole
      // download.
      x.stream.expires_after(s.limits.idle);
      co_await asio::async_write(x.stream, asio::buffer(block.data(), static_cast<std::size_t>(n)),
                                 asio::use_awaitable);
      sent += n;
      tracker.progress(sent, length);
    }
  } catch (...) {
    Outcome outcome = tracker.outcome_of_error(Step::streaming, s.limits.idle, true);
    // A browser that stops a download simply drops the connection. Unless a cancel was requested
    // on this side, that is recorded as cancelled by the peer.
    if (outcome.reason == Reason::connection_lost && !tracker.cancel_requested())
      outcome = Outcome::because(Reason::cancelled_by_peer);
    tracker.finish(outcome);
    // Part of the body may be out, so no error answer can follow. The early end of the connection
    // tells the browser that the file is incomplete.
    throw CloseConnection();
  }
  tracker.finish(Outcome::success());
}

}  // namespace lumvex::page
