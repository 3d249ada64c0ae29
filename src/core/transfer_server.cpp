// The serving half of TransferService: one coroutine per accepted connection.
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <filesystem>
#include <vector>

#include "transfer.h"
#include "transfer_internal.h"

namespace fs = std::filesystem;

namespace lumvex {

struct TransferService::Peer {
  std::string label;  // ('ip', port) for console lines
  std::string ip;
  std::string id;
  std::string name;
};

namespace {

// A payload member as text: the text itself, or the JSON form of anything else.
std::optional<std::string> text_member(const Json& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return dump_wire(*it);
}

// Repeated separators and "." components dropped, ".." kept, no trailing separator.
std::string normal_form(const std::string& path) {
  bool absolute = !path.empty() && path[0] == '/';
  std::string out = absolute ? "/" : "";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    start = end + 1;
  }
  return out.empty() ? "." : out;
}

std::string parent_of(const std::string& normal) {
  auto slash = normal.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return normal.substr(0, slash);
}

std::string join(const std::string& folder, const std::string& name) {
  if (folder == ".") return name;
  if (folder == "/") return "/" + name;
  return folder + "/" + name;
}

// The listing payload, or nothing when `requested` is not an existing folder.
std::optional<Json> list_folder(const std::string& requested) {
  std::string folder = requested.empty() ? home_dir().string() : requested;
  std::error_code ec;
  if (!fs::is_directory(fs::status(folder, ec))) return std::nullopt;
  std::string normal = normal_form(folder);

  struct Entry {
    std::string name;
    bool is_dir;
    std::int64_t size;
  };
  std::vector<Entry> entries;
  for (const auto& item : fs::directory_iterator(folder)) {
    std::string name = item.path().filename().string();
    // A name that is not UTF-8 cannot travel in a JSON header.
    if (!is_valid_utf8(name)) continue;
    std::error_code status_ec;
    auto status = fs::status(item.path(), status_ec);
    bool is_dir = !status_ec && fs::is_directory(status);
    std::int64_t size = 0;
    if (!status_ec && fs::is_regular_file(status)) {
      std::error_code size_ec;
      auto bytes = fs::file_size(item.path(), size_ec);
      if (size_ec) continue;
      size = static_cast<std::int64_t>(bytes);
    }
    entries.push_back({std::move(name), is_dir, size});
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });

  Json list = Json::array();
  for (const auto& e : entries) {
    Json object = Json::object();
    object["name"] = e.name;
    object["is_dir"] = e.is_dir;
    object["size"] = e.size;
    object["path"] = join(normal, e.name);
    list.push_back(std::move(object));
  }
  Json payload = Json::object();
  payload["path"] = normal;
  payload["parent"] = parent_of(normal);
  payload["entries"] = std::move(list);
  return payload;
}

}  // namespace

asio::awaitable<void> TransferService::start_server() {
  auto shared = impl_->shared;
  auto executor = co_await asio::this_coro::executor;
  tcp::endpoint endpoint(asio::ip::address_v4::any(),
                         static_cast<unsigned short>(config.config().port));
  tcp::acceptor acceptor(executor);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  shared->running = true;
  auto local = acceptor.local_endpoint();
  shared->port = local.port();
  console_line("Transfer server listening on " + address_pair(local));
  asio::co_spawn(executor, _accept_loop(std::move(acceptor)), asio::detached);
}

asio::awaitable<void> TransferService::stop_server() {
  auto& shared = *impl_->shared;
  shared.running = false;
  if (shared.acceptor) {
    std::error_code ec;
    shared.acceptor->close(ec);
    shared.acceptor = nullptr;
  }
  shared.port = 0;
  co_return;
}

asio::awaitable<void> TransferService::_accept_loop(tcp::acceptor acceptor) {
  auto shared = impl_->shared;
  shared->acceptor = &acceptor;
  struct Forget {
    TransferShared& shared;
    tcp::acceptor* acceptor;
    ~Forget() {
      if (shared.acceptor == acceptor) shared.acceptor = nullptr;
    }
  } forget{*shared, &acceptor};

  auto executor = acceptor.get_executor();
  for (;;) {
    std::error_code ec;
    tcp::socket socket =
        co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (!acceptor.is_open() || !shared->running || ec == asio::error::operation_aborted) break;
    if (ec) {
      // Out of descriptors and the like: give the open connections a moment to end.
      asio::steady_timer pause(executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    asio::co_spawn(executor, _handle_client(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> TransferService::_handle_client(tcp::socket socket) {
  auto shared = impl_->shared;
  std::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  Peer peer;
  peer.label = address_pair(remote);
  peer.ip = remote.address().to_string();
  console_line("Connection from " + peer.label);
  set_no_delay(socket);
  try {
    auto first = co_await with_timeout(read_message(socket), limits.server_hello);
    if (first && first->type == MessageType::HELLO) {
      peer.name = text_member(first->payload, "device_name").value_or("Unknown");
      peer.id = text_member(first->payload, "device_id").value_or("unknown");
      AppConfig settings = config.config();
      Json ack = Json::object();
      ack["device_id"] = settings.device_id;
      ack["device_name"] = settings.device_name;
      co_await write_message(socket, make_message(MessageType::HELLO_ACK, std::move(ack)));
      while (shared->running) {
        auto message = co_await with_timeout(read_message(socket), limits.server_idle);
        if (!message) break;
        co_await _dispatch(socket, peer, *message);
      }
    }
  } catch (const TimeoutError&) {
    console_line("Connection timeout from " + peer.label);
  } catch (...) {
    console_line("Error handling client " + peer.label + ": " + describe_current_error());
  }
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

asio::awaitable<void> TransferService::_dispatch(tcp::socket& socket, const Peer& peer,
                                                 const Message& message) {
  switch (message.type) {
    case MessageType::PING:
      co_await write_message(socket, make_message(MessageType::PONG));
      break;
    case MessageType::FILE_OFFER:
      co_await _receive_offer(socket, peer, message.payload);
      break;
    case MessageType::LIST_DIR_REQUEST:
    case MessageType::FILE_DOWNLOAD_REQUEST: {
      if (!co_await _browse_allowed(peer)) {
        co_await write_message(
            socket, make_message(MessageType::ERROR, one_member("error", "Access denied")));
      } else if (message.type == MessageType::FILE_DOWNLOAD_REQUEST) {
        co_await _serve_download(socket, peer, message.payload);
      } else {
        Message reply = make_message(MessageType::LIST_DIR_RESPONSE);
        try {
          const Json* path = message.payload.is_object() && message.payload.contains("path")
                                 ? &message.payload["path"]
                                 : nullptr;
          if (path && !path->is_string()) throw ProtocolError("path must be text");
          auto listing = list_folder(path ? path->get<std::string>() : "");
          if (listing) {
            reply.payload = std::move(*listing);
          } else {
            reply = make_message(MessageType::ERROR, one_member("error", "Directory not found"));
          }
        } catch (const std::exception& error) {
          reply = make_message(MessageType::ERROR, one_member("error", describe_error(error)));
        }
        co_await write_message(socket, reply);
      }
      break;
    }
    default:
      break;  // nothing a server answers; the connection goes on
  }
}

asio::awaitable<bool> TransferService::_browse_allowed(const Peer& peer) {
  if (!on_browse_request) co_return false;
  auto shared = impl_->shared;
  auto key = std::pair{peer.ip, peer.id};
  auto& entry = shared->consent[key];
  if (entry.granted) co_return *entry.granted;
  auto pending = entry.pending.lock();
  if (!pending) {
    pending = AsyncValue<bool>::create(co_await asio::this_coro::executor);
    entry.pending = pending;
    Device device;
    device.id = peer.id;
    device.name = peer.name;
    device.host = peer.ip;
    device.port = 0;
    on_browse_request(device, Answer(std::make_shared<Answer::State>(pending)));
  }
  bool granted = co_await pending->wait();
  shared->consent[key].granted = granted;
  co_return granted;
}

// GCC 12 pairs the coroutine frame's class-specific operator delete with the global
// operator new that Asio's frame allocator falls back to, and reports a mismatch that is
// not there (both sides are Asio's own recycling allocator).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> TransferService::_receive_offer(tcp::socket& socket, const Peer& peer,
                                                      const Json& payload) {
  if (!payload.is_object() || !payload.contains("file")) {
    throw ProtocolError("FILE_OFFER without 'file'");
  }
  FileInfo info = FileInfo::from_dict(payload["file"]);
  info.name = final_component(info.name);

  bool accepted = false;
  if (config.config().auto_accept) {
    accepted = true;
  } else if (on_transfer_request) {
    auto answer = AsyncValue<bool>::create(co_await asio::this_coro::executor);
    Device sender;
    sender.id = "unknown";  // the offer names its sender only by name (and address)
    sender.name = peer.name;
    sender.host = peer.ip;
    sender.port = 0;
    on_transfer_request(sender, info, Answer(std::make_shared<Answer::State>(answer)));
    // Only this connection waits; the loop serves everyone else meanwhile.
    accepted = co_await answer->wait();
  }
  if (!accepted) {
    co_await write_message(
        socket, make_message(MessageType::FILE_REJECT, one_member("reason", "User declined")));
    co_return;
  }
  co_await write_message(socket, make_message(MessageType::FILE_ACCEPT));

  ChunkProgress progress;
  if (on_transfer_progress) {
    progress = [this, &info, &peer](std::int64_t done, std::int64_t total) {
      if (on_transfer_progress) on_transfer_progress({info.name, done, total, peer.name, false});
    };
  }
  fs::path folder = config.config().downloads_dir;
  auto [path, digest] =
      co_await receive_into_free_name(socket, folder, info.name, info.size, progress);

  if (info.checksum && !info.checksum->empty() && *info.checksum != digest) {
    std::error_code ec;
    fs::remove(path, ec);
    co_await write_message(
        socket, make_message(MessageType::FILE_ERROR, one_member("error", "Checksum mismatch")));
    co_return;
  }
  co_await write_message(
      socket, make_message(MessageType::FILE_COMPLETE, one_member("path", path.string())));
  if (on_transfer_complete) on_transfer_complete(path.string(), true);
}
#pragma GCC diagnostic pop

asio::awaitable<void> TransferService::_serve_download(tcp::socket& socket, const Peer& peer,
                                                       const Json& payload) {
  std::string path;
  if (auto requested = payload.is_object() ? payload.find("path") : payload.end();
      payload.is_object() && requested != payload.end() && requested->is_string()) {
    path = requested->get<std::string>();
  }
  std::error_code ec;
  if (path.empty() || !fs::is_regular_file(fs::status(path, ec))) {
    co_await write_message(socket,
                           make_message(MessageType::ERROR, one_member("error", "File not found")));
    co_return;
  }
  FileInfo info;
  info.path = normal_form(path);
  info.name = fs::path(info.path).filename().string();
  info.size = static_cast<std::int64_t>(fs::file_size(path));
  info.checksum = co_await whole_file_checksum(path);
  info.is_dir = false;
  co_await write_message(
      socket, make_message(MessageType::FILE_DOWNLOAD_START, one_member("file", info.to_dict())));

  ChunkProgress progress;
  if (on_transfer_progress) {
    progress = [this, &info, &peer](std::int64_t done, std::int64_t total) {
      if (on_transfer_progress) on_transfer_progress({info.name, done, total, peer.name, true});
    };
  }
  // Nobody reads the digest of what was streamed: skip that hash pass.
  co_await send_file(socket, path, progress, /*want_digest=*/false);
}

}  // namespace lumvex
