#pragma once
// A batch: many files and folders offered at once, each named by a relative path with "/"
// between its components. The paths come from another computer, so they are judged as a
// whole before anything is created, and then created only beneath the batch's own new
// top entries, never through a symbolic link.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/storage/partial_file.h"
#include "core/storage/resume_store.h"
#include "core/support/file_handles.h"
#include "core/support/file_names.h"
#include "core/wire/protocol.h"

namespace lumvex {

// Bounds what a peer can make us check and create for one offer.
constexpr std::size_t MAX_BATCH_ENTRIES = 100000;
// Folders one batch may make, its files' parents included: nested paths must not multiply
// what an offer of at most MAX_BATCH_ENTRIES entries creates.
constexpr std::size_t MAX_BATCH_FOLDERS = 100000;
// Descriptors a batch being received holds besides its connection, whatever its depth: the
// downloads folder, and while a file arrives its folder, its partial file and its writer.
// For the connection caps.
constexpr int BATCH_DESCRIPTORS = 4;
// The longest path a batch may name, in bytes; longer ones are refused rather than cut.
constexpr std::size_t MAX_PATH_BYTES = 4096;
// The longest path an entry may have once it landed, in bytes: what the system's path calls
// take (PATH_MAX less its terminating NUL). A longer one could be written, folder by folder,
// but then never opened by its path.
constexpr std::size_t MAX_LANDED_PATH_BYTES = 4095;
// Room kept in a landed path for what the landing adds to the batch's own names: a number
// on a top folder whose name is taken ("_12345") and the partial-file form of a file's name
// (".{name}_99.lumvex-part").
constexpr std::size_t LANDING_ROOM = 24;

// Why a batch offer cannot be taken, as the text of its FILE_REJECT reason, or nothing when
// every rule holds. Checked before anything is created. Every name must be a relative path
// of components that are not empty, "." or "..", nor of the hidden partial-file form, with
// no control character, at most MAX_COMPONENT_BYTES per component and MAX_PATH_BYTES in all;
// no two entries may name one path, and no entry may lie below a file of the batch. A
// folder entry may lie above others: it is created anyway, so it only repeats them. Sizes
// are non-negative and `total_size` is the sum of the files' sizes (folders count nothing).
// When `landing` (the absolute path of the folder the batch lands in) is given, every path
// must also stay within MAX_LANDED_PATH_BYTES there, LANDING_ROOM kept.
std::optional<std::string> batch_refusal(const std::vector<FileInfo>& files,
                                         std::int64_t total_size,
                                         const std::filesystem::path& landing = {});
// The same under `rules`: the Windows rules also refuse "\\" and, per component, what
// final_component() refuses there (device names, a trailing dot...).
std::optional<std::string> batch_refusal(const std::vector<FileInfo>& files,
                                         std::int64_t total_size, NameRules rules,
                                         const std::filesystem::path& landing = {});

// Received data of one batch file that is not verified yet, in the folder the file belongs
// in. Only BatchLanding::publish() gives it its final name; otherwise it is removed with the
// object. Used on the network loop only.
class BatchPartial {
 public:
  // Where it lies, for messages: the folder it was created in may have moved since.
  const std::filesystem::path& path() const { return file_.path(); }
  // A stream for writing the data (for receive_into_file()).
  FilePtr open_stream() { return file_.open_stream(); }
  PartialFile& file() { return file_; }

 private:
  friend class BatchLanding;
  PartialFile file_;
  std::string final_name_;  // the entry's own last component
  bool loose_ = false;      // a top-level file: it takes a free name in the downloads folder
};

// Where one batch lands, and the only way its entries are created. Each top-level folder of
// the batch becomes a new folder with a free name in the downloads folder ("Photos",
// "Photos_1"...), made on first need; everything below it goes there. Nothing of the batch
// is written into a folder that existed before, except loose top-level files into the
// downloads folder itself. Folders are opened one component at a time without following
// symbolic links, so a link planted or swapped in while the batch lands makes the creation
// fail with a FileError instead of leading elsewhere. Paths that break the rules of
// batch_refusal() throw ProtocolError. A landing holds the downloads folder open, and one
// folder of the batch while it walks a path (BatchPartial holds its own). One owner: the
// network loop, which hands it to a worker only while it awaits that worker.
class BatchLanding {
 public:
  // `downloads` is created when missing. Throws FileError when it cannot be opened.
  explicit BatchLanding(const std::filesystem::path& downloads);
  BatchLanding(const BatchLanding&) = delete;
  BatchLanding& operator=(const BatchLanding&) = delete;
  ~BatchLanding();

  // An empty folder of the batch, created with its parents.
  void make_folder(const std::string& relative);
  // Gives a folder of the batch that modification time, reached as make_folder() reaches
  // it. False when it cannot be set; never throws.
  bool set_folder_time(const std::string& relative, std::int64_t ns) noexcept;
  // A hidden partial file for the file at `relative`, in the folder it belongs in (created
  // with its parents as needed).
  BatchPartial create_partial(const std::string& relative);
  // Gives the verified data its final name and returns the final path. A loose top-level
  // file takes the first free name in the downloads folder; a file inside a folder of the
  // batch takes its own name, and fails with a FileError where something holds it already.
  // Never replaces anything.
  std::filesystem::path publish(BatchPartial& partial);
  // Where the batch shows: its top folder when what landed is exactly one top folder, else
  // the downloads folder.
  std::filesystem::path shown_path() const;

  // ---- going on with a batch an earlier landing left part-way ----
  // The top folders made so far, by the batch's own top name.
  std::map<std::string, KeptTop> top_folders() const;
  std::size_t loose_files() const { return loose_files_; }
  // Lands the batch's top folder `batch_name` where an earlier landing of it made it: false
  // when that folder is not there any more as the same folder.
  bool adopt_top(const std::string& batch_name, const KeptTop& top);
  void count_loose(std::size_t files) { loose_files_ += files; }
  // The partial data of the file at `relative` that an earlier landing kept under
  // `partial_name` in that file's folder. Throws FileError when it is not there as a plain
  // file, or a receive holds it.
  BatchPartial reopen_partial(const std::string& relative, const std::string& partial_name);
  // Whether the file at `relative` in a top folder of the batch is there already with this
  // size and modification time: an earlier landing published it just before it ended.
  bool holds(const std::string& relative, std::int64_t size, std::int64_t mtime_ns) noexcept;

 private:
  struct TopFolder {
    std::string local_name;  // its free name in the downloads folder
    std::uint64_t device = 0, inode = 0;
  };
  struct Entered {
    std::filesystem::path path;  // for messages
#ifndef _WIN32
    UniqueFd fd;
#endif
  };

  // The folders of `components` (the batch's, all of them), created as needed; the last one
  // is returned open.
  Entered _enter(const std::vector<std::string>& components);
  // The folder the file at `relative` belongs in, open, made as needed; tells `partial`
  // the file's own name and whether it is loose.
  Entered _folder_of_file(const std::string& relative, BatchPartial& partial);
  // The new folder that stands for the batch's top folder `batch_name`, made on first need.
  const TopFolder& _top_folder(const std::string& batch_name);

  std::filesystem::path downloads_;
#ifndef _WIN32
  UniqueFd downloads_fd_;
#endif
  std::map<std::string, TopFolder> tops_;  // by the batch's own top name
  std::size_t loose_files_ = 0;
};

}  // namespace lumvex
