/*
 * Holds the JSON writer to Python's output, and writer and reader to the same depth limit. Values
 * are dumped in a one-line wire form and an indented file form, and Python's own json module
 * supplies the expected text. Broken UTF-8 and too deep nesting must throw rather than come out
 * altered.
 */
#include "core/support/json_text.h"
#include <gtest/gtest.h>
#include "support/files.h"

namespace lumvex {
namespace {

// Each value, written by us in both forms, must match Python's json.dumps byte for byte.
TEST(JsonText, BothFormsMatchPython) {
  const std::vector<Json> values = {
      Json::parse(R"({"version": 1, "type": 31, "payload": {}})"),
      Json::parse(R"([])"),
      Json::parse(R"({})"),
      Json::parse(R"({"a": [], "b": {}, "c": [1, [2, {"d": null}]], "e": true, "f": false})"),
      Json::parse(R"({"text": "quote \" backslash \\ slash / tab \t nl \n cr \r bs \b ff \f"})"),
      Json("ctl \u0001\u001f del \u007f latin é cjk 日本 emoji 😀 sup 𝄞"),
      Json::parse(R"([{"id": "x", "port": 52637, "neg": -5, "big": 9223372036854775807}])"),
  };
  for (const Json& v : values) {
    const std::string plain = v.dump();  // raw UTF-8 for Python to parse
    EXPECT_EQ(
        dump_wire(v),
        test::python("import json,sys; sys.stdout.write(json.dumps(json.loads(sys.stdin.read())))",
                     plain))
        << plain;
    EXPECT_EQ(dump_file(v), test::python("import json,sys; sys.stdout.write(json.dumps(json.loads("
                                         "sys.stdin.read()), indent=2))",
                                         plain))
        << plain;
  }
}

TEST(JsonText, FileFormUsesGivenLineEnding) {
  EXPECT_EQ(dump_file(Json::parse(R"({"a": [1]})"), "\r\n"),
            "{\r\n  \"a\": [\r\n    1\r\n  ]\r\n}");
}

TEST(JsonText, InvalidUtf8IsRefused) {
  // The three texts break UTF-8 in different ways: a byte that can never occur, a three-byte
  // sequence cut after two, and a slash spelled in two bytes.
  EXPECT_THROW(dump_wire(Json(std::string("bad \xff byte"))), std::runtime_error);
  EXPECT_THROW(dump_wire(Json(std::string("cut \xe6\x97"))), std::runtime_error);
  EXPECT_THROW(dump_wire(Json(std::string("overlong \xc0\xaf"))), std::runtime_error);
}

TEST(JsonText, HostileDepthIsRefusedBothWays) {
  Json deep = Json::array();
  // Wrapping an empty array MAX_JSON_DEPTH times gives MAX_JSON_DEPTH + 1 levels, one too many;
  // deep[0] below sits exactly at the limit and must survive the round trip.
  for (int i = 0; i < MAX_JSON_DEPTH; ++i) deep = Json::array({deep});
  EXPECT_THROW(dump_wire(deep), JsonTextError);
  EXPECT_THROW(dump_file(deep), JsonTextError);
  EXPECT_THROW(parse_json(std::string(100000, '{')), JsonTextError);
  EXPECT_THROW(parse_json("[1e400]"), JsonTextError);
  EXPECT_EQ(parse_json(dump_wire(deep[0])), deep[0]);
}

}  // namespace
}  // namespace lumvex
