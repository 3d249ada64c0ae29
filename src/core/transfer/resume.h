#pragma once
// Going on with an interrupted transfer between two lumvex devices (internal to the
// transfer service). The sender's offer carries the transfer's resume id; a receiver that
// kept part of it answers with where to go on from. Both sides keep what they need in a
// ResumeStore, written in order by one worker, never on the loop.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/api/transfer_record.h"
#include "core/api/values.h"
#include "core/net/async_util.h"
#include "core/storage/partial_file.h"
#include "core/storage/resume_store.h"
#include "core/support/asio.h"
#include "core/support/json_text.h"
#include "core/transfer/file_stream.h"
#include "core/wire/protocol.h"

namespace lumvex {

// The store and the one worker strand its files are written on, so that a checkpoint
// queued before a discard never brings a record back.
class ResumeKeeper {
 public:
  explicit ResumeKeeper(std::filesystem::path folder);
  ResumeStore& store() { return *store_; }
  // Runs `fn(store)` on the keeper's worker, after everything queued before.
  void post(std::function<void(ResumeStore&)> fn);
  // The same, awaited; `fn` returns a value.
  template <typename F>
  auto run(F fn) -> asio::awaitable<std::invoke_result_t<F, ResumeStore&>> {
    using R = std::invoke_result_t<F, ResumeStore&>;
    struct Box {
      std::optional<R> value;
      std::exception_ptr error;
    };
    auto box = std::make_shared<Box>();
    auto done = AsyncValue<bool>::create(co_await asio::this_coro::executor);
    asio::post(strand_, [store = store_, fn = std::move(fn), box, done]() mutable {
      try {
        box->value.emplace(fn(*store));
      } catch (...) {
        box->error = std::current_exception();
      }
      done->set(true);
    });
    co_await done->wait();
    if (box->error) std::rethrow_exception(box->error);
    co_return std::move(*box->value);
  }

 private:
  std::shared_ptr<ResumeStore> store_;
  asio::strand<asio::thread_pool::executor_type> strand_;
};

// The resume id of an offer where both sides agreed on resuming; nothing without one.
// Throws ProtocolError for one that is not a resume id.
std::optional<std::string> offered_resume_id(const Json& payload, const Features& agreed);

// A new record of what a receive from this peer keeps, bound to it: its certificate when
// it encrypts, else its device id. Made now.
KeptReceive kept_from_peer(const std::string& resume_id, const std::string& id,
                           const std::string& name, const PeerSecurity& security);

// Whether the peer is the device that started the kept transfer: its pinned certificate
// when it encrypted then, its device id otherwise.
bool started_by(const KeptReceive& kept, const PeerSecurity& security, const std::string& id);

// Checks that the first bytes of a kept partial file are still what arrived; the stream to
// go on with them, its digest of `kind` (whatever the earlier attempt used), or nothing.
// Blocking.
std::optional<ResumableReceive> verify_kept(PartialFile& partial, const KeptFile& kept,
                                            DigestKind kind);
struct GoingOn {
  PartialFile partial;
  ResumableReceive resume;
};
// Opens a kept partial file and verifies it; nothing when the file is gone, held, or
// differs (the caller starts again).
std::optional<GoingOn> reopen_kept(const KeptFile& kept, DigestKind kind);

// The offset in a FILE_ACCEPT: 0 without one. Throws ProtocolError unless it is a whole
// number within [0, size].
std::int64_t accepted_offset(const Json& payload, std::int64_t size);

// Whether a send that ended so may go on later from where it stopped.
inline bool may_resume_after(const Outcome& outcome) {
  return outcome.reason == Reason::connection_lost || outcome.reason == Reason::no_answer ||
         outcome.reason == Reason::unreachable;
}

// The kept state of a file nearest below `offset` of the `kind` digest, as a hash to go on
// with.
std::optional<Digest> state_below(const SentFile& file, std::int64_t offset, DigestKind kind);
// Adds a state of the file, keeping them SEND_STATE_EVERY or more apart; states of another
// kind go.
void add_state(SentFile& file, std::int64_t bytes, const Digest& state);

}  // namespace lumvex
