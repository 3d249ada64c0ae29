/*
 * Presents a transfer record's batch list as table rows and derives each row's state on demand
 * from a few numbers, so nothing is stored per file except its rank. Each new record is folded
 * into those numbers incrementally, while a record with a different list rebuilds everything
 * inside a model reset. After an incremental step, one contiguous range of rows is announced as
 * changed in the state column. The view then asks again, and text and colour both come from the
 * same state decision.
 */
#include "gui/batch_files_model.h"

#include <QColor>
#include <algorithm>

namespace lumvex {

namespace {

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

// The part after the last slash: "a/b.txt" gives "b.txt", and a name without a slash comes back
// whole.
std::string own_name(const std::string& relative) {
  const auto slash = relative.rfind('/');
  return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

}  // namespace

BatchFilesModel::BatchFilesModel(const TransferRecord& record, QObject* parent)
    : QAbstractTableModel(parent) {
  _build(record);
}

void BatchFilesModel::_build(const TransferRecord& record) {
  // A record without a batch gets an empty list, so list_ is never null and can be dereferenced
  // everywhere.
  list_ = record.batch ? record.batch : std::make_shared<const BatchList>();
  rank_.clear();
  rank_.reserve(list_->size());
  // A folder takes the rank of the next file without using it up: folder, file, file, folder, file
  // gives 0, 0, 1, 2, 2.
  std::uint32_t files = 0;
  for (const BatchEntry& entry : *list_) {
    rank_.push_back(files);
    if (!entry.is_dir) ++files;
  }
  failed_.clear();
  failed_seen_ = 0;
  saved_as_.clear();
  saved_seen_ = 0;
  // Must precede _take: _find_entry starts its search at current_, and an index into the previous
  // list means nothing in this one.
  current_ = NONE;
  _take(record);
}

void BatchFilesModel::_take(const TransferRecord& r) {
  files_finished_ = r.files_finished;
  state_ = r.state;
  upload_ = r.upload();
  peer_ = r.peer_name.empty() ? r.peer_address : r.peer_name;
  // A shorter list than last time cannot be a continuation, so it is read again from its start.
  if (r.failed_files.size() < failed_seen_) {
    failed_.clear();
    failed_seen_ = 0;
  }
  // Failures are only ever added, at the end: only the new ones are looked at.
  for (std::size_t i = failed_seen_; i < r.failed_files.size(); ++i)
    failed_[r.failed_files[i].index] = r.failed_files[i].outcome;
  failed_seen_ = r.failed_files.size();
  // Names saved under come with their file's answer, in the same way.
  if (r.saved_names.size() < saved_seen_) {
    saved_as_.clear();
    saved_seen_ = 0;
  }
  for (std::size_t i = saved_seen_; i < r.saved_names.size(); ++i)
    saved_as_[r.saved_names[i].index] = r.saved_names[i].name;
  saved_seen_ = r.saved_names.size();
  // _find_entry still reads the previous current_ here; it is overwritten only once the search
  // returns.
  current_ = r.current_file.empty() ? NONE : _find_entry(r.current_file);
}

std::size_t BatchFilesModel::_find_entry(const std::string& name) const {
  // Files move in the list's order: the one moving now is the last one, or one after it.
  const std::size_t n = list_->size();
  const std::size_t from = current_ == NONE ? 0 : current_;
  for (std::size_t i = from; i < n; ++i)
    if ((*list_)[i].name == name) return i;
  // Wraps round to the entries before the starting point, so a name further back is still found.
  for (std::size_t i = 0; i < from && i < n; ++i)
    if ((*list_)[i].name == name) return i;
  return NONE;
}

// Binary search works because ranks never decrease down the list. With ranks 0, 0, 1, 2, 2, rank 1
// gives entry 2, rank 2 gives the folder at 3, and rank 3 gives 5, the end.
std::size_t BatchFilesModel::_first_with_rank(std::size_t rank) const {
  return static_cast<std::size_t>(std::lower_bound(rank_.begin(), rank_.end(), rank) -
                                  rank_.begin());
}

std::size_t BatchFilesModel::first_open_entry() const {
  return _first_with_rank(files_finished_);
}

void BatchFilesModel::update(const TransferRecord& r) {
  // Compares the pointers, not the contents: an equal list in another object also resets the
  // model.
  if (r.batch != list_) {
    // Another list altogether: nothing of the old one holds.
    beginResetModel();
    _build(r);
    endResetModel();
    return;
  }
  const std::size_t n = list_->size();
  // NONE is the largest size_t, so the first touched row always becomes lo; if it is still NONE at
  // the end, no row changed.
  std::size_t lo = NONE, hi = 0;
  auto touch = [&](std::size_t i) {
    if (i >= n) return;
    lo = std::min(lo, i);
    hi = std::max(hi, i);
  };
  // Worked out before _take, which overwrites the state_ and failed_seen_ compared here.
  const bool all = is_finished(r.state) != is_finished(state_) ||
                   (is_finished(r.state) && r.state != state_) ||
                   r.failed_files.size() < failed_seen_;
  const std::size_t old_finished = files_finished_, old_current = current_;
  const std::size_t old_failed = failed_seen_;
  _take(r);
  if (all) {
    touch(0);
    // With an empty list n - 1 wraps to a huge value, which touch drops as out of range.
    touch(n - 1);
  } else {
    // Answers come in the list's order, so every change lies between the oldest entry
    // without an answer and the entry moving now, before or after.
    const std::size_t first = _first_with_rank(std::min(old_finished, files_finished_));
    const std::size_t last = _first_with_rank(std::max(old_finished, files_finished_));
    // With ranks 0, 0, 1, 2, 2 and the finished count going from 1 to 2, first is 2 and last is 3,
    // so just entry 2 is touched.
    if (first < last) {
      touch(first);
      touch(last - 1);
    }
    for (std::size_t c : {old_current, current_}) {
      if (c == NONE) continue;
      // Files between the first open entry and the moving one show as verifying, so the range has
      // to reach back to first.
      touch(std::min(c, first));
      touch(c);
    }
    for (std::size_t i = old_failed; i < r.failed_files.size(); ++i) touch(r.failed_files[i].index);
  }
  if (lo != NONE)
    Q_EMIT dataChanged(index(static_cast<int>(lo), STATE), index(static_cast<int>(hi), STATE));
}

// The order of the tests matters: a recorded failure wins even when the batch is done or the
// file's rank is already passed. A folder after the last file has a rank equal to the number of
// files, so it turns done only with the whole batch.
BatchFilesModel::FileState BatchFilesModel::state(std::size_t entry) const {
  if (failed_.count(entry)) return FileState::failed;
  // A folder's rank counts the files before it: it is there once the file after it is.
  if (state_ == TransferState::done || rank_[entry] < files_finished_) return FileState::done;
  if (is_finished(state_)) return FileState::not_sent;
  // Without the NONE test, every file's index would be below current_ and count as verifying.
  if (current_ != NONE && !(*list_)[entry].is_dir) {
    if (entry == current_) return FileState::moving;
    if (entry < current_) return FileState::verifying;
  }
  return FileState::waiting;
}

QString BatchFilesModel::_state_text(std::size_t entry) const {
  switch (state(entry)) {
    case FileState::waiting:
      return "Waiting";
    case FileState::moving:
      return upload_ ? "Sending" : "Receiving";
    case FileState::verifying:
      return "Verifying";
    case FileState::done:
      if (auto renamed = saved_as_.find(entry); renamed != saved_as_.end())
        return "Saved as " + qs(renamed->second);
      return "Done";
    case FileState::failed:
      return "Failed: " +
             qs(describe(failed_.at(entry), peer_, own_name((*list_)[entry].name), upload_));
    case FileState::not_sent:
      return upload_ ? "Not sent" : "Not received";
  }
  return {};
}

int BatchFilesModel::rowCount(const QModelIndex& parent) const {
  // A table's cells have no children, so a valid parent has no rows.
  return parent.isValid() ? 0 : static_cast<int>(list_->size());
}

int BatchFilesModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : COLUMNS;
}

QVariant BatchFilesModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || static_cast<std::size_t>(index.row()) >= list_->size()) return {};
  const auto entry = static_cast<std::size_t>(index.row());
  const BatchEntry& e = (*list_)[entry];
  switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
      switch (index.column()) {
        case NAME:
          return qs(e.name);
        case SIZE:
          return e.is_dir ? QString("Folder") : qs(human_size(e.size));
        case STATE:
          return _state_text(entry);
      }
      return {};
    case Qt::ForegroundRole:
      if (index.column() == STATE && state(entry) == FileState::failed)
        return QColor(0xc0, 0x1c, 0x28);
      return {};
    case Qt::TextAlignmentRole:
      if (index.column() == SIZE) return int(Qt::AlignRight | Qt::AlignVCenter);
      return {};
  }
  return {};
}

QVariant BatchFilesModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  switch (section) {
    case NAME:
      return QString("File");
    case SIZE:
      return QString("Size");
    case STATE:
      return QString("State");
  }
  return {};
}

}  // namespace lumvex
