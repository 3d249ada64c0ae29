#pragma once
// What the served connections of one TransferService share, and the helpers the server's
// files use together. Not a public API: only the server's own files include it.
#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/api/values.h"
#include "core/net/async_util.h"
#include "core/net/link.h"
#include "core/storage/shared_folders.h"
#include "core/support/asio.h"
#include "core/transfer/server/answer_state.h"
#include "core/transfer/resume.h"
#include "core/transfer/transfer.h"
#include "core/transfer/transfer_tracker.h"

namespace lumvex {

using asio::ip::tcp;

// State that coroutine frames may hold on to. Frames can outlive the service object only
// in one situation: the loop is torn down with connections still open, and then only
// their destructors run, which touch nothing but this.
struct TransferShared {
  std::atomic<int> port{0};
  bool running = false;
  tcp::acceptor* acceptor = nullptr;  // owned by the accept loop's frame
  // Raised when the listener moves to another port: an accept loop of an older one ends,
  // and never listens on its port again.
  int listener_generation = 0;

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
  std::unique_ptr<ResumeKeeper> resume;
  // Receives that ended part-way and keep their data, by the id of their record: the
  // resume id and the record as it ended.
  std::map<TransferId, std::pair<std::string, TransferRecord>> kept;
  // Resume ids being received now: the connection, whom it binds to, and what tells that it
  // ended, so that the same sender coming back ends a connection only this side still holds.
  struct ReceivingNow {
    tcp::socket* socket = nullptr;
    KeptReceive binding;
    std::shared_ptr<AsyncValue<bool>> ended;
  };
  std::map<std::string, ReceivingNow> receiving;
  // Keys of sends going now: one send of the same files to one device at a time.
  std::set<std::string> sending;

  // The row of the interrupted receive `resume_id` goes on as the new one: its id, taken out
  // of `kept`; `fresh` when none shows.
  TransferId take_kept_row(const std::string& resume_id, TransferId fresh) {
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      if (it->second.first != resume_id) continue;
      const TransferId id = it->first;
      kept.erase(it);
      return id;
    }
    return fresh;
  }
  // Marks a resume id as being received on `socket` for as long as it lives.
  class Receiving {
   public:
    Receiving(std::map<std::string, ReceivingNow>& map, std::optional<std::string> id,
              tcp::socket& socket, KeptReceive binding)
        : map_(map), id_(std::move(id)) {
      if (!id_) return;
      ended_ = AsyncValue<bool>::create(socket.get_executor());
      map_[*id_] = {&socket, std::move(binding), ended_};
    }
    ~Receiving() {
      if (!id_) return;
      auto it = map_.find(*id_);
      if (it != map_.end() && it->second.ended == ended_) map_.erase(it);
      ended_->set(true);
    }
    Receiving(const Receiving&) = delete;
    Receiving& operator=(const Receiving&) = delete;

   private:
    std::map<std::string, ReceivingNow>& map_;
    std::optional<std::string> id_;
    std::shared_ptr<AsyncValue<bool>> ended_;
  };
};

using Served = TransferShared::Served;

// The one answer to anything outside the shared folders, whether it exists or not: a
// browsing device learns nothing of the rest of this computer.
constexpr const char* ACCESS_DENIED = "Access denied";

// Listing replies held at once, across all peers: a reader that never reads keeps its reply
// (up to a frame's worth) for as long as the stall limit allows. Far more than the one
// folder at a time a person browses.
constexpr int MAX_LISTINGS_IN_FLIGHT = 4;

// Offers from one address that may wait for this side's user at once: more than a person
// sends at a time, few enough that nobody floods the screen with questions. More are
// refused with TOO_MANY_QUESTIONS without asking.
constexpr int MAX_QUESTIONS_PER_PEER = 4;
constexpr const char* TOO_MANY_QUESTIONS = "Too many offers waiting for an answer";

// How long a served download whose downloader stopped reading waits for its word (CANCEL).
constexpr auto REASON_LIMIT = std::chrono::seconds(1);

// Longest name a file system commonly takes for one component, in bytes.
constexpr std::size_t MAX_NAME_BYTES = 255;

// ('127.0.0.1', 52637): how console lines name a peer or the listener.
std::string address_pair(const tcp::endpoint& endpoint);

// Repeated separators and "." components dropped, ".." kept, no trailing separator.
std::string normal_form(const std::string& path);

std::string error_frame(const std::string& text);

// The reply to a listing request, as a whole frame: LIST_DIR_RESPONSE, or ERROR when
// `requested` lies outside `scope`, is no folder, or its listing would not fit in one frame
// (no reader would take it). Runs on a worker: a folder of a hundred thousand entries
// takes seconds. The text is written entry by entry, so a huge folder never exists as a
// JSON tree in memory.
std::string listing_frame(const std::string& requested, const ShareScope& scope);

// Throws the system's error unless `path` can be opened for reading now.
void check_readable(const std::string& path);

// The server's side of the TLS handshake, once `ip` has its turn: a burst of greetings
// from one address must not take the loop's time from everyone else.
asio::awaitable<void> handshake_in_turn(TransferShared& shared, Link& socket, std::string ip,
                                        std::shared_ptr<asio::ssl::context> context,
                                        TransferService::Limits limits);

// A question asked through a hook whose answer this connection awaits on the loop.
Answer asked_on_loop(const std::shared_ptr<AsyncValue<bool>>& value, TransferId transfer);

}  // namespace lumvex
