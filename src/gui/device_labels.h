#pragma once
// How devices are named on screen. Names come from other computers (their HELLO, their
// advertisement) and may be any length: every window shows them cut to a readable size.
// GUI thread (pure functions; any thread would do).
#include <QString>
#include <QStringList>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/devices.h"

namespace lumvex {

// Longest name shown whole, in characters; a longer one is cut and ends in "…".
inline constexpr int SHOWN_NAME_MAX = 64;

// `name` for a menu, notice or message box: at most SHOWN_NAME_MAX characters, control
// characters as spaces, format characters written out ("\u202E"). Costs the same for a
// name of a megabyte as for one of ten bytes.
QString shown_name(std::string_view name);

// A label for each of `devices`, in order, all different, so that a list of them can be
// chosen from: a name that several devices share gets the device's address, "Bob
// (192.168.1.5)", and an entry whose pinned identity no longer answers (`old_identity`)
// says so, "Bob (192.168.1.5, old identity)".
QStringList device_choices(const std::vector<Device>& devices,
                           const std::function<bool(const std::string& id)>& old_identity = {});

}  // namespace lumvex
