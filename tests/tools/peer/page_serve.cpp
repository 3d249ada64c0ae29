/*
 * Runs a page server on its own network loop while the calling thread reads commands from stdin.
 * The server's hooks run apart from that thread, so the reply mode, the held answers and the table
 * of running transfers are shared under one mutex. Start-up goes in order: open the port, add the
 * shares, print the address, then read commands.
 */
#include "page_serve.h"

#include <cstdio>
#include <future>
#include <filesystem>
#include <iostream>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/net/network_loop.h"
#include "core/storage/config.h"
#include "core/support/asio.h"
#include "core/web/page_server.h"

namespace lumvex {

namespace {

// Flushed at each line, so that a test reading through a pipe sees it at once.
void line(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

const char* state_word(TransferState state) {
  switch (state) {
    case TransferState::done:
      return "done";
    case TransferState::declined:
      return "declined";
    case TransferState::cancelled:
      return "cancelled";
    case TransferState::failed:
      return "failed";
    default:
      return "running";
  }
}

// A coroutine of its own, not a lambda: its frame must not refer to a lambda that is gone.
asio::awaitable<void> share_then(PageServer& server, std::vector<std::filesystem::path> paths,
                                 std::promise<void>& done) {
  co_await server.share(std::move(paths));
  done.set_value();
}

}  // namespace

int serve_page(ConfigManager& config, const std::vector<std::string>& flags) {
  int port = 0;
  std::vector<std::filesystem::path> shared;
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (flags[i] == "--port" && i + 1 < flags.size()) {
      port = std::stoi(flags[++i]);
    } else if (flags[i] == "--share" && i + 1 < flags.size()) {
      shared.push_back(std::filesystem::absolute(flags[++i]));
    } else {
      std::cerr << "usage: lumvex-peer page [--port N] [--share PATH]...\n";
      return 2;
    }
  }
  auto* loop = new NetworkLoop();  // never destroyed: the process ends without waiting
  loop->start();
  std::mutex mutex;
  std::string reply = "accept";
  // Questions asked during "hold" wait here until the next "accept" or "decline" answers them all.
  std::vector<Answer> held;
  std::map<TransferId, TransferState> running;
  PageServer* server = nullptr;
  std::promise<std::string> opened;
  loop->post([&] {
    server = new PageServer(loop->executor(), config);
    server->on_upload_request = [&](const BrowserVisitor& v, const BatchQuestion& q, Answer a) {
      line("asked: " + visitor_label(v) + ": " + batch_summary(q));
      std::lock_guard lock(mutex);
      if (reply == "hold")
        held.push_back(std::move(a));
      else
        a(reply == "accept");
    };
    // An unfinished transfer is noted by id so that "cancel" can find it; a finished one leaves
    // the table and gets its "ended" line.
    server->on_transfer_update = [&](const TransferRecord& r) {
      std::lock_guard lock(mutex);
      if (!is_finished(r.state)) {
        running[r.id] = r.state;
        return;
      }
      running.erase(r.id);
      line("ended: " + std::to_string(r.id) + " " + state_word(r.state) + " " +
           std::to_string(r.bytes_done) + "/" + std::to_string(r.size) + " " +
           (r.outcome.ok() ? "ok" : describe(r.outcome, r.peer_name, r.file_name, false)));
    };
    try {
      const PageSession session = server->open(port);
      opened.set_value("http://127.0.0.1:" + std::to_string(session.port) + "/" + session.token +
                       "/");
    } catch (const std::exception& e) {
      // Success and failure share one string, told apart by the seven characters "error: ", which
      // substr(7) later cuts off.
      opened.set_value(std::string("error: ") + e.what());
    }
  });
  const std::string url = opened.get_future().get();
  if (url.rfind("error: ", 0) == 0) {
    std::cerr << "lumvex-peer: cannot listen: " << url.substr(7) << std::endl;
    return 1;
  }
  // Waiting here means the shares are in place before the address is printed, so a reader of that
  // line can fetch them.
  if (!shared.empty()) {
    std::promise<void> done;
    loop->submit("shares", [&] { return share_then(*server, shared, done); });
    done.get_future().wait();
  }
  line("Browser page: " + url);
  std::string command;
  // The end of the input leaves the loop just as "quit" does; an unknown command is ignored.
  while (std::getline(std::cin, command)) {
    if (command == "quit") break;
    if (command == "accept" || command == "decline" || command == "hold") {
      std::lock_guard lock(mutex);
      reply = command;
      if (command != "hold") {
        for (auto& answer : held) answer(command == "accept");
        held.clear();
      }
    } else if (command == "cancel") {
      std::promise<void> done;
      loop->post([&] {
        // The ids are copied and the lock released before cancelling, because the update hook
        // takes the same mutex and erases from this table.
        std::vector<TransferId> ids;
        {
          std::lock_guard lock(mutex);
          for (const auto& [id, state] : running) ids.push_back(id);
        }
        for (const TransferId id : ids) server->cancel(id);
        done.set_value();
      });
      done.get_future().wait();
    } else if (command == "receive off" || command == "receive on") {
      const bool on = command == "receive on";
      // The flag is captured by value since it goes out of scope at once; nothing waits for this
      // change, unlike "cancel".
      loop->post([&, on] { server->set_receiving(on); });
    }
  }
  // Ends here, with everything the loop's callbacks refer to still in place: returning would
  // destroy it while they may still run.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace lumvex
