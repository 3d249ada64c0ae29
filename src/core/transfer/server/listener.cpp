// Listening, the connection limits and who greets when.
#include <algorithm>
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
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/support/asio.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "core/api/console.h"
#include "core/api/threads.h"
#include "core/net/async_util.h"
#include "core/net/link.h"
#include "core/storage/batch_tree.h"
#include "core/storage/checksum.h"
#include "core/support/crypto.h"
#include "core/support/errors.h"
#include "core/transfer/file_stream.h"
#include "core/transfer/sealed_greeting.h"
#include "core/transfer/served_peer.h"
#include "core/transfer/server/answer_state.h"
#include "core/transfer/server/server_state.h"
#include "core/transfer/transfer.h"
#include "core/transfer/transfer_tracker.h"

// GCC 12 pairs a coroutine frame's class-specific operator delete with the global operator
// new that Asio's frame allocator falls back to, and reports a mismatch that is not there
// (both sides are Asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace fs = std::filesystem;

namespace lumvex {

namespace {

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
  error_code ec;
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
bool passing_accept_error(const error_code& ec) {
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

bool out_of_descriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE;
}

// Between attempts to listen again after the listener failed.
constexpr auto RELISTEN_FIRST_PAUSE = std::chrono::milliseconds(200);
constexpr auto RELISTEN_LONGEST_PAUSE = std::chrono::seconds(30);

void open_listener(tcp::acceptor& acceptor, const asio::ip::address_v4& address, int port) {
  tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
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
  open_listener(acceptor, listen_address, config.config().port);
  shared->running = true;
  // Leftovers of a receive that a killed process left, walked on a worker. No receive of
  // ours runs yet: connections wait in the listener until the walk is done.
  // Data kept for a sender to go on with stays, for a day.
  auto cleanup = impl_->resume->run([downloads = fs::path(config.config().downloads_dir)](
                                        ResumeStore& store) {
    std::vector<KeptReceive> kept;
    try {
      store.expire();
      kept = store.all_kept();
      std::set<std::string> keep;
      for (const auto& k : kept)
        if (k.file) keep.insert(fs::path(k.file->partial).lexically_normal().string());
      remove_stale_partials(downloads, keep);
    } catch (const std::exception&) {
      // A folder that cannot be walked keeps its leftovers; receiving still works.
    }
    return kept;
  });
  const std::vector<KeptReceive> kept = co_await std::move(cleanup);
  // Each shows as the interrupted receive it is, for its user to let go of.
  for (const auto& k : kept) {
    if (k.kept_bytes <= 0) continue;
    TransferRecord record =
        new_record(new_transfer_id(), TransferDirection::receive, k.sender_name, "", k.title);
    record.size = k.total_size;
    record.bytes_done = k.kept_bytes;
    record.kept_bytes = k.kept_bytes;
    record.peer_id = k.sender_id;
    record.state = TransferState::failed;
    record.outcome = Outcome::because(Reason::connection_lost, "interrupted");
    impl_->kept[record.id] = {k.resume_id, record};
    if (on_transfer_update) on_transfer_update(record);
  }
  auto local = acceptor.local_endpoint();
  shared->port = local.port();
  console_line("Transfer server listening on " + address_pair(local));
  asio::co_spawn(executor, _accept_loop(std::move(acceptor)), asio::detached);
}

asio::awaitable<void> TransferService::move_listener(int port) {
  auto shared = impl_->shared;
  if (!shared->running) throw std::logic_error("the transfer server is not running");
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  open_listener(acceptor, listen_address, port);
  ++shared->listener_generation;
  if (shared->acceptor) {
    error_code ec;
    shared->acceptor->close(ec);
    shared->acceptor = nullptr;
  }
  auto local = acceptor.local_endpoint();
  shared->port = local.port();
  console_line("Transfer server listening on " + address_pair(local));
  asio::co_spawn(executor, _accept_loop(std::move(acceptor)), asio::detached);
  if (on_listening) on_listening(shared->port);
}

asio::awaitable<void> TransferService::stop_server() {
  auto& shared = *impl_->shared;
  shared.running = false;
  if (shared.acceptor) {
    error_code ec;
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
    error_code ec;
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
  const int generation = shared->listener_generation;
  // Until the server stops, or its listener moved to another port.
  auto live = [&shared, generation] {
    return shared->running && shared->listener_generation == generation;
  };
  auto pause = std::chrono::milliseconds(RELISTEN_FIRST_PAUSE);
  while (live()) {
    const auto began = std::chrono::steady_clock::now();
    std::string reason;
    try {
      co_await _accept_connections(acceptor);
      break;  // the server stopped
    } catch (...) {
      reason = describe_current_error();
    }
    if (!live()) break;
    error_code ec;
    acceptor.close(ec);
    // A listener that served a while and then failed gets its next try soon; one that
    // keeps failing is tried less and less often.
    if (std::chrono::steady_clock::now() - began > RELISTEN_LONGEST_PAUSE)
      pause = RELISTEN_FIRST_PAUSE;
    if (on_listener_failed) on_listener_failed(reason);
    asio::steady_timer timer(executor);
    while (live()) {
      timer.expires_after(pause);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      pause = std::min<std::chrono::milliseconds>(pause * 2, RELISTEN_LONGEST_PAUSE);
      if (!live()) break;
      try {
        acceptor = tcp::acceptor(executor);
        open_listener(acceptor, listen_address, port);
        break;
      } catch (const std::exception&) {
        acceptor.close(ec);
      }
    }
    if (!live() || !acceptor.is_open()) break;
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
    error_code ec;
    tcp::socket socket =
        co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (!acceptor.is_open() || !shared->running) co_return;
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (!passing_accept_error(ec)) throw system_error(ec, "Accepting connections");
      // Out of descriptors: the connection that waited longest for a request makes room.
      // Either way, give the open connections a moment.
      if (out_of_descriptors(ec)) end_oldest_waiting(*shared);
      asio::steady_timer pause(executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    error_code remote_ec;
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

}  // namespace lumvex
