#pragma once
// How a look for devices on this computer's own networks went: for the desktop side, which
// reports it once the scan has ended. The devices it found arrived on their own meanwhile.
#include <string>
#include <vector>

namespace lumvex {

struct NetworkScan {
  // The networks asked, as "192.168.1.0/24"; empty when no network connection is up.
  std::vector<std::string> networks;
  int addresses = 0;       // addresses on them, this computer's own left out
  int tried = 0;           // of those, the ones asked before the scan's time ran out
  int found = 0;           // lumvex devices that answered, other than this one
  bool cut_short = false;  // the time ran out before every address had answered
};

}  // namespace lumvex
