/*
 * Keeps transfers by id, with two ordered indexes beside them: by_arrival_ for listing and
 * by_finish_ for choosing what to drop. Both take their keys from the one counter next_, so a
 * larger key means a later event. Changes to the entries and the indexes go together, and signals
 * carry just the id, which a receiver can look up with find().
 */
#include "gui/transfer_list.h"

#include <algorithm>

#include "gui/metatypes.h"

namespace lumvex {

TransferList::TransferList(QObject* parent) : QObject(parent) {}

void TransferList::update(const TransferRecord& record) {
  assert_gui_thread();
  auto it = entries_.find(record.id);
  if (it == entries_.end()) {
    it = entries_.emplace(record.id, Entry{record, next_++, std::nullopt}).first;
    by_arrival_.emplace(it->second.arrival, record.id);
    if (record.finished()) note_finished(it->second);
    Q_EMIT added(record.id);
  } else {
    Entry& entry = it->second;
    // Read before the record is overwritten. A repeated finished record keeps its place in
    // by_finish_; one that runs again leaves it, and gets a new place on finishing again.
    const bool was_finished = entry.record.finished();
    entry.record = record;
    if (!was_finished && record.finished())
      note_finished(entry);
    else if (was_finished && !record.finished())
      forget_finished(entry);
    Q_EMIT changed(record.id);
  }
  // Comes after the signal above, so a handler of added() or changed() may briefly see one
  // finished transfer over the cap.
  drop_excess_finished();
}

void TransferList::remove(TransferId id) {
  assert_gui_thread();
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  // The index keys are stored in the entry, so both indexes are cleaned before it is erased.
  forget_finished(it->second);
  by_arrival_.erase(it->second.arrival);
  entries_.erase(it);
  Q_EMIT removed(id);
}

void TransferList::note_finished(Entry& entry) {
  entry.finish = next_++;
  by_finish_.emplace(*entry.finish, entry.record.id);
}

void TransferList::forget_finished(Entry& entry) {
  if (entry.finish) by_finish_.erase(*entry.finish);
  entry.finish.reset();
}

void TransferList::drop_excess_finished() {
  // The smallest key is the earliest finish. Each id here has an entry, so the lookup below needs
  // no check.
  while (by_finish_.size() > MAX_FINISHED) {
    const TransferId id = by_finish_.begin()->second;
    by_finish_.erase(by_finish_.begin());
    auto it = entries_.find(id);
    by_arrival_.erase(it->second.arrival);
    entries_.erase(it);
    Q_EMIT removed(id);
  }
}

const TransferRecord* TransferList::find(TransferId id) const {
  assert_gui_thread();
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second.record;
}

std::vector<TransferRecord> TransferList::records() const {
  assert_gui_thread();
  std::vector<TransferRecord> out;
  out.reserve(entries_.size());
  for (auto it = by_arrival_.rbegin(); it != by_arrival_.rend(); ++it)
    out.push_back(entries_.at(it->second).record);
  return out;
}

std::size_t TransferList::size() const {
  assert_gui_thread();
  return entries_.size();
}

std::optional<QString> TransferList::running_summary() const {
  assert_gui_thread();
  int count = 0;
  std::int64_t done = 0, total = 0;
  for (const auto& [id, entry] : entries_) {
    const TransferRecord& r = entry.record;
    // One waiting to try again moves nothing meanwhile.
    if (r.finished() || r.state == TransferState::retrying) continue;
    ++count;
    total += std::max<std::int64_t>(0, r.size);
    // Clamped to the size, so that no transfer pushes the total above 100%.
    done += std::clamp<std::int64_t>(r.bytes_done, 0, std::max<std::int64_t>(0, r.size));
  }
  if (count == 0) return std::nullopt;
  QString text = count == 1 ? QStringLiteral("1 transfer") : QString("%1 transfers").arg(count);
  // Sizes not yet known (a download before the other side has answered) add nothing.
  if (total > 0) {
    // Truncated, not rounded: 12.3 of 27.0 is 45.6 and shows as 45%.
    const int percent = static_cast<int>(static_cast<double>(done) * 100.0 / total);
    text += QString::fromUtf8(" · %1% · %2 of %3")
                .arg(percent)
                .arg(QString::fromStdString(human_size(done)),
                     QString::fromStdString(human_size(total)));
  }
  return text;
}

}  // namespace lumvex
