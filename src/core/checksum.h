#pragma once
// SHA-256 of whole files, as 64 lowercase hexadecimal digits.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace lumvex {

// SHA-256 of a file, computed on a worker thread so the network loop keeps running.
asio::awaitable<std::string> calculate_checksum(const std::filesystem::path& path);
// The same, on the calling thread.
std::string calculate_checksum_blocking(const std::filesystem::path& path);

// Files up to this size are hashed on the loop itself: a hop to the worker pool and back
// costs more than hashing 1 MiB (about a millisecond), and small files are the common case.
constexpr std::uintmax_t INLINE_CHECKSUM_LIMIT = 1u << 20;
// The checksum of any file: a small one hashed here, a larger one on a worker.
asio::awaitable<std::string> whole_file_checksum(const std::filesystem::path& path);
// The checksum of a file up to INLINE_CHECKSUM_LIMIT, computed here; nothing for a larger
// one. Throws FileError when the file cannot be read.
std::optional<std::string> small_file_checksum(const std::filesystem::path& path);

}  // namespace lumvex
