// The serving half of TransferService: one coroutine per accepted connection. The service's
// only state is the server's; the client operations keep none between calls.
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "core/transfer/server/answer_state.h"
#include "core/net/async_util.h"
#include "core/storage/batch_tree.h"
#include "core/storage/checksum.h"
#include "core/net/connect.h"
#include "core/support/crypto.h"
#include "core/support/errors.h"
#include "core/support/file_names.h"
#include "core/transfer/file_stream.h"
#include "core/net/link.h"
#include "core/api/console.h"
#include "core/wire/replies.h"
#include "core/transfer/sealed_greeting.h"
#include "core/transfer/served_peer.h"
#include "core/storage/shared_folders.h"
#include "core/api/threads.h"
#include "core/transfer/transfer.h"
#include "core/transfer/transfer_tracker.h"

// GCC 12 pairs a coroutine frame's class-specific operator delete with the global operator
// new that Asio's frame allocator falls back to, and reports a mismatch that is not there
// (both sides are Asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace fs = std::filesystem;

namespace lumvex {

// State that coroutine frames may hold on to. Frames can outlive the service object only
// in one situation: the loop is torn down with connections still open, and then only
// their destructors run, which touch nothing but this.
struct TransferShared {
  std::atomic<int> port{0};
  bool running = false;
  tcp::acceptor* acceptor = nullptr;  // owned by the accept loop's frame

  // Browse consent per peer (IP address, device id). A settled answer is kept until the
  // service ends; an open question is shared by every request that arrives meanwhile.
  struct Consent {
    std::optional<bool> granted;
    std::weak_ptr<AsyncValue<bool>> pending;
    std::weak_ptr<Answer::State> question;
    int waiting = 0;  // connections waiting for the open question
  };
  std::map<std::pair<std::string, std::string>, Consent> consent;

  // Open served connections, in all and per peer address, and the addresses refused
  // since their count was last below the cap (one console line each).
  int connections_total = 0;
  std::map<std::string, int> connections_per_ip;
  std::set<std::string> refusing;
  int connection_cap = 0;  // in all; set when the accept loop starts

  // Every served connection, oldest first, so that a crowded server can end the ones that
  // only wait. Each entry belongs to its connection's coroutine, which removes it.
  struct Served {
    enum class State { greeting, idle, busy };
    tcp::socket* socket;
    std::string label;  // ('ip', port)
    State state = State::greeting;
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    // Set when it was ended from outside: the console line that says why.
    std::optional<std::string> ended;
  };
  std::list<Served> served;
  int ending = 0;         // ended from outside, not gone yet: their places count as free
  bool sweeping = false;  // a sweep of slow greetings is scheduled

  // Listing replies being built or written: each may hold up to a frame's worth of memory
  // until its reader takes it.
  int listings_in_flight = 0;

  // Offers whose question is open now, per peer address.
  std::map<std::string, int> questions_per_ip;

  // The next moment each address may start a TLS handshake. Kept after its connections
  // end, so that reconnecting does not skip the queue; entries whose moment passed are
  // swept once the map has doubled since the last sweep.
  std::map<std::string, std::chrono::steady_clock::time_point> handshake_turns;
  std::size_t handshake_sweep_at = 64;
};

struct TransferService::Impl {
  std::shared_ptr<TransferShared> shared = std::make_shared<TransferShared>();
  std::shared_ptr<TransferTable> table = std::make_shared<TransferTable>();
};

// A question asked through a hook whose answer this connection awaits on the loop.
static Answer asked_on_loop(const std::shared_ptr<AsyncValue<bool>>& value, TransferId transfer) {
  return Answer::to([value](bool yes) { value->set(yes); }, transfer);
}

TransferService::TransferService(ConfigManager& config_manager)
    : config(config_manager),
      identity_(std::make_shared<const Identity>(
          load_or_create_identity(config_manager.folder() / "certs"))),
      trust_(std::make_shared<TrustStore>(config_manager.folder() / "trust.json")),
      tls_context_(make_tls_context(identity_->certificate_pem, identity_->key_pem)),
      impl_(std::make_unique<Impl>()) {
  impl_->table->report = [this](const TransferRecord& record) {
    if (on_transfer_update) on_transfer_update(record);
  };
}

PeerSecurity TransferService::_check_served(const Link& socket, const std::string& claimed_id,
                                            const std::string& name) {
  PeerSecurity security;
  security.encrypted = socket.encrypted();
  security.fingerprint = socket.peer_fingerprint();
  if (!extensions || !features.tls || !is_device_id(claimed_id)) return security;
  const std::optional<DeviceTrust> known = trust_->find(claimed_id);
  if (!known) return security;
  if (!known->pin.empty()) {
    // Not encrypted any more, or another key: either way not the device met before. What
    // claims an id is not that device, so the pinned device's record stays as it is.
    if (security.fingerprint != known->pin) throw IdentityChangedError(identity_changed_text(name));
    // The pinned identity came back: an earlier refusal under its id no longer holds.
    if (known->identity_changed) trust_->record_contact(claimed_id, security.fingerprint);
    security.verified = true;
    security.confirmed = known->confirmed;
  } else if (known->speaks_tls && !security.encrypted) {
    throw IdentityChangedError(name + " connected without encryption, although it encrypts");
  }
  return security;
}

bool TransferService::_accepts_automatically(const Peer& peer) const {
  if (!peer.security.confirmed) return false;
  auto known = trust_->find(peer.id);
  return known && known->auto_accept;
}

TransferService::~TransferService() {
  impl_->table->report = nullptr;
}

TransferId TransferService::new_transfer_id() {
  static std::atomic<TransferId> next{1};
  return next.fetch_add(1);
}

bool TransferService::cancel(TransferId id) {
  assert_in_loop();
  return impl_->table->cancel(id);
}

std::shared_ptr<TransferTable> TransferService::_table() const {
  return impl_->table;
}

int TransferService::listening_port() const {
  return impl_->shared->port.load();
}

namespace {

// ('127.0.0.1', 52637): how console lines name a peer or the listener.
std::string address_pair(const tcp::endpoint& endpoint) {
  return "('" + endpoint.address().to_string() + "', " + std::to_string(endpoint.port()) + ")";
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

std::string error_frame(const std::string& text) {
  return Message{MessageType::ERROR, one_member("error", text)}.to_bytes();
}

// The one answer to anything outside the shared folders, whether it exists or not: a
// browsing device learns nothing of the rest of this computer.
constexpr const char* ACCESS_DENIED = "Access denied";

// With several shared folders and home not among them, an empty path has no one folder
// to stand for: the answer lists the shared folders themselves, as a file manager's
// places do, under the empty path, from which there is no way further up.
std::string shared_roots_frame(const ShareScope& scope) {
  std::vector<std::pair<std::string, std::string>> roots;  // name, path
  for (const auto& root : scope.roots()) {
    std::string path = replace_invalid_utf8(root.string());
    std::string name = root.has_filename() ? replace_invalid_utf8(root.filename().string()) : path;
    roots.emplace_back(std::move(name), std::move(path));
  }
  std::sort(roots.begin(), roots.end());
  Json entries = Json::array();
  for (auto& [name, path] : roots) {
    Json entry = Json::object();
    entry["name"] = std::move(name);
    entry["is_dir"] = true;
    entry["size"] = 0;
    entry["path"] = std::move(path);
    entries.push_back(std::move(entry));
  }
  Json payload = Json::object();
  payload["path"] = "";
  payload["parent"] = "";
  payload["entries"] = std::move(entries);
  return Message{MessageType::LIST_DIR_RESPONSE, std::move(payload)}.to_bytes();
}

// The reply to a listing request, as a whole frame: LIST_DIR_RESPONSE, or ERROR when
// `requested` lies outside `scope`, is no folder, or its listing would not fit in one frame
// (no reader would take it). Runs on a worker: a folder of a hundred thousand entries
// takes seconds. The text is written entry by entry, so a huge folder never exists as a
// JSON tree in memory.
std::string listing_frame(const std::string& requested, const ShareScope& scope) {
  if (scope.empty()) return error_frame(ACCESS_DENIED);
  std::string folder = requested;
  if (folder.empty()) {
    // Home, as the protocol means it, while it is shared; otherwise the one shared folder
    // there is, or all of them side by side.
    const std::string home = home_dir().string();
    if (scope.resolve(home))
      folder = home;
    else if (scope.roots().size() == 1)
      folder = scope.roots().front().string();
    else
      return shared_roots_frame(scope);
  }
  const std::optional<fs::path> canonical = scope.resolve(folder);
  if (!canonical) return error_frame(ACCESS_DENIED);
  std::error_code ec;
  if (!fs::is_directory(fs::status(*canonical, ec))) return error_frame("Directory not found");
  // Names that are not UTF-8 cannot travel in a JSON header: they are shown with U+FFFD in
  // place of the bad bytes (and cannot be opened under that name), rather than hidden.
  std::string normal = replace_invalid_utf8(normal_form(folder));
  // A shared folder is as far up as a browsing device goes: it is its own parent there,
  // as a root folder is.
  const std::string parent = scope.is_root(*canonical) ? normal : parent_of(normal);

  struct Entry {
    std::string name;
    bool is_dir;
    std::int64_t size;
  };
  std::vector<Entry> entries;
  // What is read is the folder the path leads to now, the one that was checked.
  for (const auto& item : fs::directory_iterator(*canonical)) {
    if (!scope.shows(*canonical, item.path().filename().string())) continue;
    std::string name = replace_invalid_utf8(item.path().filename().string());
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

  // Byte for byte what writing the whole message at once gives.
  std::string header = R"({"version": 1, "type": )" +
                       std::to_string(static_cast<int>(MessageType::LIST_DIR_RESPONSE)) +
                       R"(, "payload": {"path": )" + dump_wire(Json(normal)) + R"(, "parent": )" +
                       dump_wire(Json(parent)) + R"(, "entries": [)";
  bool first = true;
  for (const auto& e : entries) {
    Json object = Json::object();
    object["name"] = e.name;
    object["is_dir"] = e.is_dir;
    object["size"] = e.size;
    object["path"] = join(normal, e.name);
    if (!first) header += ", ";
    first = false;
    header += dump_wire(object);
    if (header.size() > MAX_HEADER_SIZE)
      return error_frame("Folder too large to list (" + std::to_string(entries.size()) +
                         " entries)");
  }
  header += "]}}";
  if (header.size() > MAX_HEADER_SIZE)
    return error_frame("Folder too large to list (" + std::to_string(entries.size()) + " entries)");
  return frame_around(header);
}

// Listing replies held at once, across all peers: a reader that never reads keeps its reply
// (up to a frame's worth) for as long as the stall limit allows. Far more than the one
// folder at a time a person browses.
constexpr int MAX_LISTINGS_IN_FLIGHT = 4;

// Throws the system's error unless `path` can be opened for reading now.
void check_readable(const std::string& path) {
  FilePtr probe(std::fopen(path.c_str(), "rb"));
  if (!probe) throw std::system_error(errno, std::generic_category());
}

// Offers from one address that may wait for this side's user at once: more than a person
// sends at a time, few enough that nobody floods the screen with questions. More are
// refused with TOO_MANY_QUESTIONS without asking.
constexpr int MAX_QUESTIONS_PER_PEER = 4;
constexpr const char* TOO_MANY_QUESTIONS = "Too many offers waiting for an answer";

// How long a served download whose downloader stopped reading waits for its word (CANCEL).
constexpr auto REASON_LIMIT = std::chrono::seconds(1);

// Longest name a file system commonly takes for one component, in bytes.
constexpr std::size_t MAX_NAME_BYTES = 255;

// Connections in all: what the open-file limit leaves after a reserve, shared so that every
// connection may hold its own descriptor and a receiving batch's BATCH_DESCRIPTORS more,
// whatever the depth of the batch's folders.
int max_connections_total() {
  int limit = 1024;
#ifndef _WIN32
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    limit = static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20));
  else if (rl.rlim_cur == RLIM_INFINITY)
    limit = 1 << 20;
#endif
  return std::max(16, (limit - 64) / (1 + BATCH_DESCRIPTORS));
}

// From this share of the cap on, the server counts as crowded: greetings get the short
// deadline. Below it every peer sees the ordinary 30 s.
constexpr int CROWDED_SHARE_PERCENT = 75;

using Served = TransferShared::Served;

int open_connections(const TransferShared& shared) {
  return shared.connections_total - shared.ending;
}

bool crowded(const TransferShared& shared) {
  return open_connections(shared) * 100 >= shared.connection_cap * CROWDED_SHARE_PERCENT;
}

// Ends a served connection from outside: its coroutine wakes with an error and prints `line`.
void end_served(TransferShared& shared, Served& entry, std::string line) {
  entry.ended = std::move(line);
  ++shared.ending;
  std::error_code ec;
  entry.socket->shutdown(tcp::socket::shutdown_both, ec);
  entry.socket->cancel(ec);
}

bool waiting(const Served& entry) {
  return !entry.ended && entry.state != Served::State::busy;
}

// Ends the connection that has waited longest for a greeting or its next request; none
// that carries a transfer, a question or a reply. False when every connection is busy.
bool end_oldest_waiting(TransferShared& shared) {
  Served* oldest = nullptr;
  for (auto& entry : shared.served)
    if (waiting(entry) && (!oldest || entry.since < oldest->since)) oldest = &entry;
  if (!oldest) return false;
  end_served(shared, *oldest,
             "Closed idle connection from " + oldest->label + ": too many connections open");
  return true;
}

// Accept errors that concern one connection or a passing shortage; anything else means the
// listener itself is broken.
bool passing_accept_error(const std::error_code& ec) {
  if (ec.category() != asio::error::get_system_category()) return true;
  switch (ec.value()) {
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EFAULT:
    case EOPNOTSUPP:
      return false;
    default:
      return true;
  }
}

bool out_of_descriptors(const std::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE;
}

// Between attempts to listen again after the listener failed.
constexpr auto RELISTEN_FIRST_PAUSE = std::chrono::milliseconds(200);
constexpr auto RELISTEN_LONGEST_PAUSE = std::chrono::seconds(30);

void open_listener(tcp::acceptor& acceptor, int port) {
  tcp::endpoint endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
}

}  // namespace

long raise_open_file_limit() {
#ifndef _WIN32
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur != rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return rl.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(rl.rlim_cur);
#else
  return 0;
#endif
}

asio::awaitable<void> TransferService::start_server() {
  auto shared = impl_->shared;
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  open_listener(acceptor, config.config().port);
  shared->running = true;
  // Leftovers of a receive that a killed process left, walked on a worker. No receive of
  // ours runs yet: connections wait in the listener until the walk is done.
  auto cleanup = run_blocking([downloads = fs::path(config.config().downloads_dir)] {
    try {
      remove_stale_partials(downloads);
    } catch (const std::exception&) {
      // A folder that cannot be walked keeps its leftovers; receiving still works.
    }
  });
  co_await std::move(cleanup);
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

namespace {

// While the server is crowded, ends the greetings that took longer than `limit`: a flood of
// connections that never greet must not keep out the devices that do.
asio::awaitable<void> end_slow_greetings(std::shared_ptr<TransferShared> shared,
                                         std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (shared->running && crowded(*shared)) {
    const auto now = std::chrono::steady_clock::now();
    for (auto& entry : shared->served)
      if (waiting(entry) && entry.state == Served::State::greeting && now - entry.since >= limit)
        end_served(*shared, entry, "Connection timeout from " + entry.label);
    timer.expires_after(std::max(limit / 5, std::chrono::milliseconds(10)));
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  shared->sweeping = false;
}

// When `ip` may start a TLS handshake: at once for a burst of limits.tls_handshake_burst,
// then one every 1/tls_handshakes_per_second. Nothing when that is further off than a
// greeting may take; a moment given is taken, whether or not the handshake happens.
std::optional<std::chrono::steady_clock::time_point> take_handshake_turn(
    TransferShared& shared, const std::string& ip, const TransferService::Limits& limits) {
  using clock = std::chrono::steady_clock;
  const auto now = clock::now();
  auto& turns = shared.handshake_turns;
  if (turns.size() >= shared.handshake_sweep_at) {
    std::erase_if(turns, [&](const auto& turn) { return turn.second <= now; });
    shared.handshake_sweep_at = std::max<std::size_t>(64, 2 * turns.size());
  }
  const clock::duration interval =
      std::chrono::duration_cast<clock::duration>(std::chrono::seconds(1)) /
      std::max(1, limits.tls_handshakes_per_second);
  const clock::duration allowance = interval * (std::max(1, limits.tls_handshake_burst) - 1);
  auto found = turns.find(ip);
  const auto next = found == turns.end() ? now : std::max(found->second, now);
  const auto start = std::max(now, next - allowance);
  if (start - now >= limits.server_hello) return std::nullopt;
  turns[ip] = next + interval;
  return start;
}

// The server's side of the TLS handshake, once `ip` has its turn: a burst of greetings
// from one address must not take the loop's time from everyone else.
asio::awaitable<void> handshake_in_turn(TransferShared& shared, Link& socket, std::string ip,
                                        std::shared_ptr<asio::ssl::context> context,
                                        TransferService::Limits limits) {
  const auto turn = take_handshake_turn(shared, ip, limits);
  if (!turn) throw ProtocolError("Too many encrypted connections from " + ip + " at once");
  if (*turn > std::chrono::steady_clock::now()) {
    asio::steady_timer wait(co_await asio::this_coro::executor, *turn);
    co_await wait.async_wait(asio::use_awaitable);
  }
  co_await socket.start_tls(std::move(context), false);
}

}  // namespace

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
  const int port = shared->port;
  auto pause = std::chrono::milliseconds(RELISTEN_FIRST_PAUSE);
  while (shared->running) {
    const auto began = std::chrono::steady_clock::now();
    std::string reason;
    try {
      co_await _accept_connections(acceptor);
      break;  // the server stopped
    } catch (...) {
      reason = describe_current_error();
    }
    if (!shared->running) break;
    std::error_code ec;
    acceptor.close(ec);
    // A listener that served a while and then failed gets its next try soon; one that
    // keeps failing is tried less and less often.
    if (std::chrono::steady_clock::now() - began > RELISTEN_LONGEST_PAUSE)
      pause = RELISTEN_FIRST_PAUSE;
    if (on_listener_failed) on_listener_failed(reason);
    asio::steady_timer timer(executor);
    while (shared->running) {
      timer.expires_after(pause);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      pause = std::min<std::chrono::milliseconds>(pause * 2, RELISTEN_LONGEST_PAUSE);
      if (!shared->running) break;
      try {
        acceptor = tcp::acceptor(executor);
        open_listener(acceptor, port);
        break;
      } catch (const std::exception&) {
        acceptor.close(ec);
      }
    }
    if (!shared->running || !acceptor.is_open()) break;
    console_line("Transfer server listening on " + address_pair(acceptor.local_endpoint(ec)));
    if (on_listening) on_listening(port);
  }
}

asio::awaitable<void> TransferService::_accept_connections(tcp::acceptor& acceptor) {
  auto shared = impl_->shared;
  auto executor = acceptor.get_executor();
  shared->connection_cap =
      limits.max_connections > 0 ? limits.max_connections : max_connections_total();
  for (;;) {
    std::error_code ec;
    tcp::socket socket =
        co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (!acceptor.is_open() || !shared->running) co_return;
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (!passing_accept_error(ec)) throw std::system_error(ec, "Accepting connections");
      // Out of descriptors: the connection that waited longest for a request makes room.
      // Either way, give the open connections a moment.
      if (out_of_descriptors(ec)) end_oldest_waiting(*shared);
      asio::steady_timer pause(executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    std::error_code remote_ec;
    const std::string ip = socket.remote_endpoint(remote_ec).address().to_string();
    int& from_peer = shared->connections_per_ip[ip];
    // At the cap, the connection that waited longest for a request makes room: a full house
    // of connections that only wait must not keep out one that has something to do.
    const bool room =
        from_peer < limits.max_connections_per_address &&
        (open_connections(*shared) < shared->connection_cap || end_oldest_waiting(*shared));
    if (!room) {
      socket.close(remote_ec);
      if (shared->refusing.insert(ip).second)
        console_line("Refusing connections from " + ip + ": too many at once");
      if (from_peer == 0) shared->connections_per_ip.erase(ip);
      continue;
    }
    ++from_peer;
    ++shared->connections_total;
    asio::co_spawn(executor, _handle_client(std::move(socket)), asio::detached);
    if (crowded(*shared) && !shared->sweeping) {
      shared->sweeping = true;
      asio::co_spawn(executor, end_slow_greetings(shared, limits.crowded_hello), asio::detached);
    }
  }
}

asio::awaitable<void> TransferService::_handle_client(tcp::socket accepted) {
  auto shared = impl_->shared;
  std::error_code ec;
  auto remote = accepted.remote_endpoint(ec);
  Link socket(std::move(accepted));
  Peer peer;
  peer.label = address_pair(remote);
  peer.ip = remote.address().to_string();
  // Counted by the accept loop; given back however this connection ends.
  shared->served.push_back({&socket.socket(), peer.label});
  struct Release {
    TransferShared& shared;
    std::string ip;
    std::list<Served>::iterator entry;
    ~Release() {
      --shared.connections_total;
      if (entry->ended) --shared.ending;
      shared.served.erase(entry);
      auto it = shared.connections_per_ip.find(ip);
      if (it != shared.connections_per_ip.end() && --it->second <= 0) {
        shared.connections_per_ip.erase(it);
        shared.refusing.erase(ip);
      }
    }
  } release{*shared, peer.ip, std::prev(shared->served.end())};
  Served& state = *release.entry;
  console_line("Connection from " + peer.label);
  set_no_delay(socket.socket());
  std::optional<std::string> line;
  try {
    auto first = co_await with_timeout(read_greeting(socket), limits.server_hello);
    if (first && first->type == MessageType::HELLO) {
      peer.name = greeting_name(first->payload).value_or("Unknown");
      const auto claimed_id = text_member(first->payload, "device_id");
      // Only a device id names an identity; anything else is a sender without one.
      if (claimed_id && is_device_id(*claimed_id)) peer.id = *claimed_id;
      AppConfig settings = config.config();
      Json ack = Json::object();
      ack["device_id"] = settings.device_id;
      ack["device_name"] = settings.device_name;
      Json said;  // the answer as sent in the clear, said again inside TLS
      // A greeting that names no features gets the base protocol's answer, byte for byte.
      if (extensions && first->payload.is_object()) {
        if (auto named = first->payload.find("features"); named != first->payload.end()) {
          // In the client's order: its list filtered to what we speak.
          Json shared = Json::array();
          if (named->is_array()) {
            const Json ours = features.to_json();
            for (const auto& name : *named)
              if (std::find(ours.begin(), ours.end(), name) != ours.end() &&
                  std::find(shared.begin(), shared.end(), name) == shared.end())
                shared.push_back(name);
          }
          peer.agreed = Features::from_json(shared);
          ack["features"] = std::move(shared);
        }
      }
      if (peer.agreed.tls) said = ack;
      co_await write_message(socket, make_message(MessageType::HELLO_ACK, std::move(ack)),
                             limits.stream_stall);
      if (peer.agreed.tls) {
        co_await with_timeout(handshake_in_turn(*shared, socket, peer.ip, tls_context_, limits),
                              limits.server_hello);
        co_await exchange_sealed_greetings(socket, said, first->payload, peer.name,
                                           limits.server_hello);
      }
      // A device pinned under another identity is refused what it asks for. Its status
      // checks and feature probes only greet and leave: they are no news for our user.
      bool refused = false;
      try {
        peer.security = _check_served(socket, peer.id, peer.name);
      } catch (const IdentityChangedError&) {
        refused = true;
      }
      while (shared->running) {
        state.state = Served::State::idle;
        state.since = std::chrono::steady_clock::now();
        auto message = co_await with_timeout(read_message(socket, peer.agreed), limits.server_idle);
        if (!message) break;
        state.state = Served::State::busy;
        if (refused) {
          console_line("Refused " + peer.label + ": " + peer.name + "'s identity has changed");
          Device claimed;
          claimed.id = peer.id;
          claimed.name = peer.name;
          claimed.host = peer.ip;
          if (on_identity_refused) on_identity_refused(claimed);
          // Its user learns why from the answer; what it sends meanwhile is read, so that
          // the answer is not lost to a reset.
          co_await write_message(
              socket, make_message(MessageType::ERROR, one_member("error", IDENTITY_REFUSED)),
              limits.stream_stall);
          co_await drain(socket.socket(), CANCEL_DRAIN_LIMIT);
          break;
        }
        co_await _dispatch(socket, peer, *message);
      }
    }
  } catch (const TimeoutError&) {
    line = "Connection timeout from " + peer.label;
  } catch (const EndConnection&) {
    // The handler said and did everything there was.
  } catch (...) {
    line = "Error handling client " + peer.label + ": " + describe_current_error();
  }
  // Ended from outside: whatever error that caused, the reason is the one given there.
  if (state.ended) line = state.ended;
  if (line) console_line(*line);
  socket.socket().shutdown(tcp::socket::shutdown_both, ec);
  socket.socket().close(ec);
}

asio::awaitable<void> TransferService::_dispatch(Link& socket, const Peer& peer, Message& message) {
  switch (message.type) {
    case MessageType::PING:
      co_await write_message(socket, make_message(MessageType::PONG), limits.stream_stall);
      break;
    case MessageType::FILE_OFFER:
      co_await _receive_offer(socket, peer, message.payload);
      break;
    case MessageType::BATCH_OFFER:
      co_await _receive_batch(socket, peer, message.payload);
      break;
    case MessageType::PAIR_COMMIT:
      co_await _serve_pairing(socket, peer, message.payload);
      break;
    case MessageType::LIST_DIR_REQUEST:
    case MessageType::FILE_DOWNLOAD_REQUEST: {
      // With nothing shared there is nothing to ask the user about. (No co_await inside a
      // condition with temporaries: GCC 12 fails to compile it.)
      const bool anything_shared = !config.sharing().folders.empty();
      bool allowed = false;
      if (anything_shared) allowed = co_await _browse_allowed(socket, peer);
      if (!allowed) {
        co_await write_message(socket,
                               make_message(MessageType::ERROR, one_member("error", ACCESS_DENIED)),
                               limits.stream_stall);
      } else if (message.type == MessageType::FILE_DOWNLOAD_REQUEST) {
        co_await _serve_download(socket, peer, message.payload);
      } else if (impl_->shared->listings_in_flight >= MAX_LISTINGS_IN_FLIGHT) {
        co_await write_message(
            socket,
            make_message(
                MessageType::ERROR,
                one_member("error", "Too many folder listings at once; try again shortly")),
            limits.stream_stall);
      } else {
        auto shared = impl_->shared;
        ++shared->listings_in_flight;
        struct Done {
          TransferShared& shared;
          ~Done() { --shared.listings_in_flight; }
        } done{*shared};
        std::string reply;
        try {
          const Json* path = message.payload.is_object() && message.payload.contains("path")
                                 ? &message.payload["path"]
                                 : nullptr;
          if (path && !path->is_string()) throw ProtocolError("path must be text");
          std::string requested = path ? path->get<std::string>() : "";
          // The task in its own statement: GCC 12 destroys a lambda made inside a co_await
          // expression twice.
          auto task =
              run_blocking([requested, sharing = config.sharing(), own_folder = config.folder()] {
                return listing_frame(requested, ShareScope(sharing, own_folder));
              });
          reply = co_await std::move(task);
        } catch (const std::exception& error) {
          reply = error_frame(describe_error(error));
        }
        co_await write_frame(socket, reply, limits.stream_stall);
      }
      break;
    }
    default:
      break;  // nothing a server answers; the connection goes on
  }
}

namespace {

// The answer to a question, or the peer leaving while it is asked: whichever comes first.
asio::awaitable<void> wait_into(std::shared_ptr<AsyncValue<bool>> value, bool& out) {
  out = co_await value->wait();
}

}  // namespace

asio::awaitable<bool> TransferService::_browse_allowed(Link& socket, const Peer& peer) {
  if (peer.security.confirmed) {
    if (auto known = trust_->find(peer.id); known && known->allow_browse) co_return true;
  }
  if (!on_browse_request) co_return false;
  auto shared = impl_->shared;
  auto key = std::pair{peer.ip, peer.id};
  {
    auto& entry = shared->consent[key];
    if (entry.granted) co_return *entry.granted;
  }
  auto pending = shared->consent[key].pending.lock();
  if (!pending) {
    pending = AsyncValue<bool>::create(co_await asio::this_coro::executor);
    Answer question = asked_on_loop(pending, 0);
    auto& entry = shared->consent[key];
    entry.pending = pending;
    entry.question = question.handle();
    entry.waiting = 0;
    on_browse_request(sender_of(peer), std::move(question));
  }
  ++shared->consent[key].waiting;
  bool granted = false;
  auto answer = wait_into(pending, granted);
  auto watch = until_peer_left(socket.socket());
  const bool answered = co_await ends_before(std::move(answer), std::move(watch));
  auto& entry = shared->consent[key];
  --entry.waiting;
  if (!answered) {
    // This connection left. When nobody else waits for the answer, the question goes too,
    // and the next request asks again.
    if (entry.waiting <= 0 && !entry.granted) {
      Answer::withdraw(entry.question);
      shared->consent.erase(key);
    }
    throw EndConnection();
  }
  entry.granted = granted;
  co_return granted;
}

Sender TransferService::sender_of(const Peer& peer) {
  Sender sender;
  // Only what the connection showed: an id that is no device id is none, and how far the
  // sender is trusted is this connection's, never what the store says of a claimed id.
  sender.id = peer.id;
  sender.name = peer.name;
  sender.host = peer.ip;
  sender.port = 0;
  sender.security = peer.security;
  return sender;
}

asio::awaitable<bool> TransferService::_ask_user(Link& socket, TrackedTransfer& tracker,
                                                 const std::function<void(Answer)>& ask,
                                                 bool* peer_left) {
  auto answer = AsyncValue<bool>::create(co_await asio::this_coro::executor);
  Answer question = asked_on_loop(answer, tracker.id());
  const Answer::Handle asked = question.handle();
  ask(std::move(question));
  // Cancelling while the user is asked is saying no, and the question goes.
  tracker.stop_with([answer, asked] {
    answer->set(false);
    Answer::withdraw(asked);
  });
  // Only this connection waits; the loop serves everyone else meanwhile. The sender may
  // give up meanwhile (its own limit, its user, its end): then the question goes too.
  bool accepted = false;
  auto decision = wait_into(answer, accepted);
  auto watch = until_peer_left(socket.socket());
  auto race = ends_before(std::move(decision), std::move(watch));
  bool answered = false;
  try {
    answered = co_await with_timeout(std::move(race), limits.question);
  } catch (const TimeoutError&) {
    // Nobody answered: as if the box were closed. The desktop takes the box away.
    Answer::withdraw(asked);
    co_return false;
  }
  if (!answered) {
    Answer::withdraw(asked);
    if (peer_left) {
      *peer_left = true;
      co_return false;
    }
    tracker.finish(Outcome::because(Reason::stopped_waiting));
    throw EndConnection();
  }
  co_return accepted;
}

asio::awaitable<bool> TransferService::_answer_offer(Link& socket, TrackedTransfer& tracker,
                                                     bool auto_accept,
                                                     const std::function<void(Answer)>& ask) {
  bool accepted = auto_accept;
  std::string refusal = "User declined";
  if (!auto_accept && ask) {
    auto shared = impl_->shared;
    const std::string ip = tracker.record().peer_address;
    if (shared->questions_per_ip[ip] >= MAX_QUESTIONS_PER_PEER) {
      refusal = TOO_MANY_QUESTIONS;
      console_line("Refused an offer from " + ip + ": " + refusal);
    } else {
      ++shared->questions_per_ip[ip];
      struct Asked {
        TransferShared& shared;
        std::string ip;
        ~Asked() {
          auto it = shared.questions_per_ip.find(ip);
          if (it != shared.questions_per_ip.end() && --it->second <= 0)
            shared.questions_per_ip.erase(it);
        }
      } asked{*shared, ip};
      accepted = co_await _ask_user(socket, tracker, ask);
    }
  }
  if (!accepted) {
    tracker.finish(refusal == TOO_MANY_QUESTIONS
                       ? Outcome::because(Reason::declined, "too many questions from " +
                                                                tracker.record().peer_address)
                       : Outcome::because(Reason::declined));
    co_await write_message(socket,
                           make_message(MessageType::FILE_REJECT, one_member("reason", refusal)),
                           limits.stream_stall);
    co_return false;
  }
  // A sender that reads CANCEL hears a cancel from it: our end of stream follows that.
  if (tracker.peer_says_cancel())
    tracker.stop_reading(socket.socket());
  else
    tracker.stop_with(socket.socket());
  tracker.set_state(TransferState::transferring);
  co_await write_message(socket, make_message(MessageType::FILE_ACCEPT), limits.stream_stall);
  co_return true;
}

asio::awaitable<void> TransferService::_receive_offer(Link& socket, const Peer& peer,
                                                      const Json& payload) {
  if (!payload.is_object() || !payload.contains("file")) {
    throw ProtocolError("FILE_OFFER without 'file'");
  }
  // An offer we cannot take is refused with its reason, so the sender can tell its user.
  FileInfo info;
  std::optional<std::string> refusal;
  try {
    info = file_info_from_dict(payload["file"]);
    info.name = final_component(info.name);
    if (info.name.size() > MAX_NAME_BYTES)
      throw ProtocolError("File name too long (" + std::to_string(info.name.size()) + " bytes)");
  } catch (const ProtocolError& error) {
    refusal = error.what();
  }
  if (refusal) {
    console_line("Error handling client " + peer.label + ": " + *refusal);
    co_await write_message(socket,
                           make_message(MessageType::FILE_REJECT, one_member("reason", *refusal)),
                           limits.stream_stall);
    // A peer that describes files so has nothing more to say here: it ends as any other
    // broken request does, only with its reason told first.
    throw EndConnection();
  }

  TransferRecord record =
      new_record(new_transfer_id(), TransferDirection::receive, peer.name, peer.ip, info.name);
  record.size = info.size;
  record.encrypted = peer.security.encrypted;
  const bool auto_accept = config.config().auto_accept || _accepts_automatically(peer);
  record.state = auto_accept ? TransferState::transferring : TransferState::asking;
  TrackedTransfer tracker(_table(), std::move(record));
  tracker.peer_says_cancel(peer.agreed.cancel);

  std::function<void(Answer)> ask;
  if (on_transfer_request) {
    ask = [this, sender = sender_of(peer), &info](Answer question) {
      on_transfer_request(sender, info, std::move(question));
    };
  }
  if (!co_await _answer_offer(socket, tracker, auto_accept, ask)) co_return;

  ChunkProgress progress = [this, &info, &peer, &tracker](std::int64_t done, std::int64_t total) {
    if (peer.agreed.cancel) tracker.check_stop();
    tracker.progress(done, total);
    if (on_transfer_progress) on_transfer_progress({info.name, done, total, peer.name, false});
  };
  fs::path folder = config.config().downloads_dir;
  std::pair<PartialFile, std::string> received;
  fs::path path;
  std::exception_ptr failure;
  Outcome outcome;
  try {
    received = co_await receive_partial(socket, folder, info.name, info.size, progress,
                                        limits.stream_stall, peer.agreed.cancel);
    tracker.set_state(TransferState::verifying);
    auto& [partial, digest] = received;
    // A sender with late-digest hashed while it streamed: its digest follows the data.
    std::optional<std::string> expected = info.checksum;
    bool sender_left = false;
    if (peer.agreed.late_digest && !expected) {
      auto told = co_await with_timeout(read_message(socket, peer.agreed), limits.stream_stall);
      if (told) {
        expected = digest_from_message(*told);
      } else {
        sender_left = true;
      }
    }
    if (expected && !expected->empty() && *expected != digest) {
      partial = PartialFile();  // the data goes; nothing ever held the real name
      outcome = Outcome::because(Reason::checksum_mismatch);
    } else if (tracker.cancel_requested()) {
      // Stopped here at the last step: the data goes, and the sender reads our end of stream.
      partial = PartialFile();
      outcome = Outcome::because(Reason::cancelled_by_you);
    } else if (sender_left || peer_has_left(socket.socket())) {
      // The sender cancelled after its last block (or, where a cancel is said, went away):
      // the data goes either way.
      partial = PartialFile();
      outcome = tracker.peer_stopped();
    } else {
      path = partial.publish(info.name);
      tracker.record().local_path = path.string();
    }
  } catch (...) {
    failure = std::current_exception();
    outcome = tracker.outcome_of_error(Step::streaming, limits.stream_stall, false);
  }
  tracker.finish(outcome);
  if (failure) {
    if (tracker.cancel_requested()) {
      // Our end of stream is out already (after CANCEL, where that is said); wait for the
      // sender to read it and close.
      co_await end_with_cancel(socket, peer.agreed.cancel);
      throw EndConnection();
    }
    try {
      std::rethrow_exception(failure);
    } catch (const FileError& error) {
      // Our disk, not the sender: say so before the connection ends.
      refusal = "Cannot save " + info.name + ": " + error.code().message();
    } catch (...) {
    }
    if (!refusal) std::rethrow_exception(failure);
    co_await write_message(socket,
                           make_message(MessageType::FILE_ERROR, one_member("error", *refusal)),
                           limits.stream_stall);
    // Let the sender finish its stream and read the reason, instead of meeting a reset.
    co_await drain(socket.socket(), RECEIVE_DRAIN_LIMIT);
    std::rethrow_exception(failure);
  }
  if (outcome.reason == Reason::cancelled_by_peer || outcome.reason == Reason::connection_lost)
    throw EndConnection();
  if (outcome.reason == Reason::cancelled_by_you) {
    co_await end_with_cancel(socket, peer.agreed.cancel);
    throw EndConnection();
  }
  if (!outcome) {
    co_await write_message(
        socket, make_message(MessageType::FILE_ERROR, one_member("error", "Checksum mismatch")),
        limits.stream_stall);
    co_return;
  }
  co_await write_message(
      socket, make_message(MessageType::FILE_COMPLETE, one_member("path", path.string())),
      limits.stream_stall);
  if (on_transfer_complete) on_transfer_complete(path.string(), true);
}

namespace {

// What ends a served stream early: anything a downloader that says CANCEL sends, or the
// end of stream of one that does not. Chosen in a plain function: assigning one awaitable
// over another leaks the first one's frame, and GCC 12 mishandles coroutine temporaries in
// a conditional expression.
asio::awaitable<void> watch_downloader(tcp::socket& socket, bool says_cancel) {
  if (says_cancel) return until_readable(socket);
  return until_peer_left(socket);
}

}  // namespace

asio::awaitable<void> TransferService::_serve_download(Link& socket, const Peer& peer,
                                                       const Json& payload) {
  std::string path;
  if (auto requested = payload.is_object() ? payload.find("path") : payload.end();
      payload.is_object() && requested != payload.end() && requested->is_string()) {
    path = requested->get<std::string>();
  }
  std::optional<fs::path> source;
  if (!path.empty()) {
    // In its own statement: GCC 12 destroys a lambda made inside a co_await expression twice.
    auto check = run_blocking([path, sharing = config.sharing(), own_folder = config.folder()] {
      return ShareScope(sharing, own_folder).resolve(path);
    });
    source = co_await std::move(check);
    if (!source) {
      co_await write_message(socket,
                             make_message(MessageType::ERROR, one_member("error", ACCESS_DENIED)),
                             limits.stream_stall);
      co_return;
    }
  }
  std::error_code ec;
  if (!source || !fs::is_regular_file(fs::status(*source, ec))) {
    co_await write_message(socket,
                           make_message(MessageType::ERROR, one_member("error", "File not found")),
                           limits.stream_stall);
    co_return;
  }
  FileInfo info;
  info.path = normal_form(path);
  info.name = fs::path(info.path).filename().string();
  info.is_dir = false;

  TransferRecord record =
      new_record(new_transfer_id(), TransferDirection::upload, peer.name, peer.ip, info.name);
  record.local_path = info.path;
  record.encrypted = peer.security.encrypted;
  record.state = TransferState::waiting;
  TrackedTransfer tracker(_table(), std::move(record));
  tracker.stop_with(socket.socket());

  std::optional<std::string> unreadable;
  const bool late_digest = peer.agreed.late_digest;
  try {
    // Read through the path that was checked, not the one asked for.
    info.size = static_cast<std::int64_t>(fs::file_size(*source));
    tracker.record().size = info.size;
    // With late-digest nothing reads the file before the data goes: a file that cannot be
    // opened must still be refused with its reason, not by a stream that breaks off.
    check_readable(*source);
    // With late-digest the digest follows the data, hashed as it streams.
    if (!late_digest) info.checksum = co_await whole_file_checksum(*source);
  } catch (const std::system_error& error) {
    unreadable = "Cannot read " + info.name + ": " + error.code().message();
    tracker.finish(Outcome::because(Reason::cannot_read, error.code().message()));
  }
  if (unreadable) {
    co_await write_message(socket,
                           make_message(MessageType::ERROR, one_member("error", *unreadable)),
                           limits.stream_stall);
    co_return;
  }
  co_await write_message(
      socket, make_message(MessageType::FILE_DOWNLOAD_START, one_member("file", to_dict(info))),
      limits.stream_stall);

  tracker.set_state(TransferState::transferring);
  ChunkProgress progress = [this, &info, &peer, &tracker](std::int64_t done, std::int64_t total) {
    if (peer.agreed.cancel) tracker.check_stop();
    tracker.progress(done, total);
    if (on_transfer_progress) on_transfer_progress({info.name, done, total, peer.name, true});
  };
  // Exactly the size announced; a file that shrank meanwhile ends the connection, so the
  // downloader fails at once. Without late-digest nobody reads the digest of what was
  // streamed: no hash pass. The downloader closing mid-way is its user cancelling: the
  // stream stops at once. The stream starts only when awaited: everything it refers to
  // must outlive this line.
  std::string digest;
  auto stream = storing_result(
      send_file(socket, *source, info.size, progress, late_digest, limits.stream_stall), digest);
  // A downloader that says CANCEL says it before it closes: anything it sends ends the
  // stream, and is read after.
  const bool says_cancel = peer.agreed.cancel;
  tracker.peer_says_cancel(says_cancel);
  if (says_cancel) tracker.stop_at_block(socket.socket());
  auto watch = watch_downloader(socket.socket(), says_cancel);
  bool streamed = false;
  bool at_block = false;  // stopped by our cancel between two blocks
  std::exception_ptr failure;
  Outcome outcome;
  try {
    streamed = co_await ends_before(std::move(stream), std::move(watch));
    if (!streamed) outcome = Outcome::because(Reason::cancelled_by_peer);
  } catch (const CancelledHere&) {
    at_block = true;
    outcome = Outcome::because(Reason::cancelled_by_you);
  } catch (...) {
    failure = std::current_exception();
    outcome = tracker.outcome_of_error(Step::streaming, limits.stream_stall, true);
  }
  if (!streamed && !failure && !at_block && says_cancel && !tracker.cancel_requested()) {
    std::optional<Message> told;
    try {
      told = co_await with_timeout(read_message(socket, peer.agreed), REASON_LIMIT);
    } catch (...) {
    }
    outcome = told && told->type == MessageType::CANCEL
                  ? Outcome::because(Reason::cancelled_by_peer)
                  : tracker.peer_stopped();
  }
  tracker.finish(outcome);
  if (tracker.cancel_requested()) {
    co_await end_with_cancel(socket, at_block);
    throw EndConnection();
  }
  if (failure) std::rethrow_exception(failure);
  if (!streamed) throw EndConnection();
  if (late_digest) {
    co_await write_message(socket,
                           make_message(MessageType::FILE_DIGEST, one_member("checksum", digest)),
                           limits.stream_stall);
  }
}

}  // namespace lumvex
