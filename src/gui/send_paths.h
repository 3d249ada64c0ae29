#pragma once
// What the user picked to send, as the send windows describe it; the question asked before
// folders go to a device that cannot keep them; and the paths of a drop. GUI thread only.
#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

class QMimeData;
class QWidget;

namespace lumvex {

struct PathsSummary {
  std::size_t top_files = 0;    // files picked as such
  std::size_t top_folders = 0;  // folders picked as such
  std::size_t files = 0;        // every file that would travel, those inside folders too
  std::int64_t size = 0;        // of all those files
};

// Walks the folders among `paths`; what cannot be read counts as nothing.
PathsSummary summarize_paths(const std::vector<std::filesystem::path>& paths);

// "report.pdf" for one file, "Photos (12 files, 340.2 MB)" for one folder, and
// "3 files and 1 folder (12.3 MB)" for anything else.
QString describe_paths(const std::vector<std::filesystem::path>& paths,
                       const PathsSummary& summary);

// "1 file", "12 files".
QString count_files(std::size_t files);

bool has_folder(const std::vector<std::filesystem::path>& paths);
bool has_folder(const QStringList& paths);

// The path made absolute, without "." and "..", and without a final separator.
std::filesystem::path clean_path(const std::filesystem::path& path);

std::vector<std::filesystem::path> to_paths(const QStringList& paths);

// Asks "Folders cannot be kept" about sending `files` files to a device that takes files
// only one at a time. True when the user chose "Send Anyway".
bool send_without_folders(QWidget* parent, const QString& device_name, std::size_t files);

// The local files and folders among a drag's URLs, in their order; empty when it has none.
QStringList dropped_paths(const QMimeData* data);

}  // namespace lumvex
