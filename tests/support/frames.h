#pragma once
// Frames written out by hand, independent of the writer under test.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/wire/protocol.h"

namespace lumvex::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Frames written out by hand, independent of the writer under test. A length prefix on its
// own announces any header length, also one over the limit that is never sent.
inline std::string length_prefix(std::uint32_t n) {
  return {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
}

// A whole frame around a header of any content, well-formed or not.
inline std::string raw_frame(const std::string& header) {
  return length_prefix(static_cast<std::uint32_t>(header.size())) + header;
}

// A frame as the program writes it.
inline std::string frame(MessageType type, const Json& payload = Json::object()) {
  return Message{type, payload}.to_bytes();
}

// `content` as a sender streams it: blocks of CHUNK_SIZE, each behind its FILE_CHUNK frame.
inline std::string chunk_stream(const std::string& content) {
  std::string out;
  for (std::size_t at = 0; at < content.size(); at += CHUNK_SIZE) {
    const std::string block = content.substr(at, CHUNK_SIZE);
    out += frame(MessageType::FILE_CHUNK, one_member("size", block.size())) + block;
  }
  return out;
}

}  // namespace lumvex::test
