// What the Transfers window costs while a big file comes in. A real tray over a real core
// (auto-accept on, HOME in a temporary folder) receives a file over loopback from a second
// transfer service on its own loop in this process, in interleaved rounds with the window
// hidden and shown. The GUI thread runs its own event loop throughout, as the program's
// does, with a 5 ms timer whose lateness tells how long events wait.
//
// Figures: the receive time with the window open against closed (the median of the rounds
// of each, bound 1.05), and the timer's lateness while the window is open (p99, bound
// 20 ms). The median rather than the best: on a shared machine a round is as likely to be
// lucky as to be slowed, and one lucky round would decide the best.
//
// A receive's time is taken where the core reports it, on the network loop, so a slow GUI
// thread shows up in it only by taking CPU time from the transfer.
//
// Usage: bench_gui_transfers [size_MiB] [rounds_each]
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app/app_core.h"
#include "support/configured_home.h"
#include "support/hook_events.h"
#include "core/discovery/mdns.h"
#include "gui/tray.h"

using namespace lumvex;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int TICK_MS = 5;
constexpr int ROUND_LIMIT_MS = 180000;

std::unique_ptr<MdnsFacility> no_mdns() {
  throw MdnsError("mDNS is off in this benchmark");
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double thread_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The nearest-rank percentile `p` (0..1) of `values`.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

void make_file(const fs::path& path, long mib) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  for (long i = 0; i < mib; ++i) {
    block[0] = static_cast<char>(i);
    block[block.size() / 2] = static_cast<char>(i >> 8);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

// The CPU time of the loop's thread so far.
double loop_cpu_seconds(NetworkLoop& loop) {
  std::promise<double> cpu;
  auto answer = cpu.get_future();
  loop.post([&cpu] { cpu.set_value(thread_cpu_seconds()); });
  return answer.get();
}

// The coroutine takes its arguments by value: a lambda's captures would be gone by the
// time it resumes.
asio::awaitable<void> send_and_tell(TransferService& sender, Device device, std::string path,
                                    std::function<void(Outcome)> done) {
  Outcome outcome = co_await sender.send_file_to_device(std::move(device), std::move(path));
  done(std::move(outcome));
}

// One receive as the core reported it, on the loop: its first record and its last.
struct Span {
  Clock::time_point start{};
  Clock::time_point end{};
  bool done = false;
};

struct Round {
  bool open = false;
  double receive_s = 0;
  double send_s = 0;      // the sender's whole operation, checksum and answer included
  // CPU time over the round: the GUI thread's, the receiving and the sending loop's, and
  // the whole process's.
  double gui_cpu_s = 0;
  double receiver_cpu_s = 0;
  double sender_cpu_s = 0;
  double all_cpu_s = 0;
  long records = 0;       // records that reached the tray's list
  std::vector<double> lateness_ms;  // of the ticks that fell within the receive
};

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);

  QTemporaryDir dir;
  const fs::path home = dir.path().toStdString();
  qputenv("HOME", dir.path().toUtf8());
  const fs::path received = home / "received";
  const fs::path payload = home / "outbox" / "payload.bin";
  fs::create_directories(payload.parent_path());
  make_file(payload, mib);

  auto loop = std::make_unique<NetworkLoop>();
  loop->start();
  auto core = std::make_unique<AppCore>(*loop, no_mdns);
  test::configure_device(core->config_manager(), "Desk", received, true);
  auto tray = std::make_unique<SystemTrayApp>(*core);
  tray->setup_tray(&app);

  // The tray's hook stays as it is; the times are noted on the loop before it runs.
  std::mutex span_mutex;
  Span span;
  HookEvents timed;
  timed.next = core->events();
  timed.on_transfer_update = [&span_mutex, &span, forward = timed.next](const TransferRecord& r) {
    if (r.direction == TransferDirection::receive) {
      const auto now = Clock::now();
      std::lock_guard lock(span_mutex);
      if (span.start == Clock::time_point{}) span.start = now;
      if (r.finished()) {
        span.end = now;
        span.done = r.state == TransferState::done;
      }
    }
    forward->transfer_update(r);
  };
  core->set_events(&timed);

  {
    QEventLoop events;
    QObject::connect(tray.get(), &SystemTrayApp::notified, &events,
                     [&](const QString& title, const QString& message) {
                       if (title == "lumvex Running" && message.startsWith("Listening"))
                         events.quit();
                     });
    QTimer::singleShot(20000, &events, &QEventLoop::quit);
    core->start();
    events.exec();
  }
  const int port = core->transfer_service().listening_port();
  if (port == 0) {
    std::printf("the tray's core does not listen\n");
    return 1;
  }
  const Device target{"desk", "Desk", "127.0.0.1", port, std::nullopt, true};

  auto sender_loop = std::make_unique<NetworkLoop>();
  sender_loop->start();
  auto sender = std::make_unique<TransferService>(core->config_manager());

  auto settle = [](int ms) {
    QEventLoop events;
    QTimer::singleShot(ms, &events, &QEventLoop::quit);
    events.exec();
  };

  auto one_round = [&](bool open) -> std::optional<Round> {
    std::error_code ignored;
    fs::remove_all(received, ignored);
    ::sync();  // the last round's writes are not this round's
    if (open) {
      tray->_show_transfers();
    } else if (tray->transfers_window) {
      tray->transfers_window->hide();
    }
    settle(300);
    {
      std::lock_guard lock(span_mutex);
      span = {};
    }

    Round round;
    round.open = open;
    std::vector<std::pair<Clock::time_point, double>> ticks;
    ticks.reserve(100000);
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(TICK_MS);
    Clock::time_point last_tick{};
    QObject::connect(&tick, &QTimer::timeout, [&] {
      const auto now = Clock::now();
      if (last_tick != Clock::time_point{})
        ticks.emplace_back(now, seconds(now - last_tick) * 1000.0 - TICK_MS);
      last_tick = now;
    });

    QEventLoop events;
    bool sent = false, seen_finished = false;
    Outcome outcome;
    QObject::connect(tray->transfers.get(), &TransferList::changed, &events, [&](TransferId id) {
      ++round.records;
      const TransferRecord* r = tray->transfers->find(id);
      if (r && r->direction == TransferDirection::receive && r->finished()) {
        seen_finished = true;
        if (sent) events.quit();
      }
    });
    QObject::connect(tray->transfers.get(), &TransferList::added, &events,
                     [&](TransferId) { ++round.records; });
    QTimer::singleShot(ROUND_LIMIT_MS, &events, &QEventLoop::quit);

    const double gui_cpu0 = thread_cpu_seconds(), all_cpu0 = process_cpu_seconds();
    const double receiver_cpu0 = loop_cpu_seconds(*loop);
    const double sender_cpu0 = loop_cpu_seconds(*sender_loop);
    tick.start();
    const auto t0 = Clock::now();
    auto* gui = &events;
    auto done = [&, gui, t0](Outcome result) {
      const double s = seconds(Clock::now() - t0);
      QMetaObject::invokeMethod(
          gui,
          [&, s, result] {
            sent = true;
            outcome = result;
            round.send_s = s;
            if (seen_finished) events.quit();
          },
          Qt::QueuedConnection);
    };
    sender_loop->submit("bench send", [&sender, target, path = payload.string(), done] {
      return send_and_tell(*sender, target, path, done);
    });
    events.exec();
    tick.stop();
    round.gui_cpu_s = thread_cpu_seconds() - gui_cpu0;
    round.receiver_cpu_s = loop_cpu_seconds(*loop) - receiver_cpu0;
    round.sender_cpu_s = loop_cpu_seconds(*sender_loop) - sender_cpu0;
    round.all_cpu_s = process_cpu_seconds() - all_cpu0;

    Span s;
    {
      std::lock_guard lock(span_mutex);
      s = span;
    }
    if (!sent) {
      // The send still runs and refers to this round: nothing can be cleaned up.
      std::printf("a send did not end within %d s\n", ROUND_LIMIT_MS / 1000);
      std::fflush(stdout);
      std::_Exit(1);
    }
    if (!seen_finished || !outcome.ok() || !s.done) {
      std::printf("a receive failed: %s\n",
                  !outcome.ok()
                      ? describe(outcome, "Desk", payload.filename().string(), true).c_str()
                      : "the receive did not finish");
      return std::nullopt;
    }
    round.receive_s = seconds(s.end - s.start);
    for (const auto& [at, late] : ticks)
      if (at >= s.start && at <= s.end) round.lateness_ms.push_back(late);
    return round;
  };

  const std::string size_text =
      mib % 1024 == 0 ? std::to_string(mib / 1024) + " GiB" : std::to_string(mib) + " MiB";
  std::printf("size: %s; %d rounds each, interleaved, after one unmeasured round\n",
              size_text.c_str(), rounds);
  std::fflush(stdout);

  if (!one_round(false)) return 1;
  std::vector<Round> closed, open;
  // Closed, open, open, closed, ...: each kind comes first as often as the other.
  for (int i = 0; i < rounds * 2; ++i) {
    const bool shown = (i % 4 == 1) || (i % 4 == 2);
    std::optional<Round> r = one_round(shown);
    if (!r) return 1;
    std::printf(
        "  window %-6s receive %.3f s (%.0f MiB/s), send %.3f s; CPU s: GUI %.3f, receiver "
        "%.2f, sender %.2f, process %.2f; %ld records; tick lateness p50 %.2f ms, p99 %.2f ms, "
        "max %.2f ms\n",
        shown ? "open" : "closed", r->receive_s, static_cast<double>(mib) / r->receive_s,
        r->send_s, r->gui_cpu_s, r->receiver_cpu_s, r->sender_cpu_s, r->all_cpu_s, r->records,
        percentile(r->lateness_ms, 0.5),
        percentile(r->lateness_ms, 0.99),
        r->lateness_ms.empty()
            ? 0.0
            : *std::max_element(r->lateness_ms.begin(), r->lateness_ms.end()));
    std::fflush(stdout);
    (shown ? open : closed).push_back(std::move(*r));
  }

  auto best = [](const std::vector<Round>& rs) {
    double b = rs.front().receive_s;
    for (const Round& r : rs) b = std::min(b, r.receive_s);
    return b;
  };
  auto median = [](const std::vector<Round>& rs) {
    std::vector<double> v;
    for (const Round& r : rs) v.push_back(r.receive_s);
    return percentile(v, 0.5);
  };
  auto pooled = [](const std::vector<Round>& rs) {
    std::vector<double> v;
    for (const Round& r : rs) v.insert(v.end(), r.lateness_ms.begin(), r.lateness_ms.end());
    return v;
  };

  const double open_s = median(open), closed_s = median(closed);
  std::printf("best receive: open %.3f s, closed %.3f s (ratio %.3f)\n", best(open),
              best(closed), best(open) / best(closed));
  const std::vector<double> late_closed = pooled(closed);
  std::printf("GUI event-loop latency, window closed (for comparison): p50 %.2f ms, p99 %.2f ms\n",
              percentile(late_closed, 0.5), percentile(late_closed, 0.99));
  std::printf("%s receive, Transfers window open vs closed: %.3f s vs %.3f s, bound 1.05, "
              "ratio %.3f\n",
              size_text.c_str(), open_s, closed_s, open_s / closed_s);
  const std::vector<double> late_open = pooled(open);
  const double p99 = percentile(late_open, 0.99);
  std::printf("GUI event-loop latency during a %s receive, window open: p50 %.2f ms, "
              "p99 %.2f ms, bound 20 ms, ratio %.3f\n",
              size_text.c_str(), percentile(late_open, 0.5), p99, p99 / 20.0);
  std::fflush(stdout);

  // The loops end first: their tasks refer to the services and the core.
  sender_loop.reset();
  loop.reset();
  sender.reset();
  tray.reset();
  core.reset();
  return 0;
}
