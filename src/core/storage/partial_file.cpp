#include "core/storage/partial_file.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include "core/storage/atomic_file.h"
#include "core/support/errors.h"
#include "core/support/file_names.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace lumvex {

namespace {

#ifndef _WIN32
// Renames `from` to `to` in one folder unless `to` exists; false with errno set otherwise.
bool move_without_replacing(int folder, const std::string& from, const std::string& to) {
#ifdef __linux__
  if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without that flag: a hard link fails on an existing name just the same.
#endif
  if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) return false;
  ::unlinkat(folder, from.c_str(), 0);
  return true;
}
#endif

}  // namespace

PartialFile PartialFile::create(const fs::path& folder, const std::string& name) {
  fs::create_directories(folder);
#ifndef _WIN32
  UniqueFd open_folder(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!open_folder) throw_file_error(errno, "Cannot open", folder);
  return create_in(std::move(open_folder), folder, name);
#else
  for (int counter = 0;; ++counter) {
    const fs::path path = folder / partial_name(name, counter);
    FilePtr created(std::fopen(path.string().c_str(), "wbx"));
    if (!created) {
      if (errno == EEXIST) continue;
      throw_file_error(errno, "Cannot create", path);
    }
    PartialFile partial;
    partial.path_ = path;
    return partial;
  }
#endif
}

#ifndef _WIN32
PartialFile PartialFile::create_in(UniqueFd folder, const fs::path& folder_path,
                                   const std::string& name) {
  for (int counter = 0;; ++counter) {
    std::string partial_file = partial_name(name, counter);
    // O_EXCL: never an existing entry, nor through a symbolic link.
    UniqueFd created(::openat(folder.get(), partial_file.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!created) {
      if (errno == EEXIST) continue;
      throw_file_error(errno, "Cannot create", folder_path / partial_file);
    }
    ::flock(created.get(), LOCK_EX | LOCK_NB);
    // Only a file this call created may become the object's: the object removes its file.
    PartialFile partial;
    partial.path_ = folder_path / partial_file;
    partial.folder_ = std::move(folder);
    partial.name_ = std::move(partial_file);
    partial.lock_ = std::move(created);
    return partial;
  }
}
#endif

PartialFile PartialFile::reopen(const fs::path& path) {
#ifndef _WIN32
  const fs::path folder = path.parent_path();
  UniqueFd open_folder(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!open_folder) throw_file_error(errno, "Cannot open", folder);
  return reopen_in(std::move(open_folder), folder, path.filename().string());
#else
  FilePtr existing(std::fopen(path.string().c_str(), "r+b"));
  if (!existing) throw_file_error(errno, "Cannot open", path);
  PartialFile partial;
  partial.path_ = path;
  return partial;
#endif
}

#ifndef _WIN32
PartialFile PartialFile::reopen_in(UniqueFd folder, const fs::path& folder_path,
                                   const std::string& name) {
  if (!is_partial_name(name)) throw_file_error(EINVAL, "Cannot open", folder_path / name);
  UniqueFd opened(::openat(folder.get(), name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened) throw_file_error(errno, "Cannot open", folder_path / name);
  struct stat st {};
  if (::fstat(opened.get(), &st) != 0 || !S_ISREG(st.st_mode))
    throw_file_error(EINVAL, "Cannot open", folder_path / name);
  // Held: another receive goes on with it right now.
  if (::flock(opened.get(), LOCK_EX | LOCK_NB) != 0)
    throw_file_error(EBUSY, "Cannot open", folder_path / name);
  PartialFile partial;
  partial.path_ = folder_path / name;
  partial.folder_ = std::move(folder);
  partial.name_ = name;
  partial.lock_ = std::move(opened);
  return partial;
}
#endif

FilePtr PartialFile::open_stream_at(std::int64_t offset) {
  FilePtr stream = open_stream();
#ifndef _WIN32
  if (::ftruncate(::fileno(stream.get()), offset) != 0 ||
      ::fseeko(stream.get(), offset, SEEK_SET) != 0)
    throw_file_error(errno, "Cannot write", path_);
#else
  if (_fseeki64(stream.get(), offset, SEEK_SET) != 0) throw_file_error(errno, "Cannot write", path_);
#endif
  return stream;
}

FilePtr PartialFile::read_stream() {
#ifndef _WIN32
  UniqueFd reader(::openat(folder_.get(), name_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  FilePtr stream(reader ? ::fdopen(reader.get(), "rb") : nullptr);
  if (stream) reader.release();
#else
  FilePtr stream(std::fopen(path_.string().c_str(), "rb"));
#endif
  if (!stream) throw_file_error(errno, "Cannot read", path_);
  return stream;
}

void PartialFile::keep() {
#ifndef _WIN32
  name_.clear();
  lock_.reset();
  folder_.reset();
#endif
  path_.clear();
}

PartialFile::PartialFile(PartialFile&& other) noexcept {
  *this = std::move(other);
}

// The file is taken, not copied: the object that holds it removes it.
PartialFile& PartialFile::operator=(PartialFile&& other) noexcept {
  if (this != &other) {
    _discard();
    path_ = std::exchange(other.path_, {});
#ifndef _WIN32
    folder_ = std::move(other.folder_);
    name_ = std::exchange(other.name_, {});
    lock_ = std::move(other.lock_);
#endif
  }
  return *this;
}

PartialFile::~PartialFile() {
  _discard();
}

void PartialFile::_discard() {
#ifndef _WIN32
  // Removed from the folder it was made in, wherever that folder is now.
  if (!name_.empty()) ::unlinkat(folder_.get(), name_.c_str(), 0);
  name_.clear();
  lock_.reset();
  folder_.reset();
#else
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove(path_, ec);
  }
#endif
  path_.clear();
}

FilePtr PartialFile::open_stream() {
#ifndef _WIN32
  // A descriptor of its own for the writer: the lock stays with ours until we let go. Not
  // handed to programs started meanwhile: they would hold the file and its lock.
  UniqueFd writer(::fcntl(lock_.get(), F_DUPFD_CLOEXEC, 0));
  FilePtr stream(writer ? ::fdopen(writer.get(), "wb") : nullptr);
  if (stream) writer.release();  // the stream closes it now
#else
  FilePtr stream(std::fopen(path_.string().c_str(), "r+b"));
#endif
  if (!stream) throw_file_error(errno, "Cannot write", path_);
  return stream;
}

bool PartialFile::publish_as(const std::string& name) {
  const fs::path target = path_.parent_path() / name;
#ifndef _WIN32
  if (!move_without_replacing(folder_.get(), name_, name)) {
    if (errno == EEXIST) return false;
    throw_file_error(errno, "Cannot save", target);
  }
  name_.clear();  // the data lives under `name` now: nothing is left to remove
#else
  if (!::MoveFileExW(path_.wstring().c_str(), target.wstring().c_str(), 0)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return false;
    throw_file_error(EIO, "Cannot save", target);
  }
  path_.clear();
#endif
  _discard();
  return true;
}

fs::path PartialFile::publish(const std::string& name) {
  const fs::path folder = path_.parent_path();
  for (int counter = 0;; ++counter) {
    // Free when we looked; taken meanwhile, the move says so and the next one is tried.
    fs::path target = next_free_name(folder, name, counter);
    if (publish_as(target.filename().string())) return target;
  }
}

void remove_stale_partials(const fs::path& folder, const std::set<std::string>& keep) {
  // A receive in progress holds the lock on its partial file; a killed process holds nothing.
  const fs::path* walking = &folder;
  const auto partial = [&](const std::string& name) {
    return is_partial_name(name) && !keep.count((*walking / name).lexically_normal().string());
  };
  remove_unheld_files(folder, partial);
  // A batch's partial files lie in the folders it made. Linked folders are not followed:
  // what lies there is not ours to clean.
  std::error_code ec;
  for (fs::recursive_directory_iterator
           it(folder, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_symlink(type_ec) || !it->is_directory(type_ec)) continue;
    walking = &it->path();
    remove_unheld_files(it->path(), partial);
  }
}

}  // namespace lumvex
