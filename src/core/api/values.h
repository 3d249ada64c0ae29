#pragma once
// The values that cross between the core and the desktop side: a transfer's progress, a
// question and its answer, how a peer showed itself, and an operation's result. Plain
// values, copied across threads; nothing here knows the network or its wire form.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/api/devices.h"
#include "core/api/transfer_record.h"

namespace lumvex {

struct TransferProgress {
  std::string file_name;
  std::int64_t bytes_transferred = 0;
  std::int64_t total_bytes = 0;
  std::string device_name;
  bool is_upload = false;

  double percent() const {
    return total_bytes == 0 ? 100.0 : static_cast<double>(bytes_transferred) / total_bytes * 100.0;
  }
};

// A yes/no answer to a question asked through a hook. It may be given from any thread,
// at any later time; only the first answer counts. Dropping every copy without
// answering counts as "no", so a lost question never leaves a connection waiting forever.
// The asker may withdraw the question (the other device left); an answer given after
// that changes nothing.
class Answer {
 public:
  Answer() = default;
  void operator()(bool yes) const;
  explicit operator bool() const { return static_cast<bool>(state_); }
  // The transfer the question is about (its record's id), or 0 for a question about access.
  TransferId transfer_id() const;
  // Runs `then` once the question is withdrawn: at once, on this thread, when it already
  // is; otherwise later on the network loop. Any thread; a second call replaces the first.
  void on_withdrawn(std::function<void()> then) const;
  bool withdrawn() const;

  // A question whose answer goes to `deliver`: once, on the answering thread, and with
  // false when every copy is dropped unanswered.
  static Answer to(std::function<void(bool)> deliver, TransferId transfer = 0);
  // What the asker keeps to withdraw the question, without keeping it alive.
  struct State;
  using Handle = std::weak_ptr<State>;
  Handle handle() const { return state_; }
  static void withdraw(const Handle& question);

 private:
  explicit Answer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

using ProgressCallback = std::function<void(const TransferProgress&)>;

// How the other end of one connection showed itself: what a question about it may say.
// Nothing here comes from the trust store's view of a claimed id alone.
struct PeerSecurity {
  bool encrypted = false;   // the connection runs inside TLS
  bool verified = false;    // encrypted, and its certificate is the one pinned for its id
  bool confirmed = false;   // verified, and that pin was confirmed by its user (pairing)
  std::string fingerprint;  // its certificate's SHA-256 when encrypted, 64 lowercase hex
};

// The device behind a served connection: its greeting's name, its real address in `host`,
// its id only when that is a device id (an unnamed sender has none), and how it connected.
struct Sender : Device {
  Sender() = default;
  // A device as the registry knows it, met over a connection that showed nothing more.
  Sender(const Device& device) : Device(device) {}  // NOLINT: implicit on purpose
  PeerSecurity security;
};

// A client operation's value, or how it failed: never both. True when it holds a value;
// outcome() is success then. A default-made one holds a failure until given either.
template <typename T>
class Result {
 public:
  Result() : outcome_(Outcome::because(Reason::failed, "not done")) {}
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit, as an operation's value
  // A failure; a success without a value is none, and reads as a failure of its own.
  Result(Outcome failure) : outcome_(std::move(failure)) {  // NOLINT: implicit on purpose
    if (outcome_.ok()) outcome_ = Outcome::because(Reason::failed, "no value");
  }

  explicit operator bool() const { return value_.has_value(); }
  bool has_value() const { return value_.has_value(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  const Outcome& outcome() const { return outcome_; }

 private:
  std::optional<T> value_;
  Outcome outcome_;  // success exactly when value_ holds one
};
// Called once, when the offer is out and the receiver is deciding whether to take it.
using OfferSentCallback = std::function<void()>;

}  // namespace lumvex
