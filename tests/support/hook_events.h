/*
 * Lets a test take over single core events by assigning a function, with no subclass of its own.
 * Each override chooses afresh on every call: its own function if one is set, otherwise the same
 * event on `next`. It never calls both, so a set function hides that event from `next`. Calls run
 * directly in the thread that raises the event and no lock guards the members, so assign them
 * before another thread can raise events.
 */
#pragma once
// The core's events as settable functions, for tests that listen to a few of them. One
// that is unset goes on to `next` when there is one, else does what CoreEvents does.
#include <functional>
#include <string>
#include <utility>

#include "core/api/core.h"

namespace lumvex {

struct HookEvents : CoreEvents {
  // Not owned: the target must outlive the last event forwarded to it. A chain that leads back to
  // this object would recurse without end on an unset event.
  CoreEvents* next = nullptr;

  std::function<void(const Sender&, const FileInfo&, Answer)> on_transfer_request;
  std::function<void(const Sender&, const BatchQuestion&, Answer)> on_batch_request;
  std::function<void(const Sender&, Answer)> on_browse_request;
  std::function<void(const TransferRecord&)> on_transfer_update;
  std::function<void(const Device&)> on_new_device;
  std::function<void(const std::string&, bool)> on_device_status;
  std::function<void(int)> on_listening;
  std::function<void(int, bool, const std::string&)> on_listen_failed;
  std::function<void(const std::string&, const std::string&)> on_notification;
  std::function<void(const Device&)> on_identity_refused;
  std::function<void(const Device&, const std::string&, Answer)> on_pair_request;
  std::function<void(const Device&, const Outcome&)> on_pair_finished;
  std::function<void(const Device&, Answer)> on_unencrypted_send;

  // Only one branch runs, so the Answer is moved at most once. With neither target set, it is
  // destroyed on return without being called here.
  void transfer_request(const Sender& s, const FileInfo& f, Answer a) override {
    if (on_transfer_request)
      on_transfer_request(s, f, std::move(a));
    else if (next)
      next->transfer_request(s, f, std::move(a));
  }
  void batch_request(const Sender& s, const BatchQuestion& b, Answer a) override {
    if (on_batch_request)
      on_batch_request(s, b, std::move(a));
    else if (next)
      next->batch_request(s, b, std::move(a));
  }
  void browse_request(const Sender& s, Answer a) override {
    if (on_browse_request)
      on_browse_request(s, std::move(a));
    else if (next)
      next->browse_request(s, std::move(a));
  }
  void transfer_update(const TransferRecord& r) override {
    if (on_transfer_update)
      on_transfer_update(r);
    else if (next)
      next->transfer_update(r);
  }
  void new_device(const Device& d) override {
    if (on_new_device)
      on_new_device(d);
    else if (next)
      next->new_device(d);
  }
  void device_status(const std::string& id, bool online) override {
    if (on_device_status)
      on_device_status(id, online);
    else if (next)
      next->device_status(id, online);
  }
  // With on_listening empty and `next` set, listening(5000) becomes next->listening(5000); with
  // both set, only on_listening gets the 5000.
  void listening(int port) override {
    if (on_listening)
      on_listening(port);
    else if (next)
      next->listening(port);
  }
  void listen_failed(int port, bool in_use, const std::string& reason) override {
    if (on_listen_failed)
      on_listen_failed(port, in_use, reason);
    else if (next)
      next->listen_failed(port, in_use, reason);
  }
  void notification(const std::string& title, const std::string& message) override {
    if (on_notification)
      on_notification(title, message);
    else if (next)
      next->notification(title, message);
  }
  void identity_refused(const Device& d) override {
    if (on_identity_refused)
      on_identity_refused(d);
    else if (next)
      next->identity_refused(d);
  }
  void pair_request(const Device& d, const std::string& code, Answer a) override {
    if (on_pair_request)
      on_pair_request(d, code, std::move(a));
    else if (next)
      next->pair_request(d, code, std::move(a));
  }
  // Chosen separately from pair_request: a test that sets only on_pair_request still leaves the
  // outcome to `next`.
  void pair_finished(const Device& d, const Outcome& o) override {
    if (on_pair_finished)
      on_pair_finished(d, o);
    else if (next)
      next->pair_finished(d, o);
  }
  // Has a third branch: with neither target set, the base class receives the Answer, so the
  // question does not end here unanswered.
  void unencrypted_send(const Device& d, Answer a) override {
    if (on_unencrypted_send)
      on_unencrypted_send(d, std::move(a));
    else if (next)
      next->unencrypted_send(d, std::move(a));
    else
      CoreEvents::unencrypted_send(d, std::move(a));
  }
};

}  // namespace lumvex
