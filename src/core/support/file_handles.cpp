#include "core/support/file_handles.h"

#include <cerrno>

#include "core/support/errors.h"

namespace lumvex {

FilePtr open_for_reading(const std::filesystem::path& path) {
#ifdef _WIN32
  FilePtr file(std::fopen(path.string().c_str(), "rbN"));  // not inherited by child processes
#else
  FilePtr file(std::fopen(path.string().c_str(), "rbe"));  // close-on-exec
#endif
  if (!file) throw_file_error(errno, "Cannot open", path);
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  return file;
}

}  // namespace lumvex
