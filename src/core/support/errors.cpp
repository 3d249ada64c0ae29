#include "core/support/errors.h"

namespace lumvex {

void throw_file_error(int error, const std::string& what, const std::filesystem::path& path) {
  throw FileError(error, std::generic_category(), what + " '" + path.string() + "'");
}

std::string describe_error(const std::exception& error) {
  return error.what();
}

std::string describe_current_error() {
  try {
    throw;
  } catch (const std::exception& error) {
    return describe_error(error);
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace lumvex
