#pragma once
// The one JSON writer. Both text forms are pure ASCII and byte-for-byte what Python's
// json.dumps prints (compact with ", " / ": " on the wire; indent=2 in the files), so
// peers and hand-written tools written against that form read us exactly.
#include <nlohmann/json.hpp>
#include <string>

namespace lumvex {

using Json = nlohmann::ordered_json;

// Wire form: {"a": 1, "b": [1, 2]}
std::string dump_wire(const Json& value);

// File form: indent of two spaces, one member per line, no final line break.
// `newline` is the platform's line ending.
std::string dump_file(const Json& value, const char* newline = "\n");

// The platform's line ending for the files we write.
const char* platform_newline();

}  // namespace lumvex
