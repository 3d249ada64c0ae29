#pragma once
// Reading another device's mDNS advertisement. Kept apart from the discovery machinery so
// that what a stranger on the network can put in a TXT record is checked on bytes alone.
#include <optional>
#include <stdexcept>
#include <string>

#include "core/storage/config.h"
#include "core/discovery/mdns.h"

namespace lumvex {

// Why one advertisement was passed over; never leaves the notification.
struct BadAdvertisement : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The TXT value for `key`, or "" when the record lacks the key. Throws BadAdvertisement for
// a key announced without a value or a value that is not UTF-8.
std::string txt_text(const ServiceInfo& info, const std::string& key);

// The device a resolved advertisement announces, online, `last_seen` left for the caller.
// Nothing when it announces none worth hearing: no TXT record, our own id, no address.
// Throws BadAdvertisement as txt_text does.
std::optional<Device> device_from_advertisement(const ServiceInfo& info,
                                                const std::string& own_device_id);

}  // namespace lumvex
