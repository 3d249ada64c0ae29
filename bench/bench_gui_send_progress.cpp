// What the send dialog's progress reporting costs: the same send of a large file on
// loopback, once through the client operation with no window and once through the dialog
// (progress bar and status updated from the send's records), ratio against 1.05.
// Usage: bench_gui_send_progress [size_MiB]
#include <QLabel>
#include <QProgressBar>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <vector>

#include "bench_gui_common.h"
#include "core/app/app_core.h"
#include "gui/send_file_dialog.h"

using namespace lumvex;
using namespace lumvex::bench;

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
  QApplication app(argc, argv);
  Setup setup;
  setup.config->add_device(setup.device);

  const fs::path file = setup.home / "payload.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (long i = 0; i < mib; ++i) {
      block[0] = static_cast<char>(i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const fs::path received = setup.home / "received";
  auto clear_received = [&] { fs::remove_all(received); };

  auto plain_send = [&] {
    clear_received();
    QElapsedTimer t;
    t.start();
    bool ok = false;
    run_and_wait(setup.client_loop, [&]() -> asio::awaitable<void> {
      TransferService client(*setup.config);
      ok = (co_await client.send_file_to_device(setup.device, file.string())).ok();
    });
    return ok ? t.nsecsElapsed() / 1e9 : -1.0;
  };
  long reports = 0;
  // As in the send mode, a core whose client side alone runs; it lives until the process
  // ends, its loop still running at exit.
  auto* core = new AppCore(setup.client_loop, []() -> std::unique_ptr<MdnsFacility> {
    throw MdnsError("not in this benchmark");
  });
  auto dialog_send = [&] {
    clear_received();
    SendFileDialog dialog(file, *core);
    long delivered = 0;
    QObject::connect(dialog.signals, &SendSignals::record, &dialog,
                     [&](const TransferRecord&) { ++delivered; });
    dialog.show();
    QElapsedTimer t;
    t.start();
    answer_next_box();
    QTimer::singleShot(0, &dialog, &SendFileDialog::_send_file);
    const bool ok = dialog.exec() == QDialog::Accepted;
    const double s = t.nsecsElapsed() / 1e9;
    reports = delivered;
    return ok ? s : -1.0;
  };

  std::vector<double> plain, with_dialog;
  for (int run = 0; run < 3; ++run) {
    plain.push_back(plain_send());
    with_dialog.push_back(dialog_send());
  }
  if (*std::min_element(plain.begin(), plain.end()) < 0 ||
      *std::min_element(with_dialog.begin(), with_dialog.end()) < 0) {
    std::printf("a send failed\n");
    return 1;
  }
  std::sort(plain.begin(), plain.end());
  std::sort(with_dialog.begin(), with_dialog.end());
  const double ratio = with_dialog.front() / plain.front();
  std::printf("size: %ld MiB\n", mib);
  std::printf("send without a window (best of 3): %.3f s (%.0f MiB/s)\n", plain.front(),
              mib / plain.front());
  std::printf("send through the dialog (best of 3): %.3f s, %ld records delivered\n",
              with_dialog.front(), reports);
  std::printf("ratio: %.3f (bound 1.05: %s)\n", ratio, ratio <= 1.05 ? "within" : "OVER");
  std::fflush(stdout);
  return 0;
}
