/*
 * Names the records that queued signals carry, so that Qt can copy them into another thread's
 * event queue, and checks that GUI code runs in the application object's thread.
 */
#include "gui/metatypes.h"

#include <QCoreApplication>
#include <QThread>

namespace lumvex {

void register_metatypes() {
  // The names keep their namespace, matching how signals such as dir_loaded spell their
  // parameters.
  qRegisterMetaType<Device>("lumvex::Device");
  qRegisterMetaType<FileInfo>("lumvex::FileInfo");
  qRegisterMetaType<TransferProgress>("lumvex::TransferProgress");
  qRegisterMetaType<Answer>("lumvex::Answer");
  qRegisterMetaType<RemoteListing>("lumvex::RemoteListing");
  qRegisterMetaType<TransferRecord>("lumvex::TransferRecord");
  qRegisterMetaType<BatchQuestion>("lumvex::BatchQuestion");
  qRegisterMetaType<Outcome>("lumvex::Outcome");
  qRegisterMetaType<PageSession>("lumvex::PageSession");
  qRegisterMetaType<BrowserVisitor>("lumvex::BrowserVisitor");
  qRegisterMetaType<std::vector<Check>>("std::vector<lumvex::Check>");
  qRegisterMetaType<ProbeAnswer>("lumvex::ProbeAnswer");
  qRegisterMetaType<FixKind>("lumvex::FixKind");
  qRegisterMetaType<NetworkScan>("lumvex::NetworkScan");
}

void assert_gui_thread(const std::source_location& where) {
  if constexpr (THREAD_CHECKS) {
    // With no application object there is no GUI thread to compare with, so that counts as a
    // failure too, and instance() is not dereferenced.
    if (!QCoreApplication::instance() ||
        QThread::currentThread() != QCoreApplication::instance()->thread())
      thread_check_failed("the GUI thread", where);
  }
}

}  // namespace lumvex
