#include <gtest/gtest.h>

#include <optional>

#include "core/support/file_names.h"

namespace lumvex {
namespace {

// What each hostile or ordinary name becomes under each platform's rules (nothing: refused).
TEST(FileNames, FinalComponentUnderBothRules) {
  struct Case {
    std::string offered;
    std::optional<std::string> posix, windows;
  };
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
      {"COM0", "COM0", std::nullopt},
      {"lpt0.txt", "lpt0.txt", std::nullopt},
      {"COM\u00b9", "COM\u00b9", std::nullopt},
      {"COM\u00b3.log", "COM\u00b3.log", std::nullopt},
      {"LPT\u00b2", "LPT\u00b2", std::nullopt},
      {"COM\u2074", "COM\u2074", "COM\u2074"},  // only ¹ ² ³ count as digits
      {"COM10", "COM10", "COM10"},
      {"CONIN$", "CONIN$", std::nullopt},
      {"conout$.txt", "conout$.txt", std::nullopt},
      {"CONIN$x", "CONIN$x", "CONIN$x"},
      {"console.txt", "console.txt", "console.txt"},
      {"a.txt.", "a.txt.", std::nullopt},
      {"a.txt ", "a.txt ", std::nullopt},
      {".. ", ".. ", std::nullopt},
      {"what?.txt", "what?.txt", std::nullopt},
      // Control characters, under both rules alike.
      {"tab\tname", std::nullopt, std::nullopt},
      {"esc\x1b[2Jname", std::nullopt, std::nullopt},
      {"bell\a", std::nullopt, std::nullopt},
      {"line\nbreak.txt", std::nullopt, std::nullopt},
      {"carriage\rreturn", std::nullopt, std::nullopt},
      {"del\x7f", std::nullopt, std::nullopt},
      {"a\n/b.txt", "b.txt", "b.txt"},  // only what remains counts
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
        EXPECT_THROW(final_component(c.offered, rules), ProtocolError)
            << which << ": " << c.offered;
      }
    }
  }
}

// Numbered names as the downloads folder needs them, also for names as long as a file
// system takes: the stem gives way to the number, never a character split.
TEST(FileNames, NumberedNamesStayWithinAComponent) {
  const std::string stem(251, 's');
  const std::string wide = std::string(250, 'w') + "\u00e9\u00e9";  // 254 bytes
  struct Case {
    std::string name;
    int counter;
    std::string expected;
  } cases[] = {
      {"report.pdf", 2, "report_2.pdf"},
      {"archive.tar.gz", 1, "archive.tar_1.gz"},
      {".bashrc", 1, ".bashrc_1"},
      {"memo.", 1, "memo._1"},
      {stem + ".pdf", 1, stem.substr(0, 249) + "_1.pdf"},
      {stem + ".pdf", 12, stem.substr(0, 248) + "_12.pdf"},
      {wide, 1, std::string(250, 'w') + "\u00e9_1"},
      {wide, 10, std::string(250, 'w') + "\u00e9_10"},
      // A suffix that leaves no room: the whole name gives way.
      {"a." + std::string(253, 'x'), 1, "a." + std::string(251, 'x') + "_1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(numbered_name(c.name, c.counter), c.expected) << c.name << " " << c.counter;
    EXPECT_LE(numbered_name(c.name, c.counter).size(), MAX_COMPONENT_BYTES);
  }
}

}  // namespace
}  // namespace lumvex
