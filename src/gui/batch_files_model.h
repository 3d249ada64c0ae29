#pragma once
// The per-file list of one batch, as a model for a view: each entry of the batch with its
// state. The entries are the record's own shared list, never copied, and a state is worked
// out only when the view asks for it; a record's update only works out which rows it
// changed, so a batch of many thousand files costs little more than one of a few. GUI thread
// only.
#include <QAbstractTableModel>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/api/transfer_record.h"

namespace lumvex {

class BatchFilesModel : public QAbstractTableModel {
 public:
  enum Column { NAME, SIZE, STATE, COLUMNS };
  enum class FileState {
    waiting,    // not begun
    moving,     // its data moves now
    verifying,  // all its data moved; its answer has not come yet
    done,
    failed,
    not_sent,  // the batch ended before it
  };

  // `record` must be a batch's.
  explicit BatchFilesModel(const TransferRecord& record, QObject* parent = nullptr);

  // Takes the batch's next record; the rows whose state it changed are reported changed.
  void update(const TransferRecord& record);

  FileState state(std::size_t entry) const;
  // The first entry that has no answer yet, or the number of entries when all have.
  std::size_t first_open_entry() const;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  static constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();

  void _build(const TransferRecord& record);
  void _take(const TransferRecord& record);
  std::size_t _find_entry(const std::string& name) const;
  // The first entry with `rank` files before it, or the end.
  std::size_t _first_with_rank(std::size_t rank) const;
  QString _state_text(std::size_t entry) const;

  std::shared_ptr<const BatchList> list_;
  // Per entry: how many files come before it in the list.
  std::vector<std::uint32_t> rank_;
  std::size_t files_finished_ = 0;
  std::size_t current_ = NONE;  // the entry moving now
  std::unordered_map<std::size_t, Outcome> failed_;
  std::size_t failed_seen_ = 0;  // of the record's failed_files, those in failed_
  std::unordered_map<std::size_t, std::string> saved_as_;
  std::size_t saved_seen_ = 0;  // of the record's saved_names, those in saved_as_
  TransferState state_ = TransferState::waiting;
  bool upload_ = false;
  std::string peer_;
};

}  // namespace lumvex
