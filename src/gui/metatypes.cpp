#include "gui/metatypes.h"

#include <QCoreApplication>
#include <QThread>

namespace lumvex {

void register_metatypes() {
  qRegisterMetaType<Device>("lumvex::Device");
  qRegisterMetaType<FileInfo>("lumvex::FileInfo");
  qRegisterMetaType<TransferProgress>("lumvex::TransferProgress");
  qRegisterMetaType<Answer>("lumvex::Answer");
  qRegisterMetaType<Json>("lumvex::Json");
}

void assert_gui_thread() {
  Q_ASSERT_X(QCoreApplication::instance() &&
                 QThread::currentThread() == QCoreApplication::instance()->thread(),
             "assert_gui_thread", "Qt object touched off the GUI thread");
}

}  // namespace lumvex
