#pragma once
// What the page server's connections share. Private to the page server. Network loop only.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/api/browser_page.h"
#include "core/api/transfer_record.h"
#include "core/transfer/transfer_tracker.h"
#include "core/web/beast.h"
#include "core/web/page_server.h"

namespace lumvex {

class ConfigManager;

// One file the page offers for download.
struct SharedFile {
  std::string id;                // in the page's links; never reused within a run
  std::string path;              // as the page shows it: "Photos/2024/a.jpg"
  std::filesystem::path source;  // on this computer
  std::int64_t size = 0;
};

// What a browser was allowed to send: the files of one offer, in its order.
struct Offer {
  enum class FileState { waiting, receiving, done, failed, cancelled };
  struct File {
    std::string name;  // as it will be saved (a free name is chosen at the end)
    std::int64_t size = 0;
    FileState state = FileState::waiting;
    std::string message;  // why it failed or was cancelled, for the page
  };
  std::string cookie;  // the browser's session, the only one that may send these
  BrowserVisitor visitor;
  std::vector<File> files;
  std::int64_t total = 0;
  std::int64_t done_bytes = 0;  // of the files finished
  // The offer's row in the Transfers window, until every file has its end.
  std::unique_ptr<TrackedTransfer> tracker;
  // A request is asking about it or receiving one of its files: that request ends it.
  bool busy = false;
  bool ended() const { return !tracker; }
};

struct PageServer::State {
  State(ConfigManager& c, PageLimits l) : config(c), limits(l) {}

  ConfigManager& config;
  const PageLimits limits;
  std::shared_ptr<TransferTable> table = std::make_shared<TransferTable>();

  // The session; `generation` counts sessions, so that a connection of an earlier one
  // knows it is over.
  bool open = false;
  std::uint64_t generation = 0;
  PageSession session;
  asio::ip::tcp::acceptor* acceptor = nullptr;  // in the accept loop's frame
  bool receiving = true;
  std::vector<SharedFile> shared;
  std::uint64_t next_shared_id = 1;
  std::set<std::string> accepted_cookies;
  std::map<std::string, std::shared_ptr<Offer>> offers;

  // Every open connection, to end them all when the session closes.
  std::list<beast::tcp_stream*> connections;
  std::map<std::string, int> connections_per_address;
  struct WrongTokens {
    std::chrono::steady_clock::time_point since;
    int count = 0;
  };
  std::map<std::string, WrongTokens> wrong_tokens;

  PageServer* owner = nullptr;
  std::string device_name() const;
  std::filesystem::path downloads() const;
  const SharedFile* find_shared(const std::string& id) const;
};

// One connection, from its first request to its close.
asio::awaitable<void> serve_page_connection(std::shared_ptr<PageServer::State> state,
                                            asio::ip::tcp::socket socket);

}  // namespace lumvex
