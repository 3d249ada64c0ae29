/*
 * Joins a fix's commands for reading only: words are not quoted, so their boundaries can be lost.
 */
#include "core/api/diagnostics.h"

namespace lumvex {

std::string command_text(const Fix& fix) {
  std::string text;
  for (const auto& command : fix.commands) {
    if (!text.empty()) text += '\n';
    for (std::size_t i = 0; i < command.size(); ++i) {
      if (i) text += ' ';
      text += command[i];
    }
  }
  return text;
}

}  // namespace lumvex
