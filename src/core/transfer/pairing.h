#pragma once
// Pairing: two people compare a six-digit code that both screens show, and when both say it
// matches, each device confirms the other's certificate. The code comes from both
// certificates and a random nonce of each side, and each side commits to its nonce before it
// sees the other's, so a device in the middle cannot pick its nonces to make the two codes
// agree: it has one guess in a million per attempt, and nothing to compute in advance.
//
// The exchange runs on an encrypted connection whose greeting agreed on "pair":
//   client: PAIR_COMMIT {"commitment", "device_id", "device_name", "port"}
//   server: PAIR_COMMIT {"commitment"}
//   client: PAIR_REVEAL {"nonce"}      server checks it against the client's commitment
//   server: PAIR_REVEAL {"nonce"}      client checks it against the server's commitment
//   each side, once its user answered: PAIR_RESULT {"answer": "match" | "differ" | "none"}
// Used on the network loop only, like the Link it runs on.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/api/names.h"
#include "core/support/asio.h"
#include "core/transfer/transfer.h"
#include "core/wire/protocol.h"

namespace lumvex {

// Random bytes each side commits to: as many as the hash that binds them.
constexpr std::size_t PAIRING_NONCE_BYTES = 32;

// SHA-256 over the nonce's bytes followed by the certificate fingerprint's 64 hex digits,
// as 64 lowercase hex.
std::string pairing_commitment(const std::vector<std::uint8_t>& nonce,
                               const std::string& fingerprint);
// Six digits ("042917") from a hash over a fixed label, the client's then the server's
// certificate fingerprint, and the client's then the server's nonce: the same on both
// sides of one honest connection.
std::string pairing_code(const std::string& client_fingerprint,
                         const std::string& server_fingerprint,
                         const std::vector<std::uint8_t>& client_nonce,
                         const std::vector<std::uint8_t>& server_nonce);

// Hands the code to this side's user; the Answer says whether the codes match.
using PairingQuestion = std::function<void(const std::string& code, Answer answer)>;

struct PairingLimits {
  std::chrono::milliseconds reply;     // for each step of the commit and reveal
  std::chrono::milliseconds question;  // for this side's user; unanswered counts as "differ"
};

// Who the client says it is, inside the encrypted connection.
struct PairingClaim {
  std::string device_id;
  std::string device_name;
  int port = 0;  // where it listens; 0: not said (the other side assumes the default)
};

// Both halves take their arguments by value: the exchange outlives the expression that
// starts it. Pass named values, never temporaries: GCC 12 destroys a coroutine's parameter
// made from a temporary twice.
//
// The initiator's half, right after the greeting. `peer_name` is what the user calls the
// other device; it names the other side in the outcome's words. Success only when both
// users said the codes match. Throws on a broken connection or a malformed message.
asio::awaitable<Outcome> pair_as_client(Link& link, Features agreed, std::string own_fingerprint,
                                        PairingClaim self, std::string peer_name,
                                        PairingQuestion ask, PairingLimits limits);

// The claim in a PAIR_COMMIT the server read; throws ProtocolError for a malformed one.
PairingClaim claim_of(const Json& commit_payload);

// The responder's half, after reading the client's PAIR_COMMIT (`commit_payload`).
asio::awaitable<Outcome> pair_as_server(Link& link, Features agreed, std::string own_fingerprint,
                                        Json commit_payload, std::string peer_name,
                                        PairingQuestion ask, PairingLimits limits);

}  // namespace lumvex
