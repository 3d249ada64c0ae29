#include "protocol.h"

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include "async_util.h"
#include "crypto.h"

namespace fs = std::filesystem;

namespace lumvex {

std::optional<MessageType> message_type_from_int(std::int64_t v) {
  switch (v) {
    case 1:
    case 2:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
    case 20:
    case 21:
    case 22:
    case 23:
    case 30:
    case 31:
    case 99:
      return static_cast<MessageType>(v);
    default:
      return std::nullopt;
  }
}

std::string Message::to_bytes() const {
  Json header = Json::object();
  header["version"] = PROTOCOL_VERSION;
  header["type"] = static_cast<int>(type);
  header["payload"] = payload;
  std::string text = dump_wire(header);
  const auto n = static_cast<std::uint32_t>(text.size());
  std::string frame;
  frame.reserve(4 + text.size());
  frame += static_cast<char>((n >> 24) & 0xFF);
  frame += static_cast<char>((n >> 16) & 0xFF);
  frame += static_cast<char>((n >> 8) & 0xFF);
  frame += static_cast<char>(n & 0xFF);
  frame += text;
  return frame;
}

Message Message::from_bytes(std::string_view header_bytes) {
  Json header;
  try {
    header = Json::parse(header_bytes.begin(), header_bytes.end());
  } catch (const Json::parse_error& e) {
    throw ProtocolError(std::string("Invalid message header: ") + e.what());
  }
  if (!header.is_object()) throw ProtocolError("Invalid message header: not a JSON object");
  auto type_it = header.find("type");
  if (type_it == header.end()) throw ProtocolError("Invalid message header: no type");
  std::optional<MessageType> type;
  if (type_it->is_number_integer() || type_it->is_number_unsigned()) {
    if (!type_it->is_number_unsigned() || type_it->get<std::uint64_t>() < (1ull << 62))
      type = message_type_from_int(type_it->get<std::int64_t>());
  }
  if (!type) throw ProtocolError("Invalid message type: " + type_it->dump());
  Message m{*type, Json::object()};
  if (auto p = header.find("payload"); p != header.end()) m.payload = *p;
  return m;
}

Json FileInfo::to_dict() const {
  Json j = Json::object();
  j["name"] = name;
  j["size"] = size;
  j["path"] = path;
  j["checksum"] = checksum ? Json(*checksum) : Json(nullptr);
  j["is_dir"] = is_dir;
  return j;
}

FileInfo FileInfo::from_dict(const Json& obj) {
  if (!obj.is_object()) throw ProtocolError("Invalid file description: not a JSON object");
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const auto& k = it.key();
    if (k != "name" && k != "size" && k != "path" && k != "checksum" && k != "is_dir")
      throw ProtocolError("Invalid file description: unexpected member '" + k + "'");
  }
  for (const char* required : {"name", "size", "path"})
    if (!obj.contains(required))
      throw ProtocolError(std::string("Invalid file description: missing '") + required + "'");
  FileInfo f;
  const Json& name = obj["name"];
  const Json& size = obj["size"];
  const Json& path = obj["path"];
  if (!name.is_string()) throw ProtocolError("Invalid file description: 'name' must be text");
  if (!path.is_string()) throw ProtocolError("Invalid file description: 'path' must be text");
  if (!(size.is_number_integer() || size.is_number_unsigned()) ||
      (size.is_number_unsigned() && size.get<std::uint64_t>() > 0x7FFFFFFFFFFFFFFFull) ||
      (size.is_number_integer() && size.get<std::int64_t>() < 0))
    throw ProtocolError("Invalid file description: 'size' must be a whole number of bytes");
  f.name = name.get<std::string>();
  f.path = path.get<std::string>();
  f.size = size.get<std::int64_t>();
  if (auto c = obj.find("checksum"); c != obj.end() && !c->is_null()) {
    if (!c->is_string()) throw ProtocolError("Invalid file description: 'checksum' must be text");
    f.checksum = c->get<std::string>();
  }
  if (auto d = obj.find("is_dir"); d != obj.end()) {
    if (!d->is_boolean())
      throw ProtocolError("Invalid file description: 'is_dir' must be true or false");
    f.is_dir = d->get<bool>();
  }
  return f;
}

// ---------------------------------------------------------------- frames

asio::awaitable<std::optional<Message>> read_message(tcp::socket& socket) {
  std::array<unsigned char, 4> prefix{};
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(prefix),
                                           asio::experimental::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec == asio::error::eof) co_return std::nullopt;
  if (ec) throw std::system_error(ec);
  const std::uint32_t length = (std::uint32_t(prefix[0]) << 24) | (std::uint32_t(prefix[1]) << 16) |
                               (std::uint32_t(prefix[2]) << 8) | std::uint32_t(prefix[3]);
  if (length > MAX_HEADER_SIZE) throw ProtocolError("Header too large");
  std::string header(length, '\0');
  auto [ec2, n2] = co_await asio::async_read(socket, asio::buffer(header),
                                             asio::experimental::as_tuple(asio::use_awaitable));
  (void)n2;
  if (ec2 == asio::error::eof) co_return std::nullopt;
  if (ec2) throw std::system_error(ec2);
  co_return Message::from_bytes(header);
}

asio::awaitable<void> write_message(tcp::socket& socket, const Message& message) {
  std::string frame = message.to_bytes();
  co_await asio::async_write(socket, asio::buffer(frame), asio::use_awaitable);
}

// ---------------------------------------------------------------- files

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

[[noreturn]] void throw_file_error(int err, const std::string& what, const fs::path& path) {
  throw std::system_error(err, std::generic_category(), what + " '" + path.string() + "'");
}

FilePtr open_for_reading(const fs::path& path) {
  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f) throw_file_error(errno, "Cannot open", path);
  std::setvbuf(f.get(), nullptr, _IONBF, 0);  // we read in large blocks ourselves
  return f;
}

}  // namespace

asio::awaitable<std::string> send_file(tcp::socket& socket, const fs::path& path,
                                       ChunkProgress progress, bool want_digest) {
  const auto total = static_cast<std::int64_t>(fs::file_size(path));
  FilePtr file = open_for_reading(path);
  std::optional<Sha256> hash;
  if (want_digest) hash.emplace();
  std::vector<char> block(CHUNK_SIZE);
  std::int64_t sent = 0;
  for (;;) {
    std::size_t n = std::fread(block.data(), 1, block.size(), file.get());
    if (n == 0) {
      if (std::ferror(file.get())) throw_file_error(errno, "Cannot read", path);
      break;
    }
    if (hash) hash->update(block.data(), n);
    Json payload = Json::object();
    payload["size"] = n;
    std::string frame = Message{MessageType::FILE_CHUNK, std::move(payload)}.to_bytes();
    // Frame and block in one gathered write: no small segment waits on Nagle/delayed ACK.
    std::array<asio::const_buffer, 2> buffers{asio::buffer(frame), asio::buffer(block.data(), n)};
    co_await asio::async_write(socket, buffers, asio::use_awaitable);
    sent += static_cast<std::int64_t>(n);
    if (progress) progress(sent, total);
  }
  co_return hash ? hash->hex_digest() : std::string();
}

asio::awaitable<std::string> receive_file(tcp::socket& socket, const fs::path& destination,
                                          std::int64_t expected_size, ChunkProgress progress) {
  if (destination.has_parent_path()) fs::create_directories(destination.parent_path());
  // "x": exclusive creation; fails on any existing entry, dangling links included.
  FilePtr file(std::fopen(destination.c_str(), "wbx"));
  if (!file) throw_file_error(errno, "Cannot create", destination);
  Sha256 hash;
  std::vector<char> block;
  std::int64_t received = 0;
  while (received < expected_size) {
    std::optional<Message> msg = co_await read_message(socket);
    if (!msg || msg->type != MessageType::FILE_CHUNK)
      throw ProtocolError(
          "Expected FILE_CHUNK, got " +
          (msg ? std::to_string(static_cast<int>(msg->type)) : std::string("None")));
    const Json& payload = msg->payload;
    const Json* size = payload.is_object() && payload.contains("size") ? &payload["size"] : nullptr;
    if (!size || !(size->is_number_unsigned() ||
                   (size->is_number_integer() && size->get<std::int64_t>() >= 0)))
      throw ProtocolError("Invalid chunk size");
    const std::uint64_t n = size->get<std::uint64_t>();
    if (n > MAX_CHUNK_SIZE) throw ProtocolError("Chunk too large");
    if (n > static_cast<std::uint64_t>(expected_size - received))
      throw ProtocolError("Chunk exceeds the announced file size");
    block.resize(n);
    auto [ec, got] = co_await asio::async_read(socket, asio::buffer(block.data(), n),
                                               asio::experimental::as_tuple(asio::use_awaitable));
    (void)got;
    if (ec == asio::error::eof) throw ProtocolError("Connection closed inside a file chunk");
    if (ec) throw std::system_error(ec);
    hash.update(block.data(), n);
    if (n && std::fwrite(block.data(), 1, n, file.get()) != n)
      throw_file_error(errno, "Cannot write", destination);
    received += static_cast<std::int64_t>(n);
    if (progress) progress(received, expected_size);
  }
  std::FILE* raw = file.release();
  if (std::fclose(raw) != 0) throw_file_error(errno, "Cannot write", destination);
  co_return hash.hex_digest();
}

std::string calculate_checksum_blocking(const fs::path& path) {
  FilePtr file = open_for_reading(path);
  Sha256 hash;
  // 128 KiB reads: few system calls, and the block stays in cache between read and hash.
  std::vector<char> block(128 * 1024);
  for (;;) {
    std::size_t n = std::fread(block.data(), 1, block.size(), file.get());
    if (n == 0) {
      if (std::ferror(file.get())) throw_file_error(errno, "Cannot read", path);
      break;
    }
    hash.update(block.data(), n);
  }
  return hash.hex_digest();
}

asio::awaitable<std::string> calculate_checksum(const fs::path& path) {
  // The task is made in its own statement: GCC 12 destroys a by-value argument created
  // inside a co_await expression twice.
  auto task = run_blocking([path] { return calculate_checksum_blocking(path); });
  co_return co_await std::move(task);
}

}  // namespace lumvex
