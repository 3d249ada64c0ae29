#include "transfer.h"

#include <asio/error.hpp>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "crypto.h"
#include "transfer_internal.h"

namespace fs = std::filesystem;

namespace lumvex {

void Answer::operator()(bool yes) const {
  if (state_) state_->value->set(yes);
}

TransferService::TransferService(ConfigManager& config_manager)
    : config(config_manager), impl_(std::make_unique<Impl>()) {}

TransferService::~TransferService() = default;

int TransferService::listening_port() const {
  return impl_->shared->port.load();
}

std::string address_pair(const tcp::endpoint& endpoint) {
  return "('" + endpoint.address().to_string() + "', " + std::to_string(endpoint.port()) + ")";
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

std::string final_component(const std::string& name) {
  if (name.find('\0') != std::string::npos) throw ProtocolError("Invalid file name");
  auto slash = name.find_last_of('/');
  std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") {
    throw ProtocolError("Invalid file name: '" + name + "'");
  }
  return last;
}

std::string numbered_name(const std::string& name, int counter) {
  if (counter == 0) return name;
  auto dot = name.rfind('.');
  std::string stem = name, suffix;
  if (dot != std::string::npos && dot != 0 && dot != name.size() - 1) {
    stem = name.substr(0, dot);
    suffix = name.substr(dot);
  }
  return stem + "_" + std::to_string(counter) + suffix;
}

fs::path next_free_name(const fs::path& folder, const std::string& name, int& counter) {
  for (;; ++counter) {
    fs::path candidate = folder / numbered_name(name, counter);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  }
}

asio::awaitable<std::pair<fs::path, std::string>> receive_into_free_name(
    tcp::socket& socket, const fs::path& folder, const std::string& name, std::int64_t size,
    ChunkProgress progress, std::chrono::milliseconds stall_limit) {
  for (int counter = 0;; ++counter) {
    fs::path candidate = next_free_name(folder, name, counter);
    std::error_code ec;
    std::exception_ptr failure;
    bool taken_meanwhile = false;
    try {
      std::string digest = co_await receive_file(socket, candidate, size, progress, stall_limit);
      co_return std::pair{candidate, digest};
    } catch (const std::system_error& error) {
      // Someone created this name between our look and our exclusive create.
      taken_meanwhile =
          error.code() == std::errc::file_exists && fs::exists(fs::symlink_status(candidate, ec));
      if (!taken_meanwhile) failure = std::current_exception();
    } catch (...) {
      failure = std::current_exception();
    }
    if (taken_meanwhile) continue;
    // The file, if any, is ours: it was created exclusively. Never leave a truncated file
    // under a real name.
    fs::remove(candidate, ec);
    std::rethrow_exception(failure);
  }
}

asio::awaitable<std::string> whole_file_checksum(const fs::path& path) {
  if (auto digest = small_file_checksum(path)) co_return *digest;
  co_return co_await calculate_checksum(path);
}

std::optional<std::string> small_file_checksum(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) throw std::system_error(ec, "Cannot open '" + path.string() + "'");
  if (size > INLINE_CHECKSUM_LIMIT) return std::nullopt;
  // One reused block: a fresh large buffer per small file costs more than its hashing.
  static thread_local std::vector<char> block(CHUNK_SIZE);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  if (!file) {
    throw std::system_error(errno, std::generic_category(), "Cannot open '" + path.string() + "'");
  }
  Sha256 hash;
  std::size_t n;
  while ((n = std::fread(block.data(), 1, block.size(), file.get())) > 0)
    hash.update(block.data(), n);
  if (std::ferror(file.get())) {
    throw std::system_error(errno, std::generic_category(), "Cannot read '" + path.string() + "'");
  }
  return hash.hex_digest();
}

void set_no_delay(tcp::socket& socket) {
  // Frames and blocks go out in separate writes; without this, small exchanges stall on
  // Nagle's algorithm meeting the peer's delayed ACK.
  std::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
}

void console_line(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace lumvex
