/*
 * Runs both halves of the pairing exchange. Each side sends a hash over its nonce and certificate
 * fingerprint, then the nonce itself, and checks the peer's nonce against the earlier hash with
 * the fingerprint taken from the live connection. Both halves end in compare_codes, which asks the
 * local user while a second coroutine reads the peer's word. The two meet in a shared Answers,
 * whose timer serves as the wake-up signal. Decisions by the users come back as an Outcome, while
 * malformed commit and reveal messages throw.
 */
#include "core/transfer/pairing.h"

#include <cstdio>
#include <memory>
#include <optional>

#include "core/net/async_util.h"
#include "core/net/link.h"
#include "core/support/asio.h"
#include "core/support/crypto.h"
#include "core/support/errors.h"
#include "core/wire/replies.h"

// GCC 12 pairs a coroutine frame's class-specific operator delete with the global operator
// new that Asio's frame allocator falls back to, and reports a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lumvex {
namespace {

// Keeps these codes apart from any other hash over the same fingerprints.
constexpr const char* CODE_LABEL = "lumvex pairing code 1";
// Past its own user's time limit, the other side still needs a moment to say so.
constexpr auto ANSWER_MARGIN = std::chrono::seconds(15);

// The high half of a byte comes first, so 42 becomes "2a". The digits are lowercase because
// hex_member refuses any others.
std::string hex_of(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Gives -1 for everything else, capitals included: on the wire a value has one spelling.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The 64 lowercase hex digits under `key`, or ProtocolError.
std::string hex_member(const Json& payload, const char* key) {
  // The iterator is looked at only after is_object() held, so a payload that is an array or a
  // number ends in the ProtocolError too.
  const auto it = payload.is_object() ? payload.find(key) : payload.end();
  if (!payload.is_object() || it == payload.end() || !it->is_string() ||
      it->get_ref<const std::string&>().size() != 64)
    throw ProtocolError(std::string("pairing message without a valid '") + key + "'");
  const auto& text = it->get_ref<const std::string&>();
  for (char c : text)
    if (hex_value(c) < 0)
      throw ProtocolError(std::string("pairing message without a valid '") + key + "'");
  return text;
}

// hex_member has already ensured 64 valid digits, so i + 1 stays inside the text, hex_value never
// gives -1 here and the result has exactly 32 bytes. "2a" gives 2 * 16 + 10 = 42.
std::vector<std::uint8_t> nonce_of(const Json& payload) {
  const std::string text = hex_member(payload, "nonce");
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < text.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(hex_value(text[i]) * 16 + hex_value(text[i + 1])));
  return bytes;
}

// An empty optional means the connection ended before a message came. An ERROR message is refused
// here like any other wrong type, so a caller that wants its text must look before calling.
Message expect(std::optional<Message> message, MessageType type) {
  if (!message) throw PeerClosedError("the other device left during pairing");
  if (message->type != type) throw ProtocolError("unexpected message during pairing");
  return std::move(*message);
}

// What the other side said of the codes, as read from the connection.
enum class Word { match, differ, none, gone, broken };

// What the comparison waits for: this side's user and the other side's word, whichever
// comes first. Both are set on the loop; each change wakes the waiter.
struct Answers {
  explicit Answers(const asio::any_io_executor& executor) : wake(executor) {}
  // Never meant to measure time alone: cancelling it is how a change reaches the coroutine waiting
  // in until().
  asio::steady_timer wake;
  // Empty until this side's user answered; the first answer stays.
  std::optional<bool> mine;
  // Set as the reader's last act, so a value here also tells that the reader no longer uses the
  // link.
  std::optional<Word> theirs;
  // Ends only a wait that is already running. A change made while nobody waits is still seen,
  // because until() tests its condition before it sleeps.
  void changed() { wake.cancel(); }
};

// Returns once done() holds or the deadline passed, without saying which, so the caller looks at
// the answers again. The loop is needed because a wake-up may bring a change that does not satisfy
// done(), such as the peer's "match" while the local user still thinks.
template <typename F>
asio::awaitable<void> until(Answers& answers, F done,
                            std::chrono::steady_clock::time_point deadline) {
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    answers.wake.expires_at(deadline);
    error_code ec;
    // A cancelled wait ends with an error code; taken into `ec` it just leads to the next test
    // instead of an exception.
    co_await answers.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Reads the other side's PAIR_RESULT while this side's user is still deciding. Never
// cancelled half-way through a frame: it ends with the frame or with the connection.
asio::awaitable<void> read_their_word(Link& link, Features agreed,
                                      std::shared_ptr<Answers> answers) {
  // Stays so when the connection ends without a message.
  Word word = Word::gone;
  try {
    std::optional<Message> message = co_await read_message(link, agreed);
    if (message) {
      // Holds for any message that is not a PAIR_RESULT with one of the three known words.
      word = Word::broken;
      if (message->type == MessageType::PAIR_RESULT) {
        const auto said = text_member(message->payload, "answer");
        if (said == "match") word = Word::match;
        if (said == "differ") word = Word::differ;
        if (said == "none") word = Word::none;
      }
    }
  } catch (...) {
    // Whatever failed, the function must go on to set `theirs`: compare_codes finally waits for it
    // without a time limit.
    word = Word::gone;
  }
  // Set before the wake-up, so that the waiter finds it when it tests its condition.
  answers->theirs = word;
  answers->changed();
}

// Judges the peer's word alone. Success here means a successful pairing only if the local user has
// said "match" as well, which compare_codes makes sure of.
Outcome outcome_of(Word word, const std::string& peer) {
  switch (word) {
    case Word::match:
      return Outcome::success();
    case Word::differ:
      return Outcome::because(Reason::declined, peer + " says the codes differ");
    case Word::none:
      return Outcome::because(Reason::no_answer, peer + " did not answer");
    case Word::gone:
      return Outcome::because(Reason::connection_lost, peer + " left before answering");
    case Word::broken:
      break;
  }
  return Outcome::because(Reason::unexpected_reply,
                          peer + " answered something other than its choice");
}

// `answer` must be one of the words read_their_word knows: "match", "differ" or "none".
Message result_message(const char* answer) {
  return make_message(MessageType::PAIR_RESULT, one_member("answer", answer));
}

// Both users compare `code`; success only when both say it matches.
asio::awaitable<Outcome> compare_codes(Link& link, const Features& agreed, const std::string& code,
                                       const std::string& peer, const PairingQuestion& ask,
                                       const PairingLimits& limits) {
  auto executor = co_await asio::this_coro::executor;
  auto answers = std::make_shared<Answers>(executor);
  // Started before the user is asked, so that a peer that refuses or leaves ends the wait early.
  // The reader shares ownership of Answers but only refers to the link, hence this function may
  // not return before the reader has ended.
  asio::co_spawn(executor, read_their_word(link, agreed, answers), asio::detached);
  // An answer given after the exchange ended (or a question dropped long after, perhaps
  // once the loop is gone) reaches nothing.
  std::weak_ptr<Answers> waiting = answers;
  // The answer may be given outside the loop, so it is posted there and Answers is changed on the
  // loop alone. The locked pointer travels with the posted handler and keeps Answers alive until
  // it ran.
  Answer question = Answer::to([waiting, executor](bool yes) {
    auto still = waiting.lock();
    if (!still) return;
    asio::post(executor, [still, yes] {
      // A second answer changes nothing.
      if (still->mine) return;
      still->mine = yes;
      still->changed();
    });
  });
  // Taken before `question` is moved away, as withdrawing it later needs the handle.
  const Answer::Handle asked = question.handle();
  if (ask) ask(code, std::move(question));
  question = Answer();  // not asked: dropped, which says no

  const auto start = std::chrono::steady_clock::now();
  // The peer's "match" does not end this wait, since the local user still has to decide. Any other
  // word does, because the pairing can no longer succeed.
  co_await until(
      *answers,
      [&] { return answers->mine || (answers->theirs && answers->theirs != Word::match); },
      start + limits.question);
  // The "match" branch leaves this at its default, which the ok() tests below take as no failure
  // so far.
  Outcome outcome;
  const char* ours = "none";
  if (!answers->mine) {
    // The other side ended it, or this side's user let the question run out.
    Answer::withdraw(asked);
    // The peer's word goes before the time limit as the reason shown. In both cases "none" is what
    // the peer is told.
    outcome = answers->theirs && answers->theirs != Word::match
                  ? outcome_of(*answers->theirs, peer)
                  : Outcome::because(Reason::no_answer, "You did not answer in time");
  } else if (!*answers->mine) {
    ours = "differ";
    outcome = Outcome::because(Reason::declined, "You said the codes differ");
  } else {
    ours = "match";
  }
  // Sent after a failure too, because the peer's reader is waiting for this word.
  try {
    co_await write_message(link, result_message(ours), limits.reply);
  } catch (...) {
    // A failed write replaces only a result that was good so far; the user's own "differ" remains
    // the reason shown.
    if (outcome.ok())
      outcome = Outcome::because(Reason::connection_lost, peer + " left before answering");
  }
  if (outcome.ok()) {
    // Counted from the start of the question, not from the local answer: with a limit of 60
    // seconds the peer has 75 in all. If its word is already here, this returns at once.
    co_await until(
        *answers, [&] { return answers->theirs.has_value(); },
        start + limits.question + ANSWER_MARGIN);
    outcome = answers->theirs ? outcome_of(*answers->theirs, peer)
                              : Outcome::because(Reason::no_answer, peer + " did not answer");
  }
  // The reader refers to the link: it ends here, before the link can go.
  if (!answers->theirs) {
    error_code ec;
    // Makes the reader's pending read end, and the reader then sets `theirs`. Errors are ignored,
    // as the connection may be gone already.
    link.socket().shutdown(tcp::socket::shutdown_both, ec);
    link.socket().cancel(ec);
    // No deadline: returning while the reader still runs would leave it with a dangling link.
    co_await until(
        *answers, [&] { return answers->theirs.has_value(); },
        std::chrono::steady_clock::time_point::max());
  }
  co_return outcome;
}

}  // namespace

// Covering the fingerprint ties the commitment to one certificate, so passing it on over a
// connection with another certificate makes the check fail. Received nonces are always 32 bytes,
// so the border between the two parts is fixed.
std::string pairing_commitment(const std::vector<std::uint8_t>& nonce,
                               const std::string& fingerprint) {
  Sha256 hash;
  hash.update(nonce.data(), nonce.size());
  hash.update(fingerprint);
  return hash.hex_digest();
}

// The arguments go by role, not by own and peer: both sides must hash them in the same order or
// their codes differ.
std::string pairing_code(const std::string& client_fingerprint,
                         const std::string& server_fingerprint,
                         const std::vector<std::uint8_t>& client_nonce,
                         const std::vector<std::uint8_t>& server_nonce) {
  Sha256 hash;
  hash.update(std::string_view(CODE_LABEL));
  hash.update(client_fingerprint);
  hash.update(server_fingerprint);
  hash.update(client_nonce.data(), client_nonce.size());
  hash.update(server_nonce.data(), server_nonce.size());
  // The first 16 hex digits are 64 bits, which fit unsigned long long exactly, so stoull cannot
  // overflow.
  const std::string digest = hash.hex_digest();
  // 64 bits of the hash: the bias of taking them modulo a million is far below 10^-12.
  const unsigned long long value = std::stoull(digest.substr(0, 16), nullptr, 16) % 1000000ULL;
  char text[8];
  // Padded with zeros: a value of 42 is shown as "000042". Six digits and the end mark fit the
  // buffer.
  std::snprintf(text, sizeof text, "%06llu", value);
  return text;
}

// "042917" becomes "042 917"; a text of another length comes back unchanged.
std::string grouped_code(const std::string& code) {
  if (code.size() != 6) return code;
  return code.substr(0, 3) + " " + code.substr(3);
}

// Blocks of four characters with spaces between. `groups` limits how many are shown, and 0 means
// all: 64 digits give 16 blocks, while a limit of 4 shows the first 16 digits.
std::string grouped_fingerprint(std::string_view fingerprint, std::size_t groups) {
  std::string out;
  for (std::size_t i = 0, n = 0; i < fingerprint.size() && (groups == 0 || n < groups);
       i += 4, ++n) {
    if (!out.empty()) out += ' ';
    out += fingerprint.substr(i, 4);
  }
  return out;
}

PairingClaim claim_of(const Json& payload) {
  PairingClaim claim;
  const auto id = payload.is_object() ? payload.find("device_id") : payload.end();
  if (!payload.is_object() || id == payload.end() || !id->is_string())
    throw ProtocolError("PAIR_COMMIT without 'device_id'");
  claim.device_id = id->get<std::string>();
  claim.device_name = greeting_name(payload).value_or("Unknown");
  // Holds when the message names no port, which is what pair_as_client sends when its own is 0.
  claim.port = DEFAULT_PORT;
  if (auto port = payload.find("port"); port != payload.end()) {
    // The range is checked on the wide type before narrowing to int. A port that is present but
    // wrong, such as 70000, throws instead of falling back to the default.
    if (!port->is_number_integer() || port->get<std::int64_t>() < 1 ||
        port->get<std::int64_t>() > 65535)
      throw ProtocolError("PAIR_COMMIT with an invalid 'port'");
    claim.port = port->get<int>();
  }
  return claim;
}

asio::awaitable<Outcome> pair_as_client(Link& link, Features agreed, std::string own_fingerprint,
                                        PairingClaim self, std::string peer_name,
                                        PairingQuestion ask, PairingLimits limits) {
  const std::vector<std::uint8_t> nonce = random_bytes(PAIRING_NONCE_BYTES);
  Json commit = Json::object();
  commit["commitment"] = pairing_commitment(nonce, own_fingerprint);
  commit["device_id"] = self.device_id;
  commit["device_name"] = self.device_name;
  if (self.port > 0) commit["port"] = self.port;
  co_await write_message(link, make_message(MessageType::PAIR_COMMIT, std::move(commit)),
                         limits.reply);
  std::optional<Message> reply = co_await with_timeout(read_message(link, agreed), limits.reply);
  // Tested before expect(), which would turn a refusal with a stated reason into a ProtocolError.
  if (reply && reply->type == MessageType::ERROR)
    co_return Outcome::because(Reason::declined,
                               peer_name + " refused to pair: " + reply_text(reply));
  const std::string their_commitment =
      hex_member(expect(std::move(reply), MessageType::PAIR_COMMIT).payload, "commitment");
  // The own nonce leaves only now that the peer's commitment is in hand. Sent earlier, it would
  // let the peer choose its nonce to suit the code.
  co_await write_message(link,
                         make_message(MessageType::PAIR_REVEAL, one_member("nonce", hex_of(nonce))),
                         limits.reply);
  reply = co_await with_timeout(read_message(link, agreed), limits.reply);
  const std::vector<std::uint8_t> their_nonce =
      nonce_of(expect(std::move(reply), MessageType::PAIR_REVEAL).payload);
  // The fingerprint comes from the connection itself, not from a message, so a commitment made for
  // another certificate does not pass.
  if (pairing_commitment(their_nonce, link.peer_fingerprint()) != their_commitment)
    co_return Outcome::because(Reason::unexpected_reply,
                               peer_name +
                                   " revealed another nonce than it committed to: someone may "
                                   "be between the two devices");
  // This side is the client, so its own fingerprint and nonce come first.
  const std::string code =
      pairing_code(own_fingerprint, link.peer_fingerprint(), nonce, their_nonce);
  co_return co_await compare_codes(link, agreed, code, peer_name, ask, limits);
}

asio::awaitable<Outcome> pair_as_server(Link& link, Features agreed, std::string own_fingerprint,
                                        Json commit_payload, std::string peer_name,
                                        PairingQuestion ask, PairingLimits limits) {
  // Throws on a malformed commitment before anything is sent.
  const std::string their_commitment = hex_member(commit_payload, "commitment");
  const std::vector<std::uint8_t> nonce = random_bytes(PAIRING_NONCE_BYTES);
  co_await write_message(
      link,
      make_message(MessageType::PAIR_COMMIT,
                   one_member("commitment", pairing_commitment(nonce, own_fingerprint))),
      limits.reply);
  std::optional<Message> reply = co_await with_timeout(read_message(link, agreed), limits.reply);
  const std::vector<std::uint8_t> their_nonce =
      nonce_of(expect(std::move(reply), MessageType::PAIR_REVEAL).payload);
  // Checked before the own nonce is revealed, so a client that breaks its commitment never learns
  // it.
  if (pairing_commitment(their_nonce, link.peer_fingerprint()) != their_commitment)
    throw ProtocolError("the pairing nonce does not match its commitment");
  co_await write_message(link,
                         make_message(MessageType::PAIR_REVEAL, one_member("nonce", hex_of(nonce))),
                         limits.reply);
  // Here the peer is the client, so its values come first, in the order pair_as_client uses.
  const std::string code =
      pairing_code(link.peer_fingerprint(), own_fingerprint, their_nonce, nonce);
  co_return co_await compare_codes(link, agreed, code, peer_name, ask, limits);
}

}  // namespace lumvex
