// What a batch of many files costs the Transfers window. Records of one 10,000-file batch
// reach a shown window's list, one for each file answered, as fast as the GUI thread takes
// them (each its own event, as the core's queued records are), in interleaved rounds with
// the row's list of files closed and open. A 5 ms timer on the same thread tells how long
// events wait meanwhile.
//
// Figures: opening the list of files (median of several, bound 100 ms), the time per record
// with the list open against closed (medians of the rounds, bound 1.5), and the timer's
// lateness while the list is open (p99, bound 20 ms).
//
// Usage: bench_gui_batch_list [files] [rounds_each]
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPushButton>
#include <QTimer>
#include <QTreeView>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "gui/transfer_list.h"
#include "gui/transfers_window.h"

using namespace lumvex;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int TICK_MS = 5;
constexpr std::int64_t FILE_SIZE = 3 * 1024 * 1024;

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

void settle(int ms) {
  QEventLoop events;
  QTimer::singleShot(ms, &events, &QEventLoop::quit);
  events.exec();
}

std::string file_name(std::size_t i) {
  return "Photos/" + std::to_string(2000 + i / 500) + "/IMG_" + std::to_string(i) + ".jpg";
}

struct Round {
  bool open = false;
  double per_record_us = 0;
  std::vector<double> lateness_ms;
};

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  const std::size_t files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  QApplication app(argc, argv);

  auto entries = std::make_shared<BatchList>();
  for (std::size_t i = 0; i < files; ++i) entries->push_back({file_name(i), FILE_SIZE});
  TransferRecord batch = new_record(1, TransferDirection::receive, "Bob", "192.168.1.5", "Photos");
  batch.batch = entries;
  batch.files_total = files;
  batch.size = static_cast<std::int64_t>(files) * FILE_SIZE;
  batch.rate = 80.0 * 1024 * 1024;
  batch.state = TransferState::transferring;
  auto at_file = [&](std::size_t finished) {
    TransferRecord r = batch;
    r.files_finished = finished;
    r.bytes_done = static_cast<std::int64_t>(finished) * FILE_SIZE;
    r.current_file = finished < files ? file_name(finished) : std::string();
    // One file in a hundred fails, as a disk that fills now and then would have it.
    for (std::size_t i = 99; i < finished; i += 100)
      r.failed_files.push_back({i, Outcome::because(Reason::disk_full)});
    return r;
  };

  TransferList list;
  TransfersWindow window(list);
  window.resize(640, 520);
  window.show();
  list.update(at_file(0));
  settle(200);
  auto* button = window.findChild<QPushButton*>("files_button");
  if (!button || !button->isVisible()) {
    std::printf("the batch's row has no Files button\n");
    return 1;
  }

  // Opening the list: the click, and the paint that shows it.
  std::vector<double> opening_ms;
  for (int i = 0; i < 7; ++i) {
    list.update(at_file(files / 2));
    QElapsedTimer t;
    t.start();
    button->click();
    window.repaint();
    QCoreApplication::processEvents();
    opening_ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    if (!window.findChild<QTreeView*>("file_list")) {
      std::printf("the list of files did not open\n");
      return 1;
    }
    button->click();
    settle(50);
  }

  auto one_round = [&](bool open) {
    if (button->isChecked() != open) button->click();
    list.update(at_file(0));
    settle(200);
    Round round;
    round.open = open;
    std::vector<std::pair<Clock::time_point, double>> ticks;
    ticks.reserve(100000);
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(TICK_MS);
    Clock::time_point last{};
    QObject::connect(&tick, &QTimer::timeout, [&] {
      const auto now = Clock::now();
      if (last != Clock::time_point{})
        ticks.emplace_back(now,
                           std::chrono::duration<double, std::milli>(now - last).count() - TICK_MS);
      last = now;
    });
    // The records are made before the round: only the window's share is measured.
    std::vector<TransferRecord> records;
    records.reserve(files);
    for (std::size_t k = 1; k <= files; ++k) records.push_back(at_file(k));
    QEventLoop events;
    std::size_t next = 0;
    QTimer feed;
    feed.setInterval(0);
    double busy_s = 0;
    QObject::connect(&feed, &QTimer::timeout, [&] {
      const auto t0 = Clock::now();
      list.update(records[next++]);
      busy_s += std::chrono::duration<double>(Clock::now() - t0).count();
      if (next == records.size()) events.quit();
    });
    tick.start();
    feed.start();
    events.exec();
    feed.stop();
    settle(20);
    tick.stop();
    round.per_record_us = busy_s * 1e6 / static_cast<double>(files);
    for (const auto& [at, late] : ticks) round.lateness_ms.push_back(late);
    return round;
  };

  std::printf("batch of %zu files; %d rounds each, interleaved, after one unmeasured round\n",
              files, rounds);
  one_round(false);
  std::vector<Round> closed, open;
  for (int i = 0; i < rounds * 2; ++i) {
    const bool shown = (i % 4 == 1) || (i % 4 == 2);
    Round r = one_round(shown);
    std::printf(
        "  list %-6s %.1f us per record; tick lateness p50 %.2f ms, p99 %.2f ms, max %.2f "
        "ms\n",
        shown ? "open" : "closed", r.per_record_us, percentile(r.lateness_ms, 0.5),
        percentile(r.lateness_ms, 0.99),
        r.lateness_ms.empty() ? 0.0
                              : *std::max_element(r.lateness_ms.begin(), r.lateness_ms.end()));
    std::fflush(stdout);
    (shown ? open : closed).push_back(std::move(r));
  }

  auto median_cost = [](const std::vector<Round>& rs) {
    std::vector<double> v;
    for (const Round& r : rs) v.push_back(r.per_record_us);
    return percentile(v, 0.5);
  };
  std::vector<double> late_open;
  for (const Round& r : open)
    late_open.insert(late_open.end(), r.lateness_ms.begin(), r.lateness_ms.end());

  const double open_ms = percentile(opening_ms, 0.5);
  std::printf("opening the list of %zu files: median %.1f ms, bound 100 ms, ratio %.3f\n", files,
              open_ms, open_ms / 100.0);
  const double open_us = median_cost(open), closed_us = median_cost(closed);
  std::printf("time per record, list open vs closed: %.1f us vs %.1f us, bound 1.5, ratio %.3f\n",
              open_us, closed_us, open_us / closed_us);
  const double p99 = percentile(late_open, 0.99);
  std::printf(
      "GUI event-loop latency while %zu records arrive, list open: p50 %.2f ms, p99 %.2f "
      "ms, bound 20 ms, ratio %.3f\n",
      files, percentile(late_open, 0.5), p99, p99 / 20.0);
  return 0;
}
