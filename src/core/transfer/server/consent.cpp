// Asking this side's user: browsing, offers, and what counts as an answer.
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
#include "core/storage/checksum.h"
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
                                                     const std::function<void(Answer)>& ask,
                                                     Json accept) {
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
  co_await write_message(socket, make_message(MessageType::FILE_ACCEPT, std::move(accept)),
                         limits.stream_stall);
  co_return true;
}

}  // namespace lumvex
