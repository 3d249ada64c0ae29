#pragma once
// The page server: HTTP/1.1 for browsers, while a page session is open. It serves the page
// at a secret path, takes uploads the user agreed to (into hidden partial files, published
// under free names only once whole) and serves the files shared for the session, with
// ranges. Everything here runs on the network loop.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/api/browser_page.h"
#include "core/api/transfer_record.h"
#include "core/api/values.h"
#include "core/support/asio.h"

namespace lumvex {

class ConfigManager;

struct PageLimits {
  // No progress for this long ends a request, and an idle kept-alive connection.
  std::chrono::milliseconds idle{60'000};
  // How long a browser's first upload waits for this side's user.
  std::chrono::milliseconds question{120'000};
  // A request's line and headers; browsers send a few KB.
  std::size_t header_bytes = 16 * 1024;
  // An offer's JSON: ten thousand names fit.
  std::size_t offer_bytes = 2 * 1024 * 1024;
  std::size_t offer_files = 10'000;
  // Connections at once: a browser opens about six per host, a phone and a computer twice that.
  int connections_per_address = 32;
  int connections = 128;
  // Requests with a wrong token from one address within a minute before it gets 429.
  int wrong_tokens_per_minute = 10;
  // Files a share lists at most (a home folder shared by mistake must not flood the page).
  std::size_t shared_files = 20'000;
};

class PageServer {
 public:
  PageServer(asio::any_io_executor executor, ConfigManager& config, PageLimits limits = {});
  ~PageServer();
  // Close the session first while the loop runs; the destructor leaves the network alone.
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Listens on every address at `port` under a new token. Throws system_error when it
  // cannot. A session already open is closed first.
  PageSession open(int port);
  // Ends the session: the listener, every connection, the token, the browsers' consent;
  // transfers still running end as cancelled, their partial files go.
  void close();
  bool is_open() const;
  const PageSession& session() const;

  // What the page offers for download: files, and folders with the files below them.
  // The folders are walked off the loop; the page lists the new set once that is done.
  asio::awaitable<void> share(std::vector<std::filesystem::path> paths);
  void set_receiving(bool on);
  // Stops a browser transfer; false when no such transfer runs here.
  bool cancel(TransferId id);

  // A browser asks for the first time in its session to send files here.
  std::function<void(const BrowserVisitor&, const BatchQuestion&, Answer)> on_upload_request;
  // Every browser transfer's record, on each change.
  std::function<void(const TransferRecord&)> on_transfer_update;

  struct State;

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace lumvex
