/*
 * Runs final_component over a table of offered names and compares each result with what the posix
 * and the windows rules should give. The rules are passed as an argument, so both sets are checked
 * on whatever platform runs the test.
 */
#include <gtest/gtest.h>

#include <optional>

#include "core/file_names.h"

namespace lumvex {
namespace {

// What each hostile or ordinary name becomes under each platform's rules (nothing: refused).
TEST(FileNames, FinalComponentUnderBothRules) {
  struct Case {
    std::string offered;
    // Rows fill these by position, posix before windows; swapping the two would still compile.
    std::optional<std::string> posix, windows;
  };
  // "C:\\x.txt" gives x.txt under windows, yet "C:x.txt" has no separator to cut at and its colon
  // gets it refused. The NUL row passes length 3 because the literal alone would end at "a".
  const Case cases[] = {
      {"report.pdf", "report.pdf", "report.pdf"},
      {"a/b/c.txt", "c.txt", "c.txt"},
      {"../../x.txt", "x.txt", "x.txt"},
      {"..\\..\\x.txt", "..\\..\\x.txt", "x.txt"},
      {"C:\\x.txt", "C:\\x.txt", "x.txt"},
      {"\\x.txt", "\\x.txt", "x.txt"},
      {"C:x.txt", "C:x.txt", std::nullopt},
      {"x.txt:stream", "x.txt:stream", std::nullopt},
      {"CON", "CON", std::nullopt},
      {"nul.txt", "nul.txt", std::nullopt},
      {"Com1", "Com1", std::nullopt},
      {"LPT9.log", "LPT9.log", std::nullopt},
      {"CON .txt", "CON .txt", std::nullopt},
      {"COM0", "COM0", "COM0"},
      {"console.txt", "console.txt", "console.txt"},
      {"a.txt.", "a.txt.", std::nullopt},
      {"a.txt ", "a.txt ", std::nullopt},
      {".. ", ".. ", std::nullopt},
      {"what?.txt", "what?.txt", std::nullopt},
      {"tab\tname", "tab\tname", std::nullopt},
      {".bashrc", ".bashrc", ".bashrc"},
      {".report.pdf.lumvex-part", std::nullopt, std::nullopt},
      {"report.pdf.lumvex-part", "report.pdf.lumvex-part", "report.pdf.lumvex-part"},
      {"..", std::nullopt, std::nullopt},
      {"dir/", std::nullopt, std::nullopt},
      {"dir\\", "dir\\", std::nullopt},
      {"", std::nullopt, std::nullopt},
      {std::string("a\0b", 3), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    for (auto [rules, expected] :
         {std::pair{NameRules::posix, c.posix}, std::pair{NameRules::windows, c.windows}}) {
      const char* which = rules == NameRules::posix ? "posix" : "windows";
      if (expected) {
        EXPECT_EQ(final_component(c.offered, rules), *expected) << which << ": " << c.offered;
      } else {
        // Another exception type fails too, and the loop still goes on to the remaining rows.
        EXPECT_THROW(final_component(c.offered, rules), ProtocolError)
            << which << ": " << c.offered;
      }
    }
  }
}

}  // namespace
}  // namespace lumvex
