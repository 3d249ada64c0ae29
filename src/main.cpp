// lumvex: command-line dispatch, tray-mode start-up, interrupt and exit.
#include <QApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/api/console.h"
#include "core/api/core.h"
#include "core/api/shell_integration.h"
#include "gui/send_file_dialog.h"
#include "gui/send_paths.h"
#include "gui/single_instance.h"
#include "gui/tray.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace lumvex {
namespace {

constexpr const char* VERSION = LUMVEX_VERSION;

// Ends the process without running destructors: the network loop's thread may still be
// running, and nothing must wait for transfers or tear objects down under it.
[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

template <typename F>
int one_shot(F&& command, const char* success_line) {
  try {
    command();
  } catch (const std::exception& e) {
    error_line(std::string("Error: ") + e.what());
    return 1;
  }
  console_line(success_line);
  return 0;
}

#ifndef _WIN32
// The signal handler only records the interrupt by writing to this pipe; a socket
// notifier on the GUI thread reads it and shuts down there.
int interrupt_pipe[2] = {-1, -1};

extern "C" void signal_handler(int) {
  const char byte = 1;
  ssize_t ignored = ::write(interrupt_pipe[1], &byte, 1);
  (void)ignored;
}
#endif

void install_interrupt_handler(QApplication& app, Core& core) {
#ifndef _WIN32
  if (::pipe2(interrupt_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(interrupt_pipe[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [&core, notifier] {
    char buf[16];
    while (::read(interrupt_pipe[0], buf, sizeof buf) > 0) {
    }
    notifier->setEnabled(false);
    console_line("\nShutting down...");
    core.shut_down();
    QCoreApplication::exit(0);
  });
  struct sigaction sa {};
  sa.sa_handler = signal_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
#else
  (void)app;
  (void)core;
#endif
}

// What `--browser-page` and `--share` ask of the tray: its browser page, sharing `shared`.
struct PageRequest {
  QStringList shared;  // absolute; none: the Receive side
};

// The paths given to --share, made absolute here, where they were typed; nothing when one
// of them does not exist (each such path is named on standard error).
std::optional<QStringList> share_paths(char** first, char** last) {
  QStringList paths;
  bool missing = false;
  for (char** arg = first; arg != last; ++arg) {
    std::error_code ec;
    if (!std::filesystem::exists(*arg, ec)) {
      error_line(std::string("File not found: ") + *arg);
      missing = true;
      continue;
    }
    paths << QString::fromStdString(clean_path(*arg).string());
  }
  if (missing) return std::nullopt;
  return paths;
}

[[noreturn]] void run_tray_mode(int argc, char** argv,
                                const std::optional<PageRequest>& page = std::nullopt) {
  // Objects live until the process ends; end_process skips their destructors on purpose.
  auto* app = new QApplication(argc, argv);
  app->setQuitOnLastWindowClosed(false);
  QApplication::setApplicationName("lumvex");
  QApplication::setOrganizationName("lumvex");
  // A second tray for the same settings could not receive (the port is taken) and would
  // fight the first over the registry: it shows the first one instead.
  auto* instance =
      new SingleInstance(QString::fromStdString(installation_folder()), runtime_folder(), app);
  if (!instance->claim()) {
    if (!page) {
      instance->ask_running_to_show();
    } else if (!instance->ask_running_to_open_page(page->shared)) {
      // Only the running tray may open the page: its core holds the settings.
      error_line("lumvex is already running, but it did not answer: the browser page did not open");
      end_process(1);
    }
    console_line("lumvex is already running");
    end_process(0);
  }
  Core* core = nullptr;
  try {
    core = make_core().release();
  } catch (const std::exception& e) {
    error_line(std::string("Error: ") + e.what());
    end_process(1);
  }
  auto* tray_app = new SystemTrayApp(*core);
  tray_app->setup_tray(app);
  QObject::connect(instance, &SingleInstance::show_requested, tray_app, &SystemTrayApp::show_again);
  QObject::connect(instance, &SingleInstance::page_requested, tray_app,
                   [tray_app](const QStringList& shared) {
                     tray_app->show_browser_page(BrowserPageWindow::Side::receive, shared);
                   });
  core->start();
  install_interrupt_handler(*app, *core);
  if (page) tray_app->show_browser_page(BrowserPageWindow::Side::receive, page->shared);
  const int status = app->exec();
  // end_process skips destructors: the last changes to trust.json are saved first.
  core->flush_trust();
  end_process(status);
}

}  // namespace
}  // namespace lumvex

int main(int argc, char** argv) {
  using namespace lumvex;
  if (argc >= 2) {
    const std::string first = argv[1];
    if (first == "--send" && argc >= 3) {
      // Everything after --send is a path to send, none of it an option for Qt.
      const std::vector<std::string> paths(argv + 2, argv + argc);
      char* reduced[] = {argv[0], nullptr};
      int reduced_argc = 1;
      // Like the tray mode, the send mode ends without tearing down the loop or the
      // settings under a send that may still run.
      end_process(send_file_main(reduced_argc, reduced, paths));
    }
    if (first == "--browser-page") run_tray_mode(argc, argv, PageRequest{});
    if (first == "--share") {
      if (argc < 3) {
        error_line("Usage: lumvex --share PATH...");
        return 2;
      }
      const std::optional<QStringList> shared = share_paths(argv + 2, argv + argc);
      if (!shared) return 1;
      // The paths are no options for Qt, whatever they look like.
      static char* reduced[] = {argv[0], nullptr};
      run_tray_mode(1, reduced, PageRequest{*shared});
    }
    if (first == "--install-context-menu")
      return one_shot(install_context_menu, "Context menu installed!");
    if (first == "--uninstall-context-menu")
      return one_shot(uninstall_context_menu, "Context menu uninstalled!");
    if (first == "--version") {
      console_line(std::string("lumvex version ") + VERSION);
      return 0;
    }
  }
  run_tray_mode(argc, argv);
}
