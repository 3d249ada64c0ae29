#pragma once
// The other device of a served connection, as its greeting told it (internal to the
// transfer service).
#include <string>

#include "core/wire/protocol.h"
#include "core/transfer/transfer.h"

namespace lumvex {

struct TransferService::Peer {
  std::string label;  // ('ip', port) for console lines
  std::string ip;
  std::string id;
  std::string name;
  Features agreed;  // the extensions its greeting and ours agreed on
  // Per-device choices of trust.json apply only when `security.confirmed`.
  PeerSecurity security;
};

}  // namespace lumvex
