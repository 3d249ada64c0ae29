#pragma once
// The desktop's list of this run's transfers, fed with the records the core sends whole on
// every change. Every transfer still running stays; of the finished ones only the last
// MAX_FINISHED do, so that a long run does not grow without end. Lives on, and is called
// from, the GUI thread only.
#include <QObject>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/api/transfer_record.h"

namespace lumvex {

class TransferList : public QObject {
  Q_OBJECT

 public:
  static constexpr std::size_t MAX_FINISHED = 100;

  explicit TransferList(QObject* parent = nullptr);

  // Takes a record: a new id is added as the newest, a known one is replaced.
  void update(const TransferRecord& record);
  // Drops the transfer of `id` from the list (removed() follows), as when the user discards
  // it. Nothing happens for an id not listed.
  void remove(TransferId id);

  // The record with `id`, or null when there is none. Valid until the next update().
  const TransferRecord* find(TransferId id) const;
  // Newest first, by when each transfer first arrived.
  std::vector<TransferRecord> records() const;
  std::size_t size() const;

  // The transfers still running (not those waiting to try again), in one line for the tray's
  // tooltip: "2 transfers · 45% · 12.3 MB of 27.0 MB". Nothing when none is running.
  std::optional<QString> running_summary() const;

 Q_SIGNALS:
  void added(lumvex::TransferId id);
  void changed(lumvex::TransferId id);
  // A finished transfer fell past MAX_FINISHED, or remove() took a transfer away.
  void removed(lumvex::TransferId id);

 private:
  struct Entry {
    TransferRecord record;
    std::uint64_t arrival = 0;
    std::optional<std::uint64_t> finish;  // when it was seen finished, in the same count
  };

  void note_finished(Entry& entry);
  void forget_finished(Entry& entry);
  void drop_excess_finished();

  std::unordered_map<TransferId, Entry> entries_;
  std::map<std::uint64_t, TransferId> by_arrival_;
  // Finished transfers in the order they finished: the cap drops from the front, so that a
  // long transfer started early but finished just now is kept.
  std::map<std::uint64_t, TransferId> by_finish_;
  std::uint64_t next_ = 0;
};

}  // namespace lumvex
