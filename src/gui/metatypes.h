#pragma once
// Records that cross threads inside queued Qt signals.
#include <QMetaType>

#include "core/api/browser_page.h"
#include "core/api/devices.h"
#include "core/api/diagnostics.h"
#include "core/api/file_info.h"
#include "core/api/network_scan.h"
#include "core/api/remote_listing.h"
#include "core/api/threads.h"
#include "core/api/transfer_record.h"
#include "core/api/values.h"

Q_DECLARE_METATYPE(lumvex::Device)
Q_DECLARE_METATYPE(lumvex::FileInfo)
Q_DECLARE_METATYPE(lumvex::TransferProgress)
Q_DECLARE_METATYPE(lumvex::Answer)
Q_DECLARE_METATYPE(lumvex::RemoteListing)
Q_DECLARE_METATYPE(lumvex::TransferRecord)
Q_DECLARE_METATYPE(lumvex::BatchQuestion)
Q_DECLARE_METATYPE(lumvex::Outcome)
Q_DECLARE_METATYPE(lumvex::PageSession)
Q_DECLARE_METATYPE(lumvex::BrowserVisitor)
Q_DECLARE_METATYPE(std::vector<lumvex::Check>)
Q_DECLARE_METATYPE(lumvex::ProbeAnswer)
Q_DECLARE_METATYPE(lumvex::FixKind)
Q_DECLARE_METATYPE(lumvex::NetworkScan)

namespace lumvex {

// Registers the records above with Qt's meta-type system; call once before connecting.
void register_metatypes();

// The caller runs on the GUI thread, where every widget and QObject of the program lives.
void assert_gui_thread(const std::source_location& where = std::source_location::current());

}  // namespace lumvex
