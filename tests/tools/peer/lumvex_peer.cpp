// lumvex-peer: a headless device for tests and benchmarks. It reads the settings of the
// HOME it runs in, like the program, and runs the transfer server or one client operation.
//
//   lumvex-peer [--plain] [--no-tls] [--no-xxh3] serve [--auto-accept] [--allow-browse] [--discovery
//               [--health-interval S]]
//   lumvex-peer [--plain] [--no-tls] [--no-xxh3] [--no-retry] send HOST PORT PATH...
//   lumvex-peer list HOST PORT [PATH]
//   lumvex-peer download HOST PORT PATH
//   lumvex-peer ping HOST PORT
//   lumvex-peer link ADDRESS        this device's pairing link, for others to reach it at ADDRESS
//   lumvex-peer enrol LINK          enrols the link's device, its certificate confirmed as the
//                                   link says (what Add Device does with a link)
//   lumvex-peer [--plain] [--no-tls] [--no-xxh3] [--no-retry] send-enrolled ID PATH... | ping-enrolled ID
//                                   as send and ping, to the enrolled device ID, held to its pin
//   lumvex-peer page [--port N] [--share PATH]...   (the browser page's server alone)
//   lumvex-peer checks    (why devices may not see this one: each check, as the window has it)
//   --stall S before any command: the seconds a stream or a reply may stand still
//
// A server sent SIGHUP puts the settings of "apply.json" in its config folder to work, as
// the program's Settings window does ({"device_name": "...", "port": N}): the listener
// moves, the settings are saved, discovery advertises anew; it prints "settings applied" or
// "settings port refused: {reason}".
//
// --plain makes it a device of the base protocol only: it names no extensions and takes
// none. --no-tls keeps the other extensions but leaves the connection unencrypted (for
// measuring what encryption costs); --no-xxh3 keeps them but checks files with SHA-256, as
// a lumvex of before the faster digest does. `send` sends files and folders as one transfer where the
// receiver takes batches. Like the program's sends, it tries again by itself after a lost
// connection, a stall or an absent receiver (5 s, 15 s, 30 s, then every minute, for up to
// 30 minutes), saying so on stderr each time; --no-retry makes the first failure the end.
//
// Client commands exit 0 on success and 1 on the operation's failure result; 2 is a usage
// error.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/api/console.h"
#include "core/api/core.h"
#include "core/api/pairing_link.h"
#include "core/net/network_loop.h"
#include "core/storage/config.h"
#include "core/support/asio.h"
#include "core/support/json_text.h"
#include "core/transfer/send_retrying.h"
#include "core/transfer/transfer.h"
#include "discovery_serve.h"
#include "page_serve.h"

using namespace lumvex;

namespace {

bool no_tls = false;
bool no_xxh3 = false;
bool no_retry = false;
// --stall S: how long a stream or a reply may not move before it counts as stalled (tests
// that stop a process for longer than that).
std::optional<std::chrono::milliseconds> stall_limit;

const char* state_word(CheckState state) {
  return state == CheckState::ok ? "ok" : state == CheckState::problem ? "problem" : "unknown";
}

// One line per check, "TOPIC: STATE: sentence", then its details and each command of its fix
// indented under it ("  LABEL: command").
int print_checks() {
  std::unique_ptr<Core> core = make_core();
  std::promise<std::vector<Check>> done;
  core->run_checks([&](const std::vector<Check>& checks) { done.set_value(checks); });
  for (const Check& check : done.get_future().get()) {
    std::cout << topic_name(check.topic) << ": " << state_word(check.state) << ": "
              << check.sentence << '\n';
    for (const std::string& line : check.lines) std::cout << "  " << line << '\n';
    if (check.fix)
      for (const auto& command : check.fix->commands) {
        std::cout << "  " << check.fix->label << ":";
        for (const std::string& word : command) std::cout << ' ' << word;
        std::cout << '\n';
      }
  }
  std::cout.flush();
  std::_Exit(0);
}

int usage() {
  std::cerr << "usage: lumvex-peer [--plain] [--no-tls] [--no-xxh3] serve [--auto-accept] [--allow-browse] "
               "[--discovery "
               "[--health-interval S]]\n"
               "       lumvex-peer [--plain] [--no-tls] [--no-xxh3] [--no-retry] send HOST PORT PATH...\n"
               "       (before the command: --stall S, the seconds a stream may stand still)\n"
               "       lumvex-peer list HOST PORT [PATH]\n"
               "       lumvex-peer download HOST PORT PATH\n"
               "       lumvex-peer ping HOST PORT\n"
               "       lumvex-peer link ADDRESS | enrol LINK\n"
               "       lumvex-peer [--plain] [--no-tls] [--no-xxh3] [--no-retry] send-enrolled ID PATH...\n"
               "       lumvex-peer ping-enrolled ID\n"
               "       lumvex-peer page [--port N] [--share PATH]...\n"
               "       lumvex-peer checks\n";
  return 2;
}

// Ends the process without waiting for the loop or its connections, as the program does.
[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// What the Settings window's Save does to a running device, on the loop.
asio::awaitable<std::string> apply_settings(ConfigManager* config, TransferService* service,
                                            DeviceDiscovery* discovery, std::string name,
                                            int port) {
  AppConfig settings = config->config();
  std::string result = "settings applied";
  if (port != settings.port) {
    try {
      auto move = service->move_listener(port);
      co_await std::move(move);
      settings.port = port;
    } catch (const std::exception& e) {
      result = std::string("settings port refused: ") + e.what();
    }
  }
  settings.device_name = name;
  config->save_config(settings);
  if (discovery) discovery->readvertise();
  co_return result;
}

void apply_settings_file(ConfigManager& config, NetworkLoop& loop, TransferService& service,
                         PrintingDiscovery* discovery) {
  std::ifstream in(config.folder() / "apply.json");
  const auto wanted = nlohmann::json::parse(in, nullptr, false);
  if (!wanted.is_object()) {
    console_line("settings unreadable: apply.json");
    return;
  }
  auto applied = asio::co_spawn(
      loop.context(),
      apply_settings(&config, &service, discovery ? discovery->discovery.get() : nullptr,
                     wanted.value("device_name", config.config().device_name),
                     wanted.value("port", config.config().port)),
      asio::use_future);
  console_line(applied.get());
}

int serve(ConfigManager& config, const std::vector<std::string>& flags, bool plain) {
  bool auto_accept = false, allow_browse = false, discovery = false;
  std::chrono::milliseconds health_interval{HEALTH_CHECK_INTERVAL * 1000};
  for (std::size_t i = 0; i < flags.size(); ++i) {
    const auto& flag = flags[i];
    if (flag == "--auto-accept") {
      auto_accept = true;
    } else if (flag == "--allow-browse") {
      allow_browse = true;
    } else if (flag == "--discovery") {
      discovery = true;
    } else if (flag == "--health-interval" && i + 1 < flags.size()) {
      health_interval =
          std::chrono::milliseconds(static_cast<long long>(std::atof(flags[++i].c_str()) * 1000));
    } else {
      return usage();
    }
  }
  // Block the stop signals before the loop's thread starts, so only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto* loop = new NetworkLoop();  // never destroyed: the process ends without waiting
  auto* service = new TransferService(config);
  service->extensions = !plain;
  service->features.tls = !no_tls;
  service->features.xxh3 = !no_xxh3;
  if (stall_limit) service->limits.stream_stall = *stall_limit;
  if (auto_accept) {
    // As the desktop program's own setting does: no question is asked at all.
    AppConfig settings = config.config();
    settings.auto_accept = true;
    config.save_config(settings);
  }
  if (allow_browse) {
    service->on_browse_request = [](const Device&, Answer answer) { answer(true); };
  }
  loop->start();
  auto started = asio::co_spawn(loop->context(), service->start_server(), asio::use_future);
  try {
    started.get();
  } catch (const std::exception& error) {
    std::cerr << "lumvex-peer: cannot listen: " << error.what() << std::endl;
    finish(1);
  }
  // Discovery starts once the server listens, as in the program.
  std::unique_ptr<PrintingDiscovery> running_discovery;
  if (discovery) running_discovery = start_printing_discovery(config, *loop, health_interval);
  int signal = 0;
  while (sigwait(&stop_signals, &signal) == 0 && signal == SIGHUP)
    apply_settings_file(config, *loop, *service, running_discovery.get());
  if (running_discovery) running_discovery->stop();
  finish(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool plain = false;
  for (; !args.empty() && (args[0] == "--plain" || args[0] == "--no-tls" ||
                           args[0] == "--no-xxh3" || args[0] == "--no-retry" ||
                           args[0] == "--stall");
       args.erase(args.begin())) {
    if (args[0] == "--stall") {
      if (args.size() < 2) return usage();
      stall_limit = std::chrono::milliseconds(static_cast<long>(std::stod(args[1]) * 1000));
      args.erase(args.begin());
    } else if (args[0] == "--plain")
      plain = true;
    else if (args[0] == "--no-tls")
      no_tls = true;
    else if (args[0] == "--no-xxh3")
      no_xxh3 = true;
    else
      no_retry = true;
  }
  if (args.empty()) return usage();
  std::string command = args[0];
  if (command == "serve") {
    ConfigManager config;
    return serve(config, {args.begin() + 1, args.end()}, plain);
  }
  if (command == "checks") return print_checks();
  if (command == "page") {
    ConfigManager config;
    finish(serve_page(config, {args.begin() + 1, args.end()}));
  }

  if (command == "link" || command == "enrol") {
    if (args.size() != 2) return usage();
    ConfigManager config;
    TransferService service(config);
    const AppConfig settings = config.config();
    if (command == "link") {
      std::cout << make_pairing_link({args[1], settings.port, settings.device_id,
                                      service.identity().fingerprint, settings.device_name})
                << std::endl;
      finish(0);
    }
    PairingLink link;
    try {
      link = parse_pairing_link(args[1]);
    } catch (const PairingLinkError& error) {
      std::cerr << "Not a pairing link: " << error.what() << std::endl;
      finish(1);
    }
    Device device;
    device.id = link.device_id;
    device.name = link.name;
    device.host = link.host;
    device.port = link.port;
    // Confirmed before it is enrolled, as the tray does: no contact without the pin.
    service.trust().confirm(device.id, link.fingerprint);
    service.trust().flush();
    config.add_device(device);
    std::cout << "enrolled " << device.id << std::endl;
    finish(0);
  }
  std::optional<Device> enrolled;
  if (command == "send-enrolled" || command == "ping-enrolled") {
    if (args.size() < 2 || (command == "send-enrolled") != (args.size() > 2)) return usage();
    ConfigManager registry;
    enrolled = registry.get_device(args[1]);
    if (!enrolled) {
      std::cerr << "No enrolled device " << args[1] << std::endl;
      finish(1);
    }
    // The rest goes as send or ping does, HOST and PORT taken from the registry.
    command = command == "send-enrolled" ? "send" : "ping";
    args[0] = command;
    args[1] = enrolled->host;
    args.insert(args.begin() + 2, std::to_string(enrolled->port));
  }

  const std::size_t min_args = command == "ping" ? 3 : command == "list" ? 3 : 4;
  const std::size_t max_args = command == "ping" ? 3 : command == "send" ? args.size() : 4;
  if ((command != "send" && command != "list" && command != "download" && command != "ping") ||
      args.size() < min_args || args.size() > max_args) {
    return usage();
  }
  Device device;
  device.id = "peer";
  device.name = args[1];
  device.host = args[1];
  try {
    device.port = std::stoi(args[2]);
  } catch (const std::exception&) {
    return usage();
  }
  if (enrolled) device = *enrolled;

  ConfigManager config;
  auto* loop = new NetworkLoop();
  auto* service = new TransferService(config);
  service->extensions = !plain;
  service->features.tls = !no_tls;
  service->features.xxh3 = !no_xxh3;
  if (stall_limit) service->limits.stream_stall = *stall_limit;
  loop->start();
  bool ok = false;
  // Why it failed, the way a user of the program would read it.
  const auto say_why = [&](const Outcome& outcome, const std::string& file, bool upload) {
    if (!outcome) std::cerr << "Failed: " << describe(outcome, device.name, file, upload) << '\n';
  };
  if (command == "send") {
    const std::vector<std::string> paths(args.begin() + 3, args.end());
    auto* retries = new SendRetries(*service);  // never destroyed, as the loop
    service->on_transfer_update = [retries](const TransferRecord& r) { retries->pass(r); };
    retries->on_waiting = [](const TransferRecord& waiting, std::chrono::milliseconds wait) {
      std::cerr << capitalized(waiting.reason_text()) << "; retrying in "
                << (wait.count() + 999) / 1000 << " s (attempt " << waiting.attempt << ")"
                << std::endl;
    };
    const Outcome sent = run_and_wait(*loop, [&] {
      return no_retry ? service->send_paths_to_device(device, paths)
                      : retries->send(device, paths, TransferService::new_transfer_id());
    });
    say_why(sent, args[3], true);
    ok = sent.ok();
  } else if (command == "list") {
    auto listing = run_and_wait(
        *loop, [&] { return service->list_remote_dir(device, args.size() > 3 ? args[3] : ""); });
    if (listing)
      std::cout << dump_wire(*listing) << std::endl;
    else
      say_why(listing.outcome(), args.size() > 3 ? args[3] : "", false);
    ok = listing.has_value();
  } else if (command == "download") {
    auto saved =
        run_and_wait(*loop, [&] { return service->download_from_device(device, args[3]); });
    if (saved)
      std::cout << *saved << std::endl;
    else
      say_why(saved.outcome(), args[3], false);
    ok = saved.has_value();
  } else {
    const Outcome answer = run_and_wait(*loop, [&] { return service->ping_device(device); });
    say_why(answer, "", false);
    ok = answer.ok();
  }
  finish(ok ? 0 : 1);
}
