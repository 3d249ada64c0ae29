#pragma once
// TransferService: the server that answers other devices, and the client operations that
// contact them. Everything here runs on the network loop.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/api/remote_listing.h"
#include "core/api/transfer_record.h"
#include "core/api/values.h"
#include "core/storage/config.h"
#include "core/storage/identity.h"
#include "core/storage/resume_store.h"
#include "core/storage/trust.h"
#include "core/support/asio.h"
#include "core/wire/protocol.h"

namespace lumvex {

class TransferTable;
class TrackedTransfer;
struct OutgoingBatch;

// Where a file stands in a batch sent one offer at a time: the bytes of the files before
// it and the batch's total (negative: a file on its own).
struct BatchPosition {
  std::int64_t before = 0;
  std::int64_t total = -1;
};
enum class Step;

// A lumvex device that answered a scan's probe at `host`: what its greeting said.
struct ScanAnswer {
  std::string host;
  int port = 0;
  std::string device_id;
  std::string device_name;
  bool encrypted = false;
  std::string fingerprint;  // of its certificate, when encrypted
};

// Raises this process's soft limit on open files to its hard limit, as servers do: every
// served connection holds a descriptor, and the soft default (often 1024) is far below what
// the system allows. Returns the soft limit now in force (0 where there is none to raise).
long raise_open_file_limit();

class TransferService {
 public:
  explicit TransferService(ConfigManager& config);
  // Served connections refer to the service while they run: destroy it only once its
  // loop no longer runs (the program never destroys it at all).
  ~TransferService();
  TransferService(const TransferService&) = delete;
  TransferService& operator=(const TransferService&) = delete;

  // ---- hooks, set by the owner before start_server; called on the network loop ----
  // Asked for every offered file while auto_accept is off. The Device carries the sender's
  // self-declared name and id, and its real IP address in `host`.
  std::function<void(const Sender& sender, const FileInfo& file, Answer answer)>
      on_transfer_request;
  // Asked once for a whole batch (several files and folders) while auto_accept is off.
  std::function<void(const Sender& sender, const BatchQuestion& batch, Answer answer)>
      on_batch_request;
  // Asked once per peer (IP address and device id) before its first listing or download.
  std::function<void(const Sender& peer, Answer answer)> on_browse_request;
  std::function<void(const TransferProgress&)> on_transfer_progress;
  std::function<void(const std::string& path, bool success)> on_transfer_complete;
  // Every send, receive, download and served download, whole, on each change of state and
  // a few times a second while data moves.
  std::function<void(const TransferRecord&)> on_transfer_update;
  // A device that connected here was refused because its identity changed (or it stopped
  // encrypting after it once did). The Device is what its greeting claimed, with its IP.
  std::function<void(const Device& peer)> on_identity_refused;
  // The listener failed while the server ran (not at start_server): `reason` says why. The
  // server tries to listen on the same port again and calls on_listening once it does.
  // Another device asks to pair: `code` is on both screens now, and the answer says whether
  // the user sees the same code there. Unset: every request to pair is refused. The Device
  // carries the id and name it gave inside the encrypted connection, and its IP address.
  std::function<void(const Device& peer, const std::string& code, Answer answer)> on_pair_request;
  // How a pairing another device asked for ended: success when both users confirmed the
  // code (both pins are confirmed then); otherwise the outcome's detail says why, in words.
  std::function<void(const Device& peer, const Outcome& outcome)> on_pair_finished;
  std::function<void(const std::string& reason)> on_listener_failed;
  // Asked before a send goes out unencrypted while this side encrypts: the device answered
  // in the clear and was never seen encrypted (one that was is refused instead), and its
  // user did not choose to send to it unencrypted without asking (TrustStore::set_clear_allowed).
  // Yes sends; no, or no answer within limits.question, ends the send as cancelled. Unset: such
  // sends go without asking.
  std::function<void(const Device& device, Answer answer)> on_unencrypted_send;
  std::function<void(int port)> on_listening;

  // A fresh id for a transfer about to start; any thread. Hand it to a client operation to
  // be able to cancel it before its first record arrives.
  static TransferId new_transfer_id();
  // Stops a running transfer: its connection closes, partial data goes, and the outcome is
  // "cancelled". A receive still asking its user counts as declined. Loop only; false
  // when no such transfer runs.
  bool cancel(TransferId id);
  // Deletes what an interrupted receive kept for its sender to resume (its record showed
  // kept_bytes), and reports the record with nothing kept. Loop only; false when nothing
  // is kept under that id.
  bool discard_kept(TransferId id);

  // ---- server ----
  asio::awaitable<void> start_server();
  asio::awaitable<void> stop_server();
  // Moves the running server's listener to `port` (0: any free one). The new port is bound
  // before the old one closes, so one that cannot be taken throws system_error and leaves
  // the server listening where it was. Connections already accepted go on to their end;
  // on_listening follows with the new port.
  asio::awaitable<void> move_listener(int port);
  // The port the listener is bound to (useful when the settings ask for port 0), or 0.
  int listening_port() const;

  // ---- client operations: never throw ----
  // Each ends with an Outcome that says why it failed. `id` (from new_transfer_id) names
  // the transfer's record; 0 lets the operation pick one.
  asio::awaitable<Outcome> send_file_to_device(Device device, std::string file_path,
                                               ProgressCallback progress_callback = {},
                                               TransferId id = 0,
                                               OfferSentCallback offer_sent = {});
  // Any number of files and folders as one transfer. To a lumvex device that is one offer,
  // one question and the folders kept; to a device that speaks only the base protocol it
  // is one offer per file, each asked on its own, every file under its own name. A single
  // file goes as send_file_to_device sends it.
  asio::awaitable<Outcome> send_paths_to_device(Device device, std::vector<std::string> paths,
                                                ProgressCallback progress_callback = {},
                                                TransferId id = 0,
                                                OfferSentCallback offer_sent = {});
  // What the device agreed on when asked just now, or nothing when it could not be reached.
  asio::awaitable<std::optional<Features>> probe_features(Device device);
  // The listing payload as received, or nothing; the outcome says why. `request_sent`, when
  // given, is called once the request is out, with how long the reply may take: the other
  // side may be asking its user meanwhile.
  asio::awaitable<Result<Json>> list_remote_dir(
      Device device, std::string path = "",
      std::function<void(std::chrono::milliseconds reply_limit)> request_sent = {});
  // The same listing as values, for what shows the folder: no wire JSON to read there.
  asio::awaitable<Result<RemoteListing>> list_remote_folder(
      Device device, std::string path = "",
      std::function<void(std::chrono::milliseconds reply_limit)> request_sent = {});
  // The path of the saved file, or nothing; the outcome says why.
  asio::awaitable<Result<std::string>> download_from_device(Device device, std::string remote_path,
                                                            ProgressCallback progress_callback = {},
                                                            TransferId id = 0);
  // Greets the device and leaves. Success when it answered as the device it is pinned as;
  // identity_changed when it answered as someone else; unreachable otherwise.
  asio::awaitable<Outcome> ping_device(Device device);
  // The same, with the name the device answered under when it did.
  asio::awaitable<Result<std::string>> greet_device(Device device);
  // Asks whatever listens at `host`:`port` whether it is a lumvex device (HELLO, then
  // PING), within limits.scan_connect and limits.scan_reply: nothing when it is not, or
  // did not answer. Nothing is pinned or recorded: the answer is only what it claims.
  asio::awaitable<std::optional<ScanAnswer>> scan_probe(std::string host, int port);
  // Pairs with the device: both sides show a six-digit code, `on_code` hands it to this
  // side's user, and the pin of each is confirmed only when both users say the codes
  // match. The outcome's detail says in words why it did not succeed.
  asio::awaitable<Outcome> pair_with_device(
      Device device, std::function<void(const std::string& code, Answer answer)> on_code);

  // Time limits; tests shorten them.
  struct Limits {
    std::chrono::milliseconds server_hello{30000};
    std::chrono::milliseconds server_idle{300000};
    std::chrono::milliseconds connect{10000};
    std::chrono::milliseconds hello_reply{10000};
    std::chrono::milliseconds offer_reply{60000};
    std::chrono::milliseconds list_reply{30000};
    std::chrono::milliseconds download_reply{30000};
    std::chrono::milliseconds complete_reply{30000};
    std::chrono::milliseconds ping_connect{5000};
    std::chrono::milliseconds ping_reply{5000};
    // A network scan's probe of one address. On a LAN an answer takes milliseconds; an
    // address nobody has is given up quickly, so that a /24 fits the scan's time.
    std::chrono::milliseconds scan_connect{2000};
    std::chrono::milliseconds scan_reply{3000};
    // How long an offer's question stays open unanswered; then it counts as no. A little
    // longer than a sender waits for the answer (offer_reply), never for good.
    std::chrono::milliseconds question{90000};
    // How long each user may take to compare a pairing code; unanswered counts as no.
    std::chrono::milliseconds pair_question{120000};
    // A chunk stream or a reply that moves less than STREAM_MIN_RATE over this long: the
    // peer is gone, or holds the connection on purpose.
    std::chrono::milliseconds stream_stall{STREAM_STALL_LIMIT};
    // A greeting may take this long while connections crowd the server (at least
    // CROWDED_SHARE of max_connections open); otherwise server_hello.
    std::chrono::milliseconds crowded_hello{5000};
    // Open served connections: from one address, and in all (0: what the open-file limit
    // leaves after a reserve, shared so that every connection can hold its descriptors).
    int max_connections_per_address = 256;
    int max_connections = 0;
    // TLS handshakes one address may start: this many at once, then this many a second.
    // Each costs the loop a fraction of a millisecond of public-key work, so one address
    // holds it a few percent at most; the rest wait their turn within server_hello.
    int tls_handshake_burst = 32;
    int tls_handshakes_per_second = 100;
  } limits;

  // Where the server listens: every interface. Tests keep a server to one loopback address,
  // to run several at one port.
  asio::ip::address_v4 listen_address = asio::ip::address_v4::any();

  // The extensions this side speaks. With `extensions` off it is a peer of the base
  // protocol only: its greetings name no features and it answers as the base protocol
  // does (a test switch, and lumvex-peer's --plain).
  bool extensions = true;
  Features features{
      .tls = true, .batch = true, .late_digest = true, .cancel = true, .pair = true, .mtime = true,
      .resume = true, .xxh3 = true};

  // This installation's certificate, and the pins of the devices it met (trust.json).
  const Identity& identity() const { return *identity_; }
  TrustStore& trust() { return *trust_; }

  ConfigManager& config;

 private:
  std::shared_ptr<const Identity> identity_;
  std::shared_ptr<TrustStore> trust_;
  std::shared_ptr<asio::ssl::context> tls_context_;
  // A served connection's side of the pin rules. Its greeting claimed `claimed_id`
  // (named `name`): a pinned device must show its pinned certificate, and a device known
  // to encrypt must encrypt (else IdentityChangedError). Nobody asked for this contact, so
  // it never pins nor changes a pin; it only says how far the connection is trusted.
  PeerSecurity _check_served(const Link& socket, const std::string& claimed_id,
                             const std::string& name);
  // A client connection's side: `device` is the registry entry the user picked, and the
  // pin is checked and recorded under it, whatever id the answer claims. An answer naming
  // another id than a pinned device's is refused; a device without a pin adopts the id it
  // announces at its first encrypted contact. Throws IdentityChangedError.
  PeerSecurity _check_answer(const Link& socket, const Device& device,
                             const std::optional<std::string>& claimed_id);

  struct Peer;
  // The user chose to take this verified device's files without asking.
  bool _accepts_automatically(const Peer& peer) const;
  asio::awaitable<void> _accept_loop(tcp::acceptor acceptor);
  // Accepts until the server stops (returns) or the listener fails (throws).
  asio::awaitable<void> _accept_connections(tcp::acceptor& acceptor);
  asio::awaitable<void> _handle_client(tcp::socket socket);
  // A handler may empty `message` once it read it (a large one is let go early).
  asio::awaitable<void> _dispatch(Link& socket, const Peer& peer, Message& message);
  asio::awaitable<void> _receive_offer(Link& socket, const Peer& peer, const Json& payload);
  asio::awaitable<bool> _browse_allowed(Link& socket, const Peer& peer);
  asio::awaitable<void> _serve_download(Link& socket, const Peer& peer, const Json& payload);
  // The other side of a pairing the peer began with PAIR_COMMIT (`payload`); the connection
  // ends with it.
  asio::awaitable<void> _serve_pairing(Link& socket, const Peer& peer, const Json& payload);
  // `while_waiting`, when given, runs after HELLO is written and before the reply is read;
  // `greeting`, when given, gets the HELLO_ACK's payload.
  // `step` follows where the operation is, for the outcome of an error.
  // Returns what the peer agreed on, or nothing when it did not answer the greeting.
  asio::awaitable<std::optional<Features>> _open(Link& socket, const Device& device,
                                                 std::chrono::milliseconds connect_limit,
                                                 std::chrono::milliseconds hello_limit, Step& step,
                                                 const std::function<void()>& while_waiting = {},
                                                 Json* greeting = nullptr);
  // The wait that can run out at `step`; `request_limit` for the answer to the request.
  std::chrono::milliseconds _limit_at(Step step, std::chrono::milliseconds request_limit) const;
  struct EarlyChecksum;
  struct SendResumeState;
  // What a send to `device` of `paths` keeps for going on later; empty while another send
  // of the same files to the same device runs.
  std::unique_ptr<SendResumeState> _resume_state(const Device& device,
                                                 const std::vector<std::string>& paths);
  // The record of an earlier attempt to send these files under `key`, when they did not
  // change since; else a new one.
  asio::awaitable<SentResume> _load_resume(const std::string& key,
                                           std::vector<std::filesystem::path> paths);
  // After a send ended so: what it kept is saved for a later attempt, or let go.
  void _settle_resume(std::unique_ptr<SendResumeState> state, const Outcome& outcome);
  asio::awaitable<Outcome> _send_body(Link& socket, const Device& device,
                                      const std::string& file_path,
                                      const ProgressCallback& progress_callback,
                                      const OfferSentCallback& offer_sent,
                                      const EarlyChecksum& early, const Features& agreed,
                                      TrackedTransfer& tracker, Step& step,
                                      BatchPosition position = {},
                                      SendResumeState* resume = nullptr);
  asio::awaitable<Outcome> _send_batch(Link& socket, const Device& device,
                                       const OutgoingBatch& batch,
                                       const ProgressCallback& progress_callback,
                                       const OfferSentCallback& offer_sent, const Features& agreed,
                                       TrackedTransfer& tracker, Step& step,
                                       SendResumeState* resume = nullptr);
  asio::awaitable<Outcome> _send_one_by_one(Link& socket, const Device& device,
                                            const OutgoingBatch& batch,
                                            const ProgressCallback& progress_callback,
                                            const OfferSentCallback& offer_sent,
                                            const Features& agreed, TrackedTransfer& tracker,
                                            Step& step);
  // Asks this side's user through `ask`, which hands the question to a hook, and waits
  // for the answer; when the sender leaves first, the question is withdrawn and the
  // connection ends (EndConnection). A question left open for limits.question is
  // withdrawn too, and counts as no.
  // With `peer_left` given, a peer that leaves first sets it and the answer is no instead.
  asio::awaitable<bool> _ask_user(Link& socket, TrackedTransfer& tracker,
                                  const std::function<void(Answer)>& ask,
                                  bool* peer_left = nullptr);
  // A send's connection is open: records whether it is encrypted, and asks on_unencrypted_send
  // where that applies. Success to go on; otherwise how the send ends.
  asio::awaitable<Outcome> _may_send(Link& socket, const Device& device, TrackedTransfer& tracker);
  // Takes an offer or a batch, asking through `ask` unless `auto_accept` (no `ask`: no),
  // and tells the sender: FILE_ACCEPT, or FILE_REJECT with the transfer finished as
  // declined. An address with MAX_QUESTIONS_PER_PEER questions open is refused without
  // one. True when accepted.
  // `accept` is the FILE_ACCEPT's payload.
  asio::awaitable<bool> _answer_offer(Link& socket, TrackedTransfer& tracker, bool auto_accept,
                                      const std::function<void(Answer)>& ask,
                                      Json accept = Json::object());
  // The record of what this side kept of the transfer `resume_id`, when the peer started
  // it; otherwise nothing, and `resume_id` is reset where this receive may not keep
  // anything under it (another device's transfer, or one being received right now).
  asio::awaitable<std::optional<KeptReceive>> _kept_for(std::optional<std::string>& resume_id,
                                                        const Peer& peer);
  // Empties `payload` once read, before the question: the offer as read is far larger than
  // what is kept of it.
  asio::awaitable<void> _receive_batch(Link& socket, const Peer& peer, Json& payload);
  asio::awaitable<Result<std::string>> _download_body(Link& socket, const Device& device,
                                                      const std::string& remote_path,
                                                      const ProgressCallback& progress_callback,
                                                      const Features& agreed,
                                                      TrackedTransfer& tracker, Step& step);
  std::shared_ptr<TransferTable> _table() const;
  // The sender of an offer, as far as the connection tells.
  static Sender sender_of(const Peer& peer);
  // The record of a transfer with `device` about the file at `path` (here or there).
  static TransferRecord _record_for(const Device& device, TransferId id,
                                    TransferDirection direction, const std::string& path);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumvex
