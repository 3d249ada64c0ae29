#include "core/support/errors.h"

#include "core/support/asio.h"

namespace lumvex {

void throw_file_error(int error, const std::string& what, const std::filesystem::path& path) {
  throw FileError(error, std::generic_category(), what + " '" + path.string() + "'");
}

std::string describe_error(const std::exception& error) {
  // Asio's failures append the category, the number and the source line to their message;
  // a person reading the console line needs only the message.
  if (const auto* network = dynamic_cast<const system_error*>(&error)) {
    std::string text = network->what();
    const error_code code = network->code();
    const std::string detailed = code.what();
    if (text.size() >= detailed.size() &&
        text.compare(text.size() - detailed.size(), detailed.size(), detailed) == 0)
      text.replace(text.size() - detailed.size(), detailed.size(), code.message());
    return text;
  }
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
