#include "protocol.h"

#include <algorithm>
#include <array>
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "async_util.h"
#include "crypto.h"

#ifdef __linux__
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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
    header = parse_json(header_bytes);
  } catch (const JsonTextError& e) {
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
  if (!type) {
    // The offending value goes into a console line: keep it short.
    constexpr std::size_t SHOWN = 64;
    std::string shown = type_it->dump(-1, ' ', true, Json::error_handler_t::replace);
    if (shown.size() > SHOWN) shown = shown.substr(0, SHOWN) + "...";
    throw ProtocolError("Invalid message type: " + shown);
  }
  Message m{*type, Json::object()};
  if (auto p = header.find("payload"); p != header.end()) m.payload = std::move(*p);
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
  // Unknown members are refused, not ignored, so a member added to to_dict must be added here too,
  // and readers with this list will reject it.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const auto& k = it.key();
    if (k != "name" && k != "size" && k != "path" && k != "checksum" && k != "is_dir")
      throw ProtocolError("Invalid file description: unexpected member '" + k + "'");
  }
  // Presence is settled first because operator[] on a const object must not be given a missing
  // key.
  for (const char* required : {"name", "size", "path"})
    if (!obj.contains(required))
      throw ProtocolError(std::string("Invalid file description: missing '") + required + "'");
  FileInfo f;
  const Json& name = obj["name"];
  const Json& size = obj["size"];
  const Json& path = obj["path"];
  if (!name.is_string()) throw ProtocolError("Invalid file description: 'name' must be text");
  if (!path.is_string()) throw ProtocolError("Invalid file description: 'path' must be text");
  // The range tests run before the conversion to a signed 64-bit value: 2^63 fails the unsigned
  // test, -1 the signed one, and 3.0 is no integer at all.
  if (!(size.is_number_integer() || size.is_number_unsigned()) ||
      (size.is_number_unsigned() && size.get<std::uint64_t>() > 0x7FFFFFFFFFFFFFFFull) ||
      (size.is_number_integer() && size.get<std::int64_t>() < 0))
    throw ProtocolError("Invalid file description: 'size' must be a whole number of bytes");
  f.name = name.get<std::string>();
  f.path = path.get<std::string>();
  f.size = size.get<std::int64_t>();
  // A null checksum, which to_dict writes when there is none, reads the same as an absent one.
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

// ---------------------------------------------------------------- connections

asio::awaitable<void> connect_to(tcp::socket& socket, const std::string& host, int port) {
  if (port <= 0 || port > 65535) throw std::invalid_argument("port out of range");
  const auto service_port = static_cast<unsigned short>(port);
  std::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    co_await socket.async_connect({address, service_port}, asio::use_awaitable);
    co_return;
  }
  using Lookup = std::pair<std::error_code, std::vector<tcp::endpoint>>;
  auto found = AsyncValue<Lookup>::create(co_await asio::this_coro::executor);
  std::thread([found, host, service_port] {
    asio::io_context private_context;
    tcp::resolver resolver(private_context);
    std::error_code error;
    Lookup lookup;
    for (const auto& entry : resolver.resolve(host, std::to_string(service_port), error))
      lookup.second.push_back(entry.endpoint());
    lookup.first = error;
    found->set(std::move(lookup));
  }).detach();
  Lookup lookup = co_await found->wait();
  if (lookup.first) throw std::system_error(lookup.first);
  co_await asio::async_connect(socket, lookup.second, asio::use_awaitable);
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

namespace {

// Gives up a stream that stopped moving: when `limit` passes without progress(), the
// socket's pending operations are cancelled, and check() turns the error they end with
// into a TimeoutError. Lives on the socket's executor, like the stream it watches.
class StallGuard {
  using Clock = std::chrono::steady_clock;

 public:
  StallGuard(tcp::socket& socket, std::chrono::milliseconds limit)
      : state_(std::make_shared<State>(socket, limit)) {
    arm(state_);
  }
  ~StallGuard() {
    state_->socket = nullptr;
    state_->timer.cancel();
  }
  StallGuard(const StallGuard&) = delete;
  StallGuard& operator=(const StallGuard&) = delete;

  void progress() { state_->last = Clock::now(); }
  bool expired() const { return state_->expired; }
  TimeoutError error() const {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(state_->limit).count();
    return TimeoutError(seconds > 0 ? "no data moved for " + std::to_string(seconds) + " s"
                                    : std::string("no data moved"));
  }
  // In a catch block: the guard's own error when it ended the stream, else the caught one.
  [[noreturn]] void rethrow() const {
    if (expired()) throw error();
    throw;
  }

 private:
  struct State {
    State(tcp::socket& s, std::chrono::milliseconds l)
        : socket(&s), timer(s.get_executor()), limit(l), last(Clock::now()) {}
    tcp::socket* socket;
    asio::steady_timer timer;
    std::chrono::milliseconds limit;
    Clock::time_point last;
    bool expired = false;
  };
  // One timer per stream, moved on only when it fires: progress itself costs a clock read.
  static void arm(const std::shared_ptr<State>& state) {
    state->timer.expires_at(state->last + state->limit);
    state->timer.async_wait([state](std::error_code ec) {
      if (ec || !state->socket) return;
      if (Clock::now() < state->last + state->limit) return arm(state);
      state->expired = true;
      std::error_code ignored;
      state->socket->cancel(ignored);
    });
  }
  std::shared_ptr<State> state_;
};

}  // namespace

asio::awaitable<void> write_frame(tcp::socket& socket, const std::string& frame,
                                  std::chrono::milliseconds stall_limit) {
  StallGuard guard(socket, stall_limit);
  try {
    for (std::size_t done = 0; done < frame.size();) {
      done += co_await socket.async_write_some(asio::buffer(frame.data() + done, frame.size() - done),
                                               asio::use_awaitable);
      guard.progress();
    }
  } catch (...) {
    guard.rethrow();
  }
}

asio::awaitable<void> write_message(tcp::socket& socket, const Message& message,
                                    std::chrono::milliseconds stall_limit) {
  co_await write_frame(socket, message.to_bytes(), stall_limit);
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
  throw FileError(err, std::generic_category(), what + " '" + path.string() + "'");
}

FilePtr open_for_reading(const fs::path& path) {
  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f) throw_file_error(errno, "Cannot open", path);
  std::setvbuf(f.get(), nullptr, _IONBF, 0);  // we read in large blocks ourselves
  return f;
}

}  // namespace

#ifdef __linux__
namespace {

// A non-blocking write failed with `error`: waits for room when the socket was full (the
// caller then retries), and fails for anything but an interrupted call.
asio::awaitable<void> after_failed_write(tcp::socket& socket, int error) {
  if (error == EAGAIN || error == EWOULDBLOCK)
    co_await socket.async_wait(tcp::socket::wait_write, asio::use_awaitable);
  else if (error != EINTR)
    throw std::system_error(error, std::system_category());
}

// Writes all of `data` on the socket's descriptor, waiting for room as needed.
asio::awaitable<void> send_native(tcp::socket& socket, const char* data, std::size_t n, int flags) {
  while (n > 0) {
    ssize_t r = ::send(socket.native_handle(), data, n, flags | MSG_NOSIGNAL);
    if (r < 0) {
      co_await after_failed_write(socket, errno);
      continue;
    }
    data += r;
    n -= static_cast<std::size_t>(r);
  }
}

// sendfile has no MSG_NOSIGNAL: writing to a peer that went away raises SIGPIPE, whose
// default action ends the process. The signal is blocked around the call, and one that
// the call raised is taken back before the mask is restored.
ssize_t sendfile_without_sigpipe(int out, int in, off_t* offset, std::size_t count) {
  sigset_t pipe_only, old_mask, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE);
  ssize_t r = ::sendfile(out, in, offset, count);
  const int error = errno;
  if (r < 0 && error == EPIPE && !was_pending) {
    timespec no_wait{0, 0};
    sigtimedwait(&pipe_only, nullptr, &no_wait);
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = error;
  return r;
}

// The chunk stream without a digest: the blocks go from the page cache to the socket by
// sendfile and never pass through our memory, which saves the sender a copy of the file.
asio::awaitable<void> send_file_zero_copy(tcp::socket& socket, const fs::path& path,
                                          std::int64_t total, ChunkProgress progress,
                                          StallGuard& guard) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_file_error(errno, "Cannot open", path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  socket.native_non_blocking(true);
  off_t offset = 0;
  std::int64_t sent = 0;
  while (sent < total) {
    const auto n = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(CHUNK_SIZE), total - sent));
    Json payload = Json::object();
    payload["size"] = n;
    std::string frame = Message{MessageType::FILE_CHUNK, std::move(payload)}.to_bytes();
    // MSG_MORE: the frame leaves in one segment with the block behind it.
    co_await send_native(socket, frame.data(), frame.size(), MSG_MORE);
    for (std::size_t left = n; left > 0;) {
      ssize_t r = sendfile_without_sigpipe(socket.native_handle(), fd, &offset, left);
      if (r < 0) {
        co_await after_failed_write(socket, errno);
        continue;
      }
      if (r == 0) throw ProtocolError("File shrank while being sent: '" + path.string() + "'");
      left -= static_cast<std::size_t>(r);
      guard.progress();
    }
    sent += static_cast<std::int64_t>(n);
    if (progress) progress(sent, total);
  }
}

}  // namespace
#endif

asio::awaitable<std::string> send_file(tcp::socket& socket, const fs::path& path,
                                       std::int64_t total, ChunkProgress progress,
                                       bool want_digest, std::chrono::milliseconds stall_limit) {
  StallGuard guard(socket, stall_limit);
  try {
#ifdef __linux__
    if (!want_digest) {
      co_await send_file_zero_copy(socket, path, total, std::move(progress), guard);
      co_return std::string();
    }
#endif
    FilePtr file = open_for_reading(path);
    std::optional<Sha256> hash;
    if (want_digest) hash.emplace();
    std::vector<char> block(CHUNK_SIZE);
    std::int64_t sent = 0;
    while (sent < total) {
      const auto want = static_cast<std::size_t>(
          std::min<std::int64_t>(static_cast<std::int64_t>(block.size()), total - sent));
      std::size_t n = std::fread(block.data(), 1, want, file.get());
      if (n == 0) {
        if (std::ferror(file.get())) throw_file_error(errno, "Cannot read", path);
        throw ProtocolError("File shrank while being sent: '" + path.string() + "'");
      }
      if (hash) hash->update(block.data(), n);
      Json payload = Json::object();
      payload["size"] = n;
      std::string frame = Message{MessageType::FILE_CHUNK, std::move(payload)}.to_bytes();
      // Frame and block in one gathered write: no small segment waits on Nagle/delayed ACK.
      std::array<asio::const_buffer, 2> buffers{asio::buffer(frame),
                                                asio::buffer(block.data(), n)};
      co_await asio::async_write(socket, buffers, asio::use_awaitable);
      guard.progress();
      sent += static_cast<std::int64_t>(n);
      if (progress) progress(sent, total);
    }
    co_return hash ? hash->hex_digest() : std::string();
  } catch (...) {
    guard.rethrow();
  }
}

namespace {

// The receiving side of a chunk stream runs in three stages: the loop only receives, one
// worker hashes and another writes the file. Where cores are to spare, the file copy then
// runs beside the hash instead of lengthening the hash's critical path.
// Shared with the workers, so a receiving coroutine torn down while a batch is in flight
// leaves nothing dangling.
struct ReceivePipeline {
  struct Batch {
    std::unique_ptr<char[]> data;  // not zero-filled: every byte is received before use
    std::size_t capacity = 0, used = 0;
    std::atomic<int> stages_left{0};
    std::shared_ptr<AsyncValue<bool>> done;  // set when both stages let go of the batch
    char* make_room(std::size_t n) {
      if (used + n > capacity) {
        std::size_t grown = std::max(capacity * 2, used + n);
        std::unique_ptr<char[]> bigger(new char[grown]);
        if (used) std::memcpy(bigger.get(), data.get(), used);
        data = std::move(bigger);
        capacity = grown;
      }
      return data.get() + used;
    }
  };

  ReceivePipeline()
      : hashing(asio::make_strand(blocking_pool())), writing(asio::make_strand(blocking_pool())) {}

  Sha256 hash;
  FilePtr file;
  std::atomic<int> write_error{0};  // the first failed write; later writes are skipped
  // Four batches: the loop fills one while the others are being hashed and written.
  std::array<Batch, 4> batches;
  asio::strand<asio::thread_pool::executor_type> hashing, writing;

  void hash_batch(const Batch& b) { hash.update(b.data.get(), b.used); }
  void write_batch(const Batch& b) {
    if (write_error.load() || !b.used) return;
    if (std::fwrite(b.data.get(), 1, b.used, file.get()) != b.used) {
      int expected = 0;
      write_error.compare_exchange_strong(expected, errno ? errno : EIO);
    }
  }
  // Both stages on the calling thread: for a small file the hop to the workers costs more.
  void store_here(Batch& b) {
    hash_batch(b);
    write_batch(b);
    b.used = 0;
  }
  // Hands the batch to both stages; each stage keeps batches in the order handed over.
  void hand_over(const std::shared_ptr<ReceivePipeline>& self, int index,
                 const asio::any_io_executor& loop) {
    Batch& b = batches[index];
    b.done = AsyncValue<bool>::create(loop);
    b.stages_left = 2;
    auto finish = [self, index] {
      Batch& batch = self->batches[index];
      if (--batch.stages_left == 0) batch.done->set(true);
    };
    asio::post(hashing, [self, index, finish] {
      self->hash_batch(self->batches[index]);
      finish();
    });
    asio::post(writing, [self, index, finish] {
      self->write_batch(self->batches[index]);
      finish();
    });
  }
  // Waits until the workers let go of the batch.
  asio::awaitable<void> settle(int index) {
    Batch& b = batches[index];
    if (b.done) {
      co_await b.done->wait();
      b.done.reset();
    }
  }
  asio::awaitable<void> reclaim(int index) {
    co_await settle(index);
    batches[index].used = 0;
  }
};

// Bytes handed to the workers at a time: large enough that the hand-over costs nothing
// next to the hashing, small enough to keep the receiver's memory flat.
constexpr std::size_t HASH_BATCH = 1 << 20;

}  // namespace

asio::awaitable<std::string> receive_file(tcp::socket& socket, const fs::path& destination,
                                          std::int64_t expected_size, ChunkProgress progress,
                                          std::chrono::milliseconds stall_limit) {
  if (destination.has_parent_path()) fs::create_directories(destination.parent_path());
  // "x": exclusive creation; fails on any existing entry, dangling links included.
  std::FILE* file = std::fopen(destination.c_str(), "wbx");
  if (!file) throw_file_error(errno, "Cannot create", destination);
  co_return co_await receive_into_file(socket, file, destination, expected_size,
                                       std::move(progress), stall_limit);
}

asio::awaitable<std::string> receive_into_file(tcp::socket& socket, std::FILE* file,
                                               const fs::path& destination,
                                               std::int64_t expected_size, ChunkProgress progress,
                                               std::chrono::milliseconds stall_limit) {
  auto state = std::make_shared<ReceivePipeline>();
  state->file.reset(file);
  const int slots = static_cast<int>(state->batches.size());
  int current = 0;
  bool handed_over = false;  // whether any batch went to the workers
  bool filling = true;       // whether `current` holds bytes of ours, not the workers'
  auto executor = co_await asio::this_coro::executor;
  std::exception_ptr failure;
  std::int64_t received = 0;
  StallGuard guard(socket, stall_limit);
  try {
    while (received < expected_size) {
      std::optional<Message> msg = co_await read_message(socket);
      if (!msg || msg->type != MessageType::FILE_CHUNK)
        throw ProtocolError(
            "Expected FILE_CHUNK, got " +
            (msg ? std::to_string(static_cast<int>(msg->type)) : std::string("None")));
      const Json& payload = msg->payload;
      const Json* size =
          payload.is_object() && payload.contains("size") ? &payload["size"] : nullptr;
      if (!size || !(size->is_number_unsigned() ||
                     (size->is_number_integer() && size->get<std::int64_t>() >= 0)))
        throw ProtocolError("Invalid chunk size");
      const std::uint64_t n = size->get<std::uint64_t>();
      if (n > MAX_CHUNK_SIZE) throw ProtocolError("Chunk too large");
      if (n > static_cast<std::uint64_t>(expected_size - received))
        throw ProtocolError("Chunk exceeds the announced file size");
      ReceivePipeline::Batch& batch = state->batches[current];
      char* block = batch.make_room(n);
      auto [ec, got] = co_await asio::async_read(socket, asio::buffer(block, n),
                                                 asio::experimental::as_tuple(asio::use_awaitable));
      (void)got;
      if (ec == asio::error::eof) throw ProtocolError("Connection closed inside a file chunk");
      if (ec) throw std::system_error(ec);
      guard.progress();
      batch.used += n;
      received += static_cast<std::int64_t>(n);
      if (progress) progress(received, expected_size);
      if (!handed_over && received >= expected_size) {
        state->store_here(batch);
      } else if (batch.used >= HASH_BATCH || received >= expected_size) {
        state->hand_over(state, current, executor);
        handed_over = true;
        current = (current + 1) % slots;
        filling = false;
        co_await state->reclaim(current);
        filling = true;
        if (int error = state->write_error.load())
          throw_file_error(error, "Cannot write", destination);
      }
    }
  } catch (...) {
    failure = guard.expired() ? std::make_exception_ptr(guard.error()) : std::current_exception();
  }
  for (int i = 0; i < slots; ++i) co_await state->settle(i);
  if (failure) {
    // What arrived before the failure goes to the file too; the caller decides about it.
    if (filling) state->store_here(state->batches[current]);
    std::rethrow_exception(failure);
  }
  if (int error = state->write_error.load()) throw_file_error(error, "Cannot write", destination);
  std::FILE* raw = state->file.release();
  if (std::fclose(raw) != 0) throw_file_error(errno, "Cannot write", destination);
  co_return state->hash.hex_digest();
}

namespace {

#ifndef _WIN32
// Files at least this large are hashed with the read overlapped (below); for smaller ones
// a second thread costs more than it saves.
constexpr std::uintmax_t OVERLAPPED_HASH_MIN = 8u << 20;

// Two stages: a reader thread copies the file out of the page cache into a small ring of
// blocks while this thread hashes the blocks before them. The kernel's copy costs about a
// fifth of the hash time; overlapped, the checksum runs at nearly SHA-256's own speed. The
// ring (4 x 128 KiB) stays in the second-level cache between the copy and the hash.
std::string hash_overlapped(int fd, const fs::path& path) {
  constexpr std::size_t BLOCK = 128 * 1024;
  constexpr std::size_t SLOTS = 4;
  std::vector<char> ring(BLOCK * SLOTS);
  std::array<ssize_t, SLOTS> lengths{};
  std::atomic<std::size_t> filled{0}, hashed{0};
  std::atomic<bool> abandon{false};
  int read_error = 0;

  // Brief yields first: each side's wait is shorter than a sleep and wake-up would take.
  auto wait_while = [](std::atomic<std::size_t>& counter, auto&& blocked) {
    for (int spins = 0;; ++spins) {
      std::size_t seen = counter.load(std::memory_order_acquire);
      if (!blocked(seen)) return;
      if (spins < 4096)
        std::this_thread::yield();
      else
        counter.wait(seen, std::memory_order_acquire);
    }
  };

  std::thread reader([&] {
    for (std::size_t next = 0;; ++next) {
      wait_while(hashed, [&](std::size_t done) { return next - done >= SLOTS && !abandon.load(); });
      if (abandon.load()) return;
      ssize_t n;
      do {
        n = ::read(fd, ring.data() + (next % SLOTS) * BLOCK, BLOCK);
      } while (n < 0 && errno == EINTR);
      if (n < 0) read_error = errno;
      lengths[next % SLOTS] = n;
      filled.store(next + 1, std::memory_order_release);
      filled.notify_one();
      if (n <= 0) return;
    }
  });

  Sha256 hash;
  try {
    for (std::size_t next = 0;; ++next) {
      wait_while(filled, [&](std::size_t ready) { return ready == next; });
      const ssize_t n = lengths[next % SLOTS];
      if (n <= 0) break;
      hash.update(ring.data() + (next % SLOTS) * BLOCK, static_cast<std::size_t>(n));
      hashed.store(next + 1, std::memory_order_release);
      hashed.notify_one();
    }
  } catch (...) {
    abandon = true;
    hashed.fetch_add(SLOTS, std::memory_order_release);
    hashed.notify_one();
    reader.join();
    throw;
  }
  reader.join();
  if (read_error) throw_file_error(read_error, "Cannot read", path);
  return hash.hex_digest();
}
#endif

}  // namespace

std::string calculate_checksum_blocking(const fs::path& path) {
#ifndef _WIN32
  {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_file_error(errno, "Cannot open", path);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uintmax_t>(st.st_size) >= OVERLAPPED_HASH_MIN) {
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
      try {
        std::string digest = hash_overlapped(fd, path);
        ::close(fd);
        return digest;
      } catch (...) {
        ::close(fd);
        throw;
      }
    }
    ::close(fd);
  }
#endif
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
