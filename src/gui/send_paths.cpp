/*
 * Turns the paths a user picked or dropped into what the send windows need: cleaned paths, counts
 * and sizes, and the words for them. Paths are expected to pass through clean_path before they are
 * described, since the descriptions use the last part of the path as the name. File system errors
 * are absorbed here, so a path that disappears does not throw.
 */
#include "gui/send_paths.h"

#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QUrl>
#include <system_error>

#include "core/api/transfer_record.h"

namespace lumvex {

namespace fs = std::filesystem;

namespace {

QString counted(std::size_t n, const char* one, const char* many) {
  return QString::number(n) + " " + (n == 1 ? one : many);
}

// A path that cannot be examined counts as a file.
bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

// Counts what was picked apart from what would travel: "report.pdf" and a folder holding three
// files give one top file, one top folder and four files.
PathsSummary summarize_paths(const std::vector<fs::path>& paths) {
  PathsSummary summary;
  auto add_file = [&summary](const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    ++summary.files;
    // A file whose size cannot be read is still counted, with no bytes.
    if (!ec) summary.size += static_cast<std::int64_t>(size);
  };
  for (const fs::path& path : paths) {
    if (!is_folder(path)) {
      ++summary.top_files;
      add_file(path);
      continue;
    }
    ++summary.top_folders;
    // An error while stepping ends the walk of this folder and keeps what was counted so far;
    // folders without permission are skipped and do not end it.
    std::error_code ec;
    // Links to folders are not followed: a link to ".." would never end.
    for (fs::recursive_directory_iterator
             it(path, fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec)) {
      // Has its own error code, so one odd entry is passed over without ending the walk.
      std::error_code type_ec;
      if (it->is_regular_file(type_ec)) add_file(it->path());
    }
  }
  return summary;
}

QString count_files(std::size_t files) {
  return counted(files, "file", "files");
}

QString describe_paths(const std::vector<fs::path>& paths, const PathsSummary& summary) {
  const QString size = QString::fromStdString(human_size(summary.size));
  if (paths.size() == 1) {
    const QString name = QString::fromStdString(paths.front().filename().string());
    if (summary.top_files == 1) return name;
    return name + " (" + count_files(summary.files) + ", " + size + ")";
  }
  QStringList parts;
  if (summary.top_files > 0) parts << count_files(summary.top_files);
  if (summary.top_folders > 0) parts << counted(summary.top_folders, "folder", "folders");
  // The counts are of what was picked, but the size takes in the files inside the folders.
  return parts.join(" and ") + " (" + size + ")";
}

bool has_folder(const std::vector<fs::path>& paths) {
  for (const fs::path& path : paths)
    if (is_folder(path)) return true;
  return false;
}

bool has_folder(const QStringList& paths) {
  return has_folder(to_paths(paths));
}

fs::path clean_path(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::absolute(path, ec);
  // Without a current directory to start from, the path is used as it was given.
  if (ec) out = path;
  // Works on the text alone: "a/b/../c" becomes "a/c" without looking at the disk.
  out = out.lexically_normal();
  // "Photos/" names the folder Photos, whose name the receiver is to keep.
  if (!out.has_filename() && out != out.root_path()) out = out.parent_path();
  return out;
}

std::vector<fs::path> to_paths(const QStringList& paths) {
  std::vector<fs::path> out;
  out.reserve(static_cast<std::size_t>(paths.size()));
  for (const QString& path : paths) out.emplace_back(path.toStdString());
  return out;
}

bool send_without_folders(QWidget* parent, const QString& device_name, std::size_t files) {
  const QString what = files == 1 ? QString("the 1 file will arrive without its folder.")
                                  : "the " + QString::number(files) +
                                        " files will arrive one by one, each asked separately, "
                                        "without their folders.";
  QMessageBox box(QMessageBox::Warning, "Folders cannot be kept",
                  device_name + " can receive files only one at a time: " + what,
                  QMessageBox::NoButton, parent);
  box.setTextFormat(Qt::PlainText);  // a device's name is whatever it calls itself
  QPushButton* send = box.addButton("Send Anyway", QMessageBox::AcceptRole);
  // Cancel is the default, so pressing Return does not send.
  box.setDefaultButton(box.addButton("Cancel", QMessageBox::RejectRole));
  box.exec();
  // Closing the box any other way leaves a different button, or none, and so counts as a no.
  return box.clickedButton() == send;
}

QStringList dropped_paths(const QMimeData* data) {
  QStringList out;
  if (!data || !data->hasUrls()) return out;
  for (const QUrl& url : data->urls()) {
    // Web addresses dragged from a browser are passed over.
    if (!url.isLocalFile()) continue;
    const QString path = url.toLocalFile();
    // A folder's URL may end in "/", which would leave it without a name of its own.
    if (QFileInfo::exists(path)) out << QDir::cleanPath(QFileInfo(path).absoluteFilePath());
  }
  return out;
}

}  // namespace lumvex
