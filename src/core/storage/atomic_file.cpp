#include "core/storage/atomic_file.h"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "core/support/file_handles.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace lumvex {

void write_file_atomically(const fs::path& path, const std::string& content, unsigned mode) {
#ifdef _WIN32
  (void)mode;
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out)
      throw std::system_error(errno, std::generic_category(), "cannot write " + tmp.string());
    out << content;
    out.flush();
    if (!out)
      throw std::system_error(errno, std::generic_category(), "cannot write " + tmp.string());
  }
  fs::rename(tmp, path);
#else
  // Appended piece by piece: GCC 12 in optimised builds warns falsely (-Wrestrict) about
  // "literal" + std::string&&.
  std::string hidden = ".";
  hidden += path.filename().string();
  hidden += ".tmp-XXXXXX";
  std::string tmpl = (path.parent_path() / hidden).string();
  UniqueFd file(::mkstemp(tmpl.data()));
  if (!file)
    throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
  // Held until the file is renamed or removed: a later start removes only temporary files
  // that nobody holds, the ones a killed process left.
  ::flock(file.get(), LOCK_EX | LOCK_NB);
  // The temporary file goes, closed first, and the error names the file being saved.
  auto fail = [&](int err, const char* what) {
    file.reset();
    ::unlink(tmpl.c_str());
    throw std::system_error(err, std::generic_category(), std::string(what) + " " + path.string());
  };
  if (::fchmod(file.get(), static_cast<mode_t>(mode)) != 0)
    fail(errno, "cannot set permissions of");
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(file.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "cannot write");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(file.get()) != 0) fail(errno, "cannot flush");
  // Closed by hand: a failed close can mean the data never reached the disk.
  if (::close(file.release()) != 0) fail(errno, "cannot write");
  if (::rename(tmpl.c_str(), path.c_str()) != 0) fail(errno, "cannot replace");
  // Make the rename itself durable; failure here leaves a complete file either way.
  if (UniqueFd folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      folder)
    ::fsync(folder.get());
#endif
}

void remove_unheld_files(const fs::path& folder,
                         const std::function<bool(const std::string&)>& matches) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!matches(it->path().filename().string()) || !it->is_regular_file(type_ec)) continue;
#ifndef _WIN32
    UniqueFd file(::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file) continue;
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) ::unlink(it->path().c_str());
#else
    std::error_code remove_ec;
    fs::remove(it->path(), remove_ec);
#endif
  }
}

}  // namespace lumvex
