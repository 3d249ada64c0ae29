// The mDNS facility on the system's avahi-daemon, through libavahi-client and an
// AvahiThreadedPoll: every Avahi callback runs on the poll's own thread, and so do the
// listener's notifications.
//
// Locking, the one rule of this file: every Avahi call and every member below is used
// under the threaded poll's lock. The poll holds that lock itself while it runs our
// callbacks, and taking it again there aborts the process; calls from any other thread
// take it (PollLock) around what they do. A thread-local depth counter, raised by each
// callback (CallbackScope), tells the two situations apart. The one exception is the
// resolve() waiters' handshake, which has its own mutex because a waiter must not hold
// the poll's lock while it sleeps.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "core/discovery/mdns.h"

namespace lumvex {
namespace {

// Longest DNS label, and so the longest instance name Avahi accepts.
constexpr std::size_t MAX_INSTANCE_BYTES = 63;
// How long a resolve of a service not yet heard may block its caller.
constexpr auto RESOLVE_WAIT = std::chrono::seconds(3);

thread_local int t_callback_depth = 0;

struct CallbackScope {
  CallbackScope() { ++t_callback_depth; }
  ~CallbackScope() { --t_callback_depth; }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;
};

class PollLock {
 public:
  explicit PollLock(AvahiThreadedPoll* poll) : poll_(t_callback_depth > 0 ? nullptr : poll) {
    if (poll_) avahi_threaded_poll_lock(poll_);
  }
  ~PollLock() {
    if (poll_) avahi_threaded_poll_unlock(poll_);
  }
  PollLock(const PollLock&) = delete;
  PollLock& operator=(const PollLock&) = delete;

 private:
  AvahiThreadedPoll* poll_;
};

// "_lumvex._tcp.local." -> {"_lumvex._tcp", "local"}
std::pair<std::string, std::string> split_type(std::string type) {
  while (!type.empty() && type.back() == '.') type.pop_back();
  for (const char* proto : {"._tcp", "._udp"}) {
    auto pos = type.find(proto);
    if (pos != std::string::npos) {
      auto end = pos + 5;
      std::string domain = end < type.size() ? type.substr(end + 1) : "local";
      return {type.substr(0, end), domain.empty() ? "local" : domain};
    }
  }
  return {type, "local"};
}

std::string full_name(const std::string& instance, const std::string& type,
                      const std::string& domain) {
  return instance + "." + type + "." + domain + ".";
}

// The instance label of "{instance}.{type}.{domain}.", or the text itself when it does
// not end in the type.
std::string instance_of(const std::string& name, const std::string& type,
                        const std::string& domain) {
  std::string suffix = "." + type + "." + domain;
  std::string n = name;
  if (!n.empty() && n.back() == '.') n.pop_back();
  if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
    return n.substr(0, n.size() - suffix.size());
  return n;
}

// Cuts at a character boundary so that a long UTF-8 name still forms a valid label.
std::string cut_utf8(const std::string& s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string error_text(int err) {
  return avahi_strerror(err);
}

// Owners of the Avahi handles. Freeing a client frees what was made from it, so the
// members of AvahiFacility are declared client first: its browser, group and resolvers
// go before it.
template <typename T, void (*Free)(T*)>
struct AvahiFree {
  void operator()(T* p) const { Free(p); }
};
template <typename T, auto Free>
struct AvahiFreeInt {
  void operator()(T* p) const { (void)Free(p); }
};
using PollPtr =
    std::unique_ptr<AvahiThreadedPoll, AvahiFree<AvahiThreadedPoll, avahi_threaded_poll_free>>;
using ClientPtr = std::unique_ptr<AvahiClient, AvahiFree<AvahiClient, avahi_client_free>>;
using GroupPtr =
    std::unique_ptr<AvahiEntryGroup, AvahiFreeInt<AvahiEntryGroup, avahi_entry_group_free>>;
using BrowserPtr = std::unique_ptr<AvahiServiceBrowser,
                                   AvahiFreeInt<AvahiServiceBrowser, avahi_service_browser_free>>;
using ResolverPtr =
    std::unique_ptr<AvahiServiceResolver,
                    AvahiFreeInt<AvahiServiceResolver, avahi_service_resolver_free>>;
using TxtPtr = std::unique_ptr<AvahiStringList, AvahiFree<AvahiStringList, avahi_string_list_free>>;

}  // namespace

class AvahiFacility final : public MdnsFacility {
 public:
  AvahiFacility() {
    poll_.reset(avahi_threaded_poll_new());
    if (!poll_) throw MdnsError("cannot create the Avahi poll");
    int err = 0;
    // The first client callback runs right here, on this thread, before the poll runs.
    client_.reset(avahi_client_new(avahi_threaded_poll_get(poll_.get()), AvahiClientFlags(0),
                                   &client_cb, this, &err));
    if (!client_) throw MdnsError(error_text(err));
    if (avahi_threaded_poll_start(poll_.get()) < 0)
      throw MdnsError("cannot start the Avahi poll thread");
    constructed_ = true;
  }

  ~AvahiFacility() override { close(); }

  void register_service(const ServiceInfo& info) override {
    PollLock lock(poll_.get());
    if (!client_) throw MdnsError("mDNS facility closed");
    if (failed_) throw MdnsError(failure_text_);
    auto [type, domain] = split_type(info.type);
    record_ = info;
    record_type_ = type;
    record_domain_ = domain;
    instance_ = cut_utf8(instance_of(info.name, type, domain), MAX_INSTANCE_BYTES);
    // Before the daemon has settled its host name, the client callback publishes the
    // record once it reaches the running state.
    if (avahi_client_get_state(client_.get()) != AVAHI_CLIENT_S_RUNNING) return;
    int err = publish(client_.get());
    if (err < 0) {
      record_.reset();
      throw MdnsError(error_text(err));
    }
  }

  void unregister_service(const ServiceInfo&) override {
    if (!poll_) return;
    PollLock lock(poll_.get());
    record_.reset();
    group_.reset();
  }

  void browse(const std::string& type, MdnsListener* listener) override {
    PollLock lock(poll_.get());
    if (!client_) throw MdnsError("mDNS facility closed");
    if (failed_) throw MdnsError(failure_text_);
    auto [svc, domain] = split_type(type);
    browse_type_ = type;
    listener_ = listener;
    browser_.reset(avahi_service_browser_new(
        client_.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, svc.c_str(),
        domain == "local" ? nullptr : domain.c_str(), AvahiLookupFlags(0), &browse_cb, this));
    if (!browser_) throw MdnsError(error_text(avahi_client_errno(client_.get())));
  }

  std::optional<ServiceInfo> resolve(const std::string& type, const std::string& name) override {
    std::shared_ptr<OneShot> shot;
    {
      PollLock lock(poll_.get());
      if (!client_ || failed_) return std::nullopt;
      for (auto& [key, found] : found_)
        if (key.second == name && found.info) return found.info;
      // Our own thread cannot wait for a callback that it would have to run itself.
      if (t_callback_depth > 0) return std::nullopt;
      auto [svc, domain] = split_type(type);
      shot = std::make_shared<OneShot>();
      shot->self = this;
      shot->type = type;
      shot->name = name;
      shot->resolver.reset(avahi_service_resolver_new(
          client_.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, instance_of(name, svc, domain).c_str(),
          svc.c_str(), domain.c_str(), AVAHI_PROTO_INET, AvahiLookupFlags(0), &oneshot_cb,
          shot.get()));
      if (!shot->resolver) return std::nullopt;
      std::lock_guard g(wait_mutex_);
      ++waiters_;
    }
    std::unique_lock g(wait_mutex_);
    wait_cv_.wait_for(g, RESOLVE_WAIT, [&] { return shot->done || closing_; });
    bool closing = closing_;
    g.unlock();
    if (!closing) {
      PollLock lock(poll_.get());
      shot->resolver.reset();
    }
    g.lock();
    --waiters_;
    wait_cv_.notify_all();
    return shot->info;
  }

  void close() override {
    if (!poll_) return;
    {
      std::unique_lock g(wait_mutex_);
      closing_ = true;
      wait_cv_.notify_all();
      wait_cv_.wait(g, [&] { return waiters_ == 0; });
    }
    // Once the poll's thread has ended, nothing runs our callbacks and no lock is needed.
    avahi_threaded_poll_stop(poll_.get());
    found_.clear();
    browser_.reset();
    group_.reset();
    client_.reset();
    poll_.reset();
  }

 private:
  // A service heard on one interface, with the resolver that keeps its data current.
  struct Found {
    AvahiIfIndex interface = AVAHI_IF_UNSPEC;
    std::string name;  // full name
    ResolverPtr resolver;
    std::optional<ServiceInfo> info;
    AvahiFacility* self = nullptr;
  };

  struct OneShot {
    AvahiFacility* self = nullptr;
    std::string type, name;
    ResolverPtr resolver;
    std::optional<ServiceInfo> info;
    bool done = false;
  };

  using Key = std::pair<AvahiIfIndex, std::string>;

  static ServiceInfo make_info(const std::string& type, const std::string& name,
                               const AvahiAddress* a, uint16_t port, AvahiStringList* txt) {
    ServiceInfo info;
    info.type = type;
    info.name = name;
    info.port = port;
    if (a) {
      char text[AVAHI_ADDRESS_STR_MAX];
      avahi_address_snprint(text, sizeof text, a);
      info.addresses.emplace_back(text);
    }
    for (AvahiStringList* l = txt; l; l = avahi_string_list_get_next(l)) {
      if (avahi_string_list_get_size(l) == 0) continue;  // the empty TXT record of RFC 6763
      char* key = nullptr;
      char* value = nullptr;
      size_t size = 0;
      if (avahi_string_list_get_pair(l, &key, &value, &size) < 0) continue;
      if (value)
        info.properties.emplace_back(key, std::string(value, size));
      else
        info.keys_without_value.emplace_back(key);
      avahi_free(key);
      avahi_free(value);
    }
    return info;
  }

  // Publishes record_ under instance_, stepping to Avahi's alternative names while the
  // name is taken on this daemon. Caller holds the lock or runs in a callback.
  int publish(AvahiClient* client) {
    if (!group_) {
      group_.reset(avahi_entry_group_new(client, &group_cb, this));
      if (!group_) return avahi_client_errno(client);
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
      TxtPtr txt;
      // avahi_string_list_add_* prepends, so build back to front to keep the order.
      for (auto it = record_->properties.rbegin(); it != record_->properties.rend(); ++it)
        txt.reset(avahi_string_list_add_pair_arbitrary(
            txt.release(), it->first.c_str(), reinterpret_cast<const uint8_t*>(it->second.data()),
            it->second.size()));
      int err = avahi_entry_group_add_service_strlst(
          group_.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0), instance_.c_str(),
          record_type_.c_str(), record_domain_ == "local" ? nullptr : record_domain_.c_str(),
          nullptr, static_cast<uint16_t>(record_->port), txt.get());
      if (err == AVAHI_ERR_COLLISION) {
        rename();
        continue;
      }
      if (err < 0) return err;
      return avahi_entry_group_commit(group_.get());
    }
    return AVAHI_ERR_COLLISION;
  }

  void rename() {
    char* alt = avahi_alternative_service_name(instance_.c_str());
    instance_ = alt;
    avahi_free(alt);
  }

  void fail(const std::string& text) {
    if (failed_) return;
    failed_ = true;
    failure_text_ = text;
    if (constructed_ && on_failure) on_failure(text);
  }

  static void client_cb(AvahiClient* c, AvahiClientState state, void* userdata) {
    CallbackScope scope;
    auto* self = static_cast<AvahiFacility*>(userdata);
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        if (self->record_ && (!self->group_ || avahi_entry_group_is_empty(self->group_.get()))) {
          int err = self->publish(c);
          if (err < 0) self->fail(error_text(err));
        }
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The host name changes; the record is published again once it is settled.
        if (self->group_) avahi_entry_group_reset(self->group_.get());
        break;
      case AVAHI_CLIENT_FAILURE:
        self->fail(error_text(avahi_client_errno(c)));
        break;
      case AVAHI_CLIENT_CONNECTING:
        break;
    }
  }

  static void group_cb(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
    CallbackScope scope;
    auto* self = static_cast<AvahiFacility*>(userdata);
    if (self->group_ && g != self->group_.get()) return;
    switch (state) {
      case AVAHI_ENTRY_GROUP_COLLISION: {
        // Another host has our name: both devices stay visible, ours as "name #2".
        if (!self->record_) break;
        self->rename();
        avahi_entry_group_reset(g);
        int err = self->publish(avahi_entry_group_get_client(g));
        if (err < 0) self->fail(error_text(err));
        break;
      }
      case AVAHI_ENTRY_GROUP_FAILURE:
        self->fail(error_text(avahi_client_errno(avahi_entry_group_get_client(g))));
        break;
      default:
        break;
    }
  }

  static void browse_cb(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiBrowserEvent event, const char* name, const char* type,
                        const char* domain, AvahiLookupResultFlags, void* userdata) {
    CallbackScope scope;
    auto* self = static_cast<AvahiFacility*>(userdata);
    if (event == AVAHI_BROWSER_NEW) {
      Key key{interface, full_name(name, type, domain)};
      if (self->found_.count(key)) return;
      auto& found = self->found_[key];
      found.interface = interface;
      found.name = key.second;
      found.self = self;
      // Kept open: it reports again whenever the service's data changes.
      found.resolver.reset(avahi_service_resolver_new(self->client_.get(), interface, protocol,
                                                      name, type, domain, AVAHI_PROTO_INET,
                                                      AvahiLookupFlags(0), &resolve_cb, &found));
      if (!found.resolver) self->found_.erase(key);
    } else if (event == AVAHI_BROWSER_REMOVE) {
      std::string full = full_name(name, type, domain);
      auto it = self->found_.find(Key{interface, full});
      if (it == self->found_.end()) return;
      bool was_resolved = it->second.info.has_value();
      self->found_.erase(it);
      if (was_resolved && !self->resolved_anywhere(full) && self->listener_)
        self->listener_->service_removed(self->browse_type_, full);
    } else if (event == AVAHI_BROWSER_FAILURE) {
      self->fail(error_text(avahi_client_errno(self->client_.get())));
    }
  }

  bool resolved_anywhere(const std::string& full) const {
    for (auto& [key, found] : found_)
      if (key.second == full && found.info) return true;
    return false;
  }

  static void resolve_cb(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol,
                         AvahiResolverEvent event, const char*, const char*, const char*,
                         const char*, const AvahiAddress* a, uint16_t port, AvahiStringList* txt,
                         AvahiLookupResultFlags, void* userdata) {
    CallbackScope scope;
    auto* found = static_cast<Found*>(userdata);
    auto* self = found->self;
    if (event != AVAHI_RESOLVER_FOUND) {
      // Not resolvable (for now): forget the resolver, keep the entry for its removal.
      found->resolver.reset();
      return;
    }
    bool known = self->resolved_anywhere(found->name);
    found->info = make_info(self->browse_type_, found->name, a, port, txt);
    if (!self->listener_) return;
    if (known)
      self->listener_->service_updated(*found->info);
    else
      self->listener_->service_added(*found->info);
  }

  static void oneshot_cb(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol,
                         AvahiResolverEvent event, const char*, const char*, const char*,
                         const char*, const AvahiAddress* a, uint16_t port, AvahiStringList* txt,
                         AvahiLookupResultFlags, void* userdata) {
    CallbackScope scope;
    auto* shot = static_cast<OneShot*>(userdata);
    std::optional<ServiceInfo> info;
    if (event == AVAHI_RESOLVER_FOUND) info = make_info(shot->type, shot->name, a, port, txt);
    shot->resolver.reset();
    std::lock_guard g(shot->self->wait_mutex_);
    shot->info = std::move(info);
    shot->done = true;
    shot->self->wait_cv_.notify_all();
  }

  // Declared in the order they are made; destroyed in reverse, client after its children.
  PollPtr poll_;
  ClientPtr client_;
  GroupPtr group_;
  BrowserPtr browser_;
  bool constructed_ = false;
  bool failed_ = false;
  std::string failure_text_;

  std::optional<ServiceInfo> record_;
  std::string record_type_, record_domain_, instance_;

  MdnsListener* listener_ = nullptr;
  std::string browse_type_;
  // After browser_: freed before the client. std::map: entries stay put, resolvers point at them.
  std::map<Key, Found> found_;

  // Callers blocked in resolve() of a service not yet heard; close() waits them out.
  std::mutex wait_mutex_;
  std::condition_variable wait_cv_;
  int waiters_ = 0;
  bool closing_ = false;
};

std::unique_ptr<MdnsFacility> make_avahi_facility() {
  return std::make_unique<AvahiFacility>();
}

}  // namespace lumvex
