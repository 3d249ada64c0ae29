// The service object: its identity, trust, transfers and served connections.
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

#include "core/api/threads.h"
#include "core/net/async_util.h"
#include "core/net/link.h"
#include "core/storage/checksum.h"
#include "core/storage/shared_folders.h"
#include "core/support/crypto.h"
#include "core/support/errors.h"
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
  impl_->resume = std::make_unique<ResumeKeeper>(config_manager.folder() / "resume");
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

bool TransferService::discard_kept(TransferId id) {
  assert_in_loop();
  auto it = impl_->kept.find(id);
  if (it == impl_->kept.end()) return false;
  auto [resume_id, record] = std::move(it->second);
  impl_->kept.erase(it);
  impl_->resume->post([resume_id](ResumeStore& store) { store.discard(resume_id); });
  record.kept_bytes = 0;
  if (on_transfer_update) on_transfer_update(record);
  return true;
}

std::shared_ptr<TransferTable> TransferService::_table() const {
  return impl_->table;
}

int TransferService::listening_port() const {
  return impl_->shared->port.load();
}

// A question asked through a hook whose answer this connection awaits on the loop.
Answer asked_on_loop(const std::shared_ptr<AsyncValue<bool>>& value, TransferId transfer) {
  return Answer::to([value](bool yes) { value->set(yes); }, transfer);
}

}  // namespace lumvex
