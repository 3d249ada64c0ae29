// A folder of 20,000 entries in the file browser: from "🔄" to the filled tree, on loopback,
// against the 1 s bound; the listing alone (no window) is measured in the same run.
// Usage: bench_gui_browser_listing [entries]
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <vector>

#include "bench_gui_common.h"
#include "core/app/app_core.h"
#include "gui/file_browser.h"

using namespace lumvex;
using namespace lumvex::bench;

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  const int entries = argc > 1 ? std::atoi(argv[1]) : 20000;
  QApplication app(argc, argv);
  Setup setup;

  const fs::path big = setup.home / "big folder";
  fs::create_directories(big);
  for (int i = 0; i < entries; ++i) {
    if (i % 10 == 0)
      fs::create_directory(big / ("folder " + std::to_string(i)));
    else
      std::ofstream(big / ("file " + std::to_string(i) + ".dat")) << i;
  }
  const QString expected = QString("%1 items").arg(entries);

  // The listing alone: request, server walk, transfer and parse.
  std::vector<double> plain;
  for (int run = 0; run < 3; ++run) {
    QElapsedTimer t;
    t.start();
    Result<Json> listing;
    run_and_wait(setup.client_loop, [&]() -> asio::awaitable<void> {
      listing = co_await setup.client->list_remote_dir(setup.device, big.string());
    });
    plain.push_back(t.nsecsElapsed() / 1e9);
    if (!listing || (*listing)["entries"].size() != static_cast<size_t>(entries)) {
      std::printf("listing failed\n");
      return 1;
    }
  }

  // As in the program, the core lives until the process ends: its loop still runs at exit.
  auto* core = new AppCore(setup.client_loop, []() -> std::unique_ptr<MdnsFacility> {
    throw MdnsError("not in this benchmark");
  });
  RemoteFileBrowser browser(setup.device, *core);
  browser.show();
  if (!wait_until([&] { return browser.status_label->text().endsWith(" items"); })) return 1;
  browser.path_edit->setText(QString::fromStdString(big.string()));
  QTest::keyClick(browser.path_edit, Qt::Key_Return);
  if (!wait_until([&] { return browser.status_label->text() == expected; })) return 1;

  std::vector<double> refresh;
  for (int run = 0; run < 5; ++run) {
    QElapsedTimer t;
    t.start();
    QTest::mouseClick(browser.refresh_btn, Qt::LeftButton);
    if (!wait_until([&] { return browser.status_label->text() == expected; })) return 1;
    QApplication::processEvents();  // the layout and paint that follow the fill
    refresh.push_back(t.nsecsElapsed() / 1e9);
    if (browser.tree->topLevelItemCount() != entries) return 1;
  }
  std::sort(plain.begin(), plain.end());
  std::sort(refresh.begin(), refresh.end());
  const double median = refresh[refresh.size() / 2];
  std::printf("entries: %d\n", entries);
  std::printf("listing alone (best of 3): %.3f s\n", plain.front());
  std::printf("refresh to filled tree: best %.3f s, median %.3f s, worst %.3f s\n", refresh.front(),
              median, refresh.back());
  std::printf("median / 1 s bound: %.2f (%s)\n", median, median <= 1.0 ? "within" : "OVER");
  std::fflush(stdout);
  return 0;
}
