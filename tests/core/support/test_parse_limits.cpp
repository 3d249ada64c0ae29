// What a received JSON text may hold: nesting and the number of values are capped far above
// any real message, and the cap costs a large listing next to nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/support/json_text.h"

namespace lumvex {
namespace {

// `count` copies of `item` between `open` and `close`, separated by commas.
std::string repeated(const char* open, const std::string& item, std::size_t count,
                     const char* close) {
  std::string text = open;
  text.reserve(count * (item.size() + 1) + 2);
  for (std::size_t i = 0; i < count; ++i) {
    if (i) text += ',';
    text += item;
  }
  return text + close;
}

// A listing as a server answers it: `entries` files with their full paths.
Json listing(std::size_t entries) {
  Json list = Json::array();
  for (std::size_t i = 0; i < entries; ++i) {
    Json entry = Json::object();
    entry["name"] = "p_" + std::to_string(i) + ".jpg";
    entry["is_dir"] = false;
    entry["size"] = 1000 + i;
    entry["path"] = "/home/ann/Pics/p_" + std::to_string(i) + ".jpg";
    list.push_back(std::move(entry));
  }
  Json payload = Json::object();
  payload["path"] = "/home/ann/Pics";
  payload["parent"] = "/home/ann";
  payload["entries"] = std::move(list);
  return payload;
}

TEST(ParseLimits, ValuesAreCountedAtEveryLevelAndCapped) {
  // The whole text is a value too, so a flat array holds one more than its elements.
  const std::size_t most = MAX_JSON_VALUES - 1;
  struct Case {
    const char* what;
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"elements up to the cap", repeated("[", "0", most, "]"), true},
      {"one element past it", repeated("[", "0", most + 1, "]"), false},
      {"members count as values", repeated("{", "\"k\": 0", most + 1, "}"), false},
      {"empty containers count once", repeated("[", "[]", most, "]"), true},
      {"nested elements count", repeated("[", "[0]", most / 2 + 1, "]"), false},
      {"blanks count nothing", repeated("[ ", " [ ] ", most, " ]"), true},
      {"commas inside text count nothing", "[\"" + std::string(3 * MAX_JSON_VALUES, ',') + "\"]",
       true},
      {"escaped quotes stay inside text", "[\"\\\"" + std::string(3 * MAX_JSON_VALUES, ',') + "\"]",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.accepted)
      EXPECT_NO_THROW(parse_json(c.text));
    else
      EXPECT_THROW(parse_json(c.text), JsonTextError);
  }
}

// The limits sit far above any real message: a listing of 100 000 entries (500 000 values)
// parses whole. What the count costs is a benchmark's question, not a test's.
TEST(ParseLimits, AHundredThousandEntryListingStillParses) {
  const Json payload = listing(100000);
  EXPECT_EQ(parse_json(dump_wire(payload)), payload);
}

}  // namespace
}  // namespace lumvex
