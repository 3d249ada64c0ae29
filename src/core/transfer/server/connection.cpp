// One served connection: its greeting, then each request in turn.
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
#include <string>
#include <utility>
#include <vector>

#include "core/support/asio.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "core/api/console.h"
#include "core/net/async_util.h"
#include "core/net/connect.h"
#include "core/net/link.h"
#include "core/storage/batch_tree.h"
#include "core/storage/checksum.h"
#include "core/storage/shared_folders.h"
#include "core/support/errors.h"
#include "core/transfer/file_stream.h"
#include "core/transfer/sealed_greeting.h"
#include "core/transfer/served_peer.h"
#include "core/transfer/server/answer_state.h"
#include "core/transfer/server/server_state.h"
#include "core/transfer/transfer.h"
#include "core/transfer/transfer_tracker.h"
#include "core/wire/replies.h"

// GCC 12 pairs a coroutine frame's class-specific operator delete with the global operator
// new that Asio's frame allocator falls back to, and reports a mismatch that is not there
// (both sides are Asio's own recycling allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace fs = std::filesystem;

namespace lumvex {

asio::awaitable<void> TransferService::_handle_client(tcp::socket accepted) {
  auto shared = impl_->shared;
  error_code ec;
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

}  // namespace lumvex
