#pragma once
// lumvex-peer page: the browser page's server alone, for the browser tests and benchmarks.
#include <string>
#include <vector>

namespace lumvex {

class ConfigManager;

// Serves the page until stdin closes or a stop signal comes. Prints "Browser page: URL"
// once it listens, then one line per question ("asked: …") and per finished transfer
// ("ended: {id} {state} {bytes}/{size} {reason}"). Reads commands from stdin, one per line:
// "accept" and "decline" set how the next questions are answered (accept at first),
// "hold" leaves them waiting, "cancel" stops every running browser transfer, "receive off"
// and "receive on", "quit". Returns only on a failure to start; "quit" or the end of the
// input ends the process.
int serve_page(ConfigManager& config, const std::vector<std::string>& flags);

}  // namespace lumvex
