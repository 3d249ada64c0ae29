#include "core/web/page_server.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/api/threads.h"
#include "core/net/async_util.h"
#include "core/storage/config.h"
#include "core/support/crypto.h"
#include "core/support/file_names.h"
#include "core/web/page_state.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace lumvex {

std::string PageServer::State::device_name() const {
  return config.config().device_name;
}

fs::path PageServer::State::downloads() const {
  return config.config().downloads_dir;
}

const SharedFile* PageServer::State::find_shared(const std::string& id) const {
  for (const auto& file : shared)
    if (file.id == id) return &file;
  return nullptr;
}

namespace {

std::string new_token() {
  static const char* HEX = "0123456789abcdef";
  std::string token;
  for (const auto b : random_bytes(16)) {
    token += HEX[b >> 4];
    token += HEX[b & 15];
  }
  return token;
}

// Owns the listener: it goes with this frame, on the loop, whether the session closed or
// the loop ended.
asio::awaitable<void> accept_loop(std::shared_ptr<PageServer::State> state,
                                  std::unique_ptr<tcp::acceptor> listener,
                                  std::uint64_t generation) {
  tcp::acceptor& acceptor = *listener;
  struct Forget {
    PageServer::State& state;
    tcp::acceptor* acceptor;
    ~Forget() {
      if (state.acceptor == acceptor) state.acceptor = nullptr;
    }
  } forget{*state, &acceptor};
  for (;;) {
    error_code ec;
    tcp::socket socket =
        co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (!state->open || state->generation != generation) co_return;
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors or the like: give the open connections a moment.
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    error_code remote_ec;
    std::string address = socket.remote_endpoint(remote_ec).address().to_string();
    if (address.rfind("::ffff:", 0) == 0) address = address.substr(7);
    int& from_address = state->connections_per_address[address];
    if (from_address >= state->limits.connections_per_address ||
        static_cast<int>(state->connections.size()) >= state->limits.connections) {
      if (from_address == 0) state->connections_per_address.erase(address);
      socket.close(remote_ec);
      continue;
    }
    ++from_address;
    asio::co_spawn(acceptor.get_executor(), serve_page_connection(state, std::move(socket)),
                   asio::detached);
  }
}

// The files below the shared paths, as the page lists them: a file by its name, a folder's
// files under the folder's name. Links are not followed; partial files are left out.
std::vector<SharedFile> walk_shares(const std::vector<fs::path>& paths, std::size_t most) {
  std::vector<SharedFile> out;
  auto add = [&out, most](const fs::path& source, std::string shown, std::int64_t size) {
    if (out.size() >= most) return;
    out.push_back({"", std::move(shown), source, size});
  };
  for (const auto& path : paths) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec) continue;
    const std::string top = path.filename().string();
    if (fs::is_regular_file(status)) {
      add(path, top, static_cast<std::int64_t>(fs::file_size(path, ec)));
      continue;
    }
    if (!fs::is_directory(status)) continue;
    std::vector<SharedFile> below;
    for (fs::recursive_directory_iterator
             it(path, fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec)) {
      const auto entry_status = it->symlink_status(ec);
      if (ec || !fs::is_regular_file(entry_status)) continue;
      const std::string name = it->path().filename().string();
      if (is_partial_name(name)) continue;
      const std::string shown = top + "/" + it->path().lexically_relative(path).generic_string();
      below.push_back({"", shown, it->path(), static_cast<std::int64_t>(it->file_size(ec))});
      if (below.size() >= most) break;
    }
    std::sort(below.begin(), below.end(),
              [](const SharedFile& a, const SharedFile& b) { return a.path < b.path; });
    for (auto& file : below) add(file.source, std::move(file.path), file.size);
  }
  return out;
}

}  // namespace

PageServer::PageServer(asio::any_io_executor executor, ConfigManager& config, PageLimits limits)
    : executor_(std::move(executor)), state_(std::make_shared<State>(config, limits)) {
  state_->owner = this;
  state_->table->report = [this](const TransferRecord& record) {
    if (on_transfer_update) on_transfer_update(record);
  };
}

// The network is left alone here: the loop may be gone already, and with it the listener
// and the connections, which live in its frames.
PageServer::~PageServer() {
  state_->table->report = nullptr;
  state_->owner = nullptr;
}

PageSession PageServer::open(int port) {
  assert_in_loop();
  close();
  auto& s = *state_;
  auto acceptor = std::make_unique<tcp::acceptor>(executor_);
  // Every address, IPv4 and IPv6, like the transfer server's port.
  tcp::endpoint endpoint(asio::ip::address_v6::any(), static_cast<unsigned short>(port));
  error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(asio::ip::v6_only(false), ec);
  if (ec) {
    // No IPv6 here: IPv4 alone.
    acceptor = std::make_unique<tcp::acceptor>(executor_);
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
    acceptor->open(endpoint.protocol());
  }
  acceptor->set_option(tcp::acceptor::reuse_address(true));
  acceptor->bind(endpoint);
  acceptor->listen(asio::socket_base::max_listen_connections);
  s.acceptor = acceptor.get();
  s.open = true;
  ++s.generation;
  s.session.token = new_token();
  s.session.port = acceptor->local_endpoint().port();
  s.session.receiving = s.receiving;
  asio::co_spawn(executor_, accept_loop(state_, std::move(acceptor), s.generation), asio::detached);
  return s.session;
}

void PageServer::close() {
  assert_in_loop();
  auto& s = *state_;
  if (!s.open) return;
  s.open = false;
  ++s.generation;
  error_code ec;
  if (s.acceptor) s.acceptor->close(ec);
  s.acceptor = nullptr;
  // The transfers end as cancelled here; their connections close below, which drops the
  // partial files they wrote.
  auto offers = std::move(s.offers);
  for (auto& [id, offer] : offers) {
    if (offer->ended()) continue;
    // A request that asks or receives for it ends it itself once stopped.
    offer->tracker->cancel();
    if (!offer->busy && !offer->ended()) {
      offer->tracker->finish(Outcome::because(Reason::cancelled_by_you));
      offer->tracker.reset();
    }
  }
  s.table->cancel_all();
  for (beast::tcp_stream* stream : s.connections) {
    stream->socket().shutdown(tcp::socket::shutdown_both, ec);
    stream->socket().cancel(ec);
  }
  s.accepted_cookies.clear();
  s.wrong_tokens.clear();
  s.session = {};
}

bool PageServer::is_open() const {
  return state_->open;
}

const PageSession& PageServer::session() const {
  return state_->session;
}

asio::awaitable<void> PageServer::share(std::vector<fs::path> paths) {
  assert_in_loop();
  auto state = state_;
  const std::size_t most = state->limits.shared_files;
  auto walk = [paths = std::move(paths), most] { return walk_shares(paths, most); };
  auto files = co_await run_blocking(std::move(walk));
  // Ids stay with a file while it stays shared, so a link on the page keeps working.
  for (auto& file : files) {
    for (const auto& before : state->shared)
      if (before.source == file.source && before.path == file.path) file.id = before.id;
    if (file.id.empty()) file.id = std::to_string(state->next_shared_id++);
  }
  state->shared = std::move(files);
}

void PageServer::set_receiving(bool on) {
  assert_in_loop();
  state_->receiving = on;
  state_->session.receiving = on;
}

bool PageServer::cancel(TransferId id) {
  assert_in_loop();
  return state_->table->cancel(id);
}

}  // namespace lumvex
