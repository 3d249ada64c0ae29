#include "file_stream.h"

#include <algorithm>
#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "async_util.h"
#include "config.h"
#include "crypto.h"
#include "file_names.h"
#include "stall_guard.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace lumvex {

// ---------------------------------------------------------------- sending

namespace {

// The FILE_CHUNK frame that announces a block of `n` bytes.
std::string chunk_frame(std::size_t n) {
  return make_message(MessageType::FILE_CHUNK, one_member("size", n)).to_bytes();
}

[[noreturn]] void throw_shrank(const fs::path& path) {
  throw ProtocolError("File shrank while being sent: '" + path.string() + "'");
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

// Bytes the receiving hash worker reads at a time: the block stays in the core's own cache
// between the read and the hash.
constexpr std::size_t HASH_READ_BLOCK = 128 * 1024;

// Adds bytes [offset, offset + n) of the file `fd` to `hash`, read through `block`. Returns
// false when the file ends before them; throws FileError when reading fails.
//
// Reading costs a copy that a mapping of the file would spare, but on a virtual machine
// whose memory is mapped in software, the first touch of each mapped page costs more than
// the copy: the hash through a mapping took 1.4 s a GiB there, through reads 0.8 s.
bool hash_file_range(int fd, Sha256& hash, std::int64_t offset, std::size_t n,
                     std::vector<char>& block, const fs::path& path) {
  block.resize(HASH_READ_BLOCK);
  while (n > 0) {
    const ssize_t r = ::pread(fd, block.data(), std::min(n, block.size()), offset);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw_file_error(errno, "Cannot read", path);
    if (r == 0) return false;
    hash.update(block.data(), static_cast<std::size_t>(r));
    offset += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The chunk stream without a digest: the blocks go from the page cache to the socket by
// sendfile and never pass through our memory, which saves the sender a copy of the file.
// With a digest the blocks pass through our memory anyway (send_file below). A worker
// hashing the file beside a sendfile stream was tried: on loopback it made the receiver's
// copy out of the socket dearer than the copy it saved (1 GiB: 1.67 s against 1.53 s, CPU
// of both sides 2.96 s against 2.72 s).
asio::awaitable<void> send_file_zero_copy(tcp::socket& socket, const fs::path& path,
                                          std::int64_t total, ChunkProgress progress,
                                          StallGuard& guard) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throw_file_error(errno, "Cannot open", path);
  socket.native_non_blocking(true);
  off_t offset = 0;
  std::int64_t sent = 0;
  while (sent < total) {
    const auto n = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(CHUNK_SIZE), total - sent));
    const std::string frame = chunk_frame(n);
    // MSG_MORE: the frame leaves in one segment with the block behind it.
    co_await send_native(socket, frame.data(), frame.size(), MSG_MORE);
    for (std::size_t left = n; left > 0;) {
      ssize_t r = sendfile_without_sigpipe(socket.native_handle(), file.get(), &offset, left);
      if (r < 0) {
        co_await after_failed_write(socket, errno);
        continue;
      }
      if (r == 0) throw_shrank(path);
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
                                       std::int64_t total, ChunkProgress progress, bool want_digest,
                                       std::chrono::milliseconds stall_limit) {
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
        throw_shrank(path);
      }
      if (hash) hash->update(block.data(), n);
      const std::string frame = chunk_frame(n);
      // Frame and block in one gathered write: no small segment waits on Nagle/delayed ACK.
      std::array<asio::const_buffer, 2> buffers{asio::buffer(frame), asio::buffer(block.data(), n)};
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
  FilePtr file(std::fopen(destination.string().c_str(), "wbx"));
  if (!file) throw_file_error(errno, "Cannot create", destination);
  // The task in its own statement: GCC 12 destroys arguments made inside a co_await
  // expression twice.
  auto task = receive_into_file(socket, std::move(file), destination, expected_size,
                                std::move(progress), stall_limit);
  co_return co_await std::move(task);
}

namespace {

// Reads the next block's FILE_CHUNK frame and returns the block's size, which must fit in
// the `left` bytes still announced.
asio::awaitable<std::uint64_t> read_chunk_header(tcp::socket& socket, std::int64_t left) {
  std::optional<Message> msg = co_await read_message(socket);
  if (!msg) throw PeerClosedError("Expected FILE_CHUNK, got None");
  if (msg->type != MessageType::FILE_CHUNK)
    throw ProtocolError("Expected FILE_CHUNK, got " + std::to_string(static_cast<int>(msg->type)));
  const Json& payload = msg->payload;
  const Json* size = payload.is_object() && payload.contains("size") ? &payload["size"] : nullptr;
  if (!size || !(size->is_number_unsigned() ||
                 (size->is_number_integer() && size->get<std::int64_t>() >= 0)))
    throw ProtocolError("Invalid chunk size");
  const std::uint64_t n = size->get<std::uint64_t>();
  if (n > MAX_CHUNK_SIZE) throw ProtocolError("Chunk too large");
  if (n > static_cast<std::uint64_t>(left))
    throw ProtocolError("Chunk exceeds the announced file size");
  co_return n;
}

asio::awaitable<std::string> receive_buffered(tcp::socket& socket, FilePtr file,
                                              const fs::path& destination,
                                              std::int64_t expected_size, ChunkProgress progress,
                                              std::chrono::milliseconds stall_limit) {
  auto state = std::make_shared<ReceivePipeline>();
  state->file = std::move(file);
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
      const std::uint64_t n = co_await read_chunk_header(socket, expected_size - received);
      ReceivePipeline::Batch& batch = state->batches[current];
      char* block = batch.make_room(n);
      auto [ec, got] = co_await asio::async_read(socket, asio::buffer(block, n),
                                                 asio::experimental::as_tuple(asio::use_awaitable));
      (void)got;
      if (ec == asio::error::eof) throw PeerClosedError("Connection closed inside a file chunk");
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
  if (std::fclose(state->file.release()) != 0) throw_file_error(errno, "Cannot write", destination);
  co_return state->hash.hex_digest();
}

#ifdef __linux__

// Streams at least this long are received by splice: below, setting up the pipes and
// handing work to the workers costs more than the copy it saves.
constexpr std::int64_t SPLICE_MIN_SIZE = 4 << 20;
// What each pipe is asked to hold (the most an unprivileged process gets by default).
constexpr int SPLICE_PIPE_BYTES = 1 << 20;

// The blocks move from the socket into a pipe and from the pipe into the file by splice:
// the kernel copies their bytes once, into the file's pages, and fewer, larger calls move
// them. The loop fills the pipes; one worker empties each full pipe into the file, another
// then hashes those bytes, read back from the file's pages. Shared with the workers, so a
// receiving coroutine torn down while a pipe is in flight leaves nothing dangling.
struct SpliceReceive {
  struct Pipe {
    UniqueFd read_end, write_end;
    std::size_t capacity = 0;
    std::size_t used = 0;                    // bytes in the pipe
    std::int64_t offset = 0;                 // where they go in the file
    std::shared_ptr<AsyncValue<bool>> done;  // set when the workers let go of the pipe
  };

  FilePtr file;
  int out = -1;  // the file's descriptor
  UniqueFd in;   // the same file opened for reading, for the hash
  std::array<Pipe, 4> pipes;
  asio::strand<asio::thread_pool::executor_type> writing, hashing;
  Sha256 hash;
  std::atomic<int> write_error{0};  // the first failed write; later work is skipped
  std::atomic<bool> hash_cut{false};
  std::vector<char> hash_block;    // hashing strand only
  bool can_splice_to_file = true;  // writing strand only
  std::vector<char> copy_block;    // writing strand only: for files splice cannot write

  SpliceReceive()
      : writing(asio::make_strand(blocking_pool())), hashing(asio::make_strand(blocking_pool())) {}

  // Everything a spliced receive needs, or null (nothing taken) where it cannot run.
  static std::shared_ptr<SpliceReceive> prepare(FilePtr& file) {
    auto state = std::make_shared<SpliceReceive>();
    if (std::fflush(file.get()) != 0) return nullptr;
    state->out = ::fileno(file.get());
    const std::string self = "/proc/self/fd/" + std::to_string(state->out);
    state->in.reset(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
    if (!state->in) return nullptr;
    for (Pipe& p : state->pipes) {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) return nullptr;
      p.read_end.reset(ends[0]);
      p.write_end.reset(ends[1]);
      ::fcntl(ends[1], F_SETPIPE_SZ, SPLICE_PIPE_BYTES);  // smaller when refused: still works
      const int capacity = ::fcntl(ends[1], F_GETPIPE_SZ);
      if (capacity <= 0) return nullptr;
      p.capacity = static_cast<std::size_t>(capacity);
    }
    state->file = std::move(file);
    return state;
  }

  // Moves the pipe's bytes into the file; false with write_error set when that fails.
  bool empty_into_file(Pipe& p) {
    while (p.used > 0) {
      if (can_splice_to_file) {
        loff_t at = p.offset;
        const ssize_t r = ::splice(p.read_end.get(), nullptr, out, &at, p.used, SPLICE_F_MOVE);
        if (r > 0) {
          p.offset += r;
          p.used -= static_cast<std::size_t>(r);
          continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
          can_splice_to_file = false;  // a file system without it: through our memory
          continue;
        }
        return failed_write(r < 0 ? errno : EIO);
      }
      copy_block.resize(std::min<std::size_t>(p.capacity, 256 * 1024));
      const ssize_t got =
          ::read(p.read_end.get(), copy_block.data(), std::min(p.used, copy_block.size()));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return failed_write(got < 0 ? errno : EIO);
      for (ssize_t done = 0; done < got;) {
        const ssize_t w =
            ::pwrite(out, copy_block.data() + done, static_cast<std::size_t>(got - done), p.offset);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return failed_write(w < 0 ? errno : EIO);
        done += w;
        p.offset += w;
      }
      p.used -= static_cast<std::size_t>(got);
    }
    return true;
  }
  bool failed_write(int error) {
    int expected = 0;
    write_error.compare_exchange_strong(expected, error);
    return false;
  }

  // Hands the pipe to the workers: first into the file, then into the hash.
  void hand_over(const std::shared_ptr<SpliceReceive>& self, int index,
                 const asio::any_io_executor& loop) {
    Pipe& p = pipes[index];
    p.done = AsyncValue<bool>::create(loop);
    asio::post(writing, [self, index] {
      Pipe& pipe = self->pipes[index];
      const std::int64_t start = pipe.offset;
      const std::size_t n = pipe.used;
      if (self->write_error.load() || !self->empty_into_file(pipe)) return pipe.done->set(true);
      asio::post(self->hashing, [self, index, start, n] {
        if (n && !self->write_error.load() && !self->hash_cut.load()) {
          try {
            if (!hash_file_range(self->in.get(), self->hash, start, n, self->hash_block, {}))
              self->hash_cut = true;
          } catch (const std::system_error&) {
            self->hash_cut = true;
          }
        }
        self->pipes[index].done->set(true);
      });
    });
  }
  asio::awaitable<void> settle(int index) {
    Pipe& p = pipes[index];
    if (p.done) {
      co_await p.done->wait();
      p.done.reset();
    }
  }
};

// Whether a read on the socket would find bytes now.
bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

asio::awaitable<std::string> receive_spliced(tcp::socket& socket,
                                             std::shared_ptr<SpliceReceive> state,
                                             const fs::path& destination,
                                             std::int64_t expected_size, ChunkProgress progress,
                                             std::chrono::milliseconds stall_limit) {
  const int slots = static_cast<int>(state->pipes.size());
  int current = 0;
  bool filling = true;  // whether `current` is ours, not the workers'
  auto executor = co_await asio::this_coro::executor;
  std::exception_ptr failure;
  std::int64_t received = 0;  // bytes of whole blocks
  socket.native_non_blocking(true);
  const int from = socket.native_handle();
  StallGuard guard(socket, stall_limit);
  // Hands the current pipe to the workers and takes the next one once they let go of it.
  auto next_pipe = [&]() -> asio::awaitable<void> {
    const std::int64_t offset = state->pipes[current].offset + state->pipes[current].used;
    state->hand_over(state, current, executor);
    current = (current + 1) % slots;
    filling = false;
    co_await state->settle(current);
    filling = true;
    if (int error = state->write_error.load()) throw_file_error(error, "Cannot write", destination);
    state->pipes[current].used = 0;
    state->pipes[current].offset = offset;
  };
  try {
    while (received < expected_size) {
      const std::uint64_t n = co_await read_chunk_header(socket, expected_size - received);
      for (std::size_t left = n; left > 0;) {
        SpliceReceive::Pipe& p = state->pipes[current];
        const std::size_t room = p.capacity - p.used;
        const ssize_t r = room ? ::splice(from, nullptr, p.write_end.get(), nullptr,
                                          std::min(left, room), SPLICE_F_MOVE | SPLICE_F_NONBLOCK)
                               : -1;
        if (r > 0) {
          p.used += static_cast<std::size_t>(r);
          left -= static_cast<std::size_t>(r);
          guard.progress();
          continue;
        }
        if (r == 0) throw PeerClosedError("Connection closed inside a file chunk");
        const int error = room ? errno : EAGAIN;
        if (error == EINTR) continue;
        if (error != EAGAIN) throw std::system_error(error, std::system_category());
        // Nothing moved: the socket has nothing, or the pipe has no room (it counts pieces,
        // not bytes, so it can be full before `capacity`).
        if (p.used > 0 && (!room || readable_now(from))) {
          auto task = next_pipe();
          co_await std::move(task);
        } else {
          co_await socket.async_wait(tcp::socket::wait_read, asio::use_awaitable);
        }
      }
      received += static_cast<std::int64_t>(n);
      if (progress) progress(received, expected_size);
      if (state->pipes[current].used >= state->pipes[current].capacity &&
          received < expected_size) {
        auto task = next_pipe();
        co_await std::move(task);
      }
    }
    state->hand_over(state, current, executor);
    filling = false;
  } catch (...) {
    failure = guard.expired() ? std::make_exception_ptr(guard.error()) : std::current_exception();
  }
  for (int i = 0; i < slots; ++i) co_await state->settle(i);
  if (failure) {
    // What arrived before the failure goes to the file too, up to the last whole block;
    // the caller decides about it.
    if (filling && !state->write_error.load()) state->empty_into_file(state->pipes[current]);
    struct stat info {};
    if (::fstat(state->out, &info) == 0 && info.st_size > received)
      (void)!::ftruncate(state->out, received);
    std::rethrow_exception(failure);
  }
  if (int error = state->write_error.load()) throw_file_error(error, "Cannot write", destination);
  if (state->hash_cut) throw_file_error(EIO, "Cannot read back", destination);
  if (std::fclose(state->file.release()) != 0) throw_file_error(errno, "Cannot write", destination);
  co_return state->hash.hex_digest();
}

#endif

}  // namespace

asio::awaitable<std::string> receive_into_file(tcp::socket& socket, FilePtr file,
                                               const fs::path& destination,
                                               std::int64_t expected_size, ChunkProgress progress,
                                               std::chrono::milliseconds stall_limit) {
#ifdef __linux__
  if (expected_size >= SPLICE_MIN_SIZE) {
    if (auto state = SpliceReceive::prepare(file)) {
      auto task = receive_spliced(socket, std::move(state), destination, expected_size,
                                  std::move(progress), stall_limit);
      co_return co_await std::move(task);
    }
  }
#endif
  auto task = receive_buffered(socket, std::move(file), destination, expected_size,
                               std::move(progress), stall_limit);
  co_return co_await std::move(task);
}

// ---------------------------------------------------------------- partial files

PartialFile PartialFile::create(const fs::path& folder, const std::string& name) {
  fs::create_directories(folder);
  for (int counter = 0;; ++counter) {
    const fs::path path = folder / partial_name(name, counter);
    // Only a file this call created may become the object's: the object removes its file.
    PartialFile partial;
#ifndef _WIN32
    // O_EXCL: never an existing entry, nor through a symbolic link.
    UniqueFd created(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!created) {
      if (errno == EEXIST) continue;
      throw_file_error(errno, "Cannot create", path);
    }
    ::flock(created.get(), LOCK_EX | LOCK_NB);
    partial.lock_ = std::move(created);
#else
    FilePtr created(std::fopen(path.string().c_str(), "wbx"));
    if (!created) {
      if (errno == EEXIST) continue;
      throw_file_error(errno, "Cannot create", path);
    }
#endif
    partial.path_ = path;
    return partial;
  }
}

PartialFile::PartialFile(PartialFile&& other) noexcept {
  *this = std::move(other);
}

// The path is taken, not copied: the object that holds it removes the file.
PartialFile& PartialFile::operator=(PartialFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::exchange(other.path_, {});
#ifndef _WIN32
    lock_ = std::move(other.lock_);
#endif
  }
  return *this;
}

PartialFile::~PartialFile() {
  discard();
}

void PartialFile::discard() {
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove(path_, ec);
    path_.clear();
  }
#ifndef _WIN32
  lock_.reset();
#endif
}

FilePtr PartialFile::open_stream() {
#ifndef _WIN32
  // A descriptor of its own for the writer: the lock stays with ours until we let go.
  UniqueFd writer(::dup(lock_.get()));
  FilePtr stream(writer ? ::fdopen(writer.get(), "wb") : nullptr);
  if (stream) writer.release();  // the stream closes it now
#else
  FilePtr stream(std::fopen(path_.string().c_str(), "r+b"));
#endif
  if (!stream) throw_file_error(errno, "Cannot write", path_);
  return stream;
}

fs::path PartialFile::publish(const std::string& name) {
  const fs::path folder = path_.parent_path();
  // The data lives under `target` now: nothing is left to remove, only the lock to drop.
  auto moved_to = [this](fs::path target) {
    path_.clear();
    discard();
    return target;
  };
  int counter = 0;
  for (;; ++counter) {
    fs::path target = next_free_name(folder, name, counter);
#ifdef __linux__
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
      return moved_to(std::move(target));
    if (errno == EEXIST) continue;  // taken between our look and the move
    if (errno != EINVAL && errno != ENOSYS) throw_file_error(errno, "Cannot save", target);
      // A file system without that flag: a hard link fails on an existing name just the same.
#endif
#ifndef _WIN32
    if (::link(path_.c_str(), target.c_str()) == 0) {
      ::unlink(path_.c_str());
      return moved_to(std::move(target));
    }
    if (errno == EEXIST) continue;
    throw_file_error(errno, "Cannot save", target);
#else
    if (::MoveFileExW(path_.wstring().c_str(), target.wstring().c_str(), 0))
      return moved_to(std::move(target));
    if (::GetLastError() == ERROR_ALREADY_EXISTS || ::GetLastError() == ERROR_FILE_EXISTS) continue;
    throw_file_error(EIO, "Cannot save", target);
#endif
  }
}

void remove_stale_partials(const fs::path& folder) {
  // A receive in progress holds the lock on its partial file; a killed process holds nothing.
  remove_unheld_files(folder, [](const std::string& name) { return is_partial_name(name); });
}

asio::awaitable<std::pair<PartialFile, std::string>> receive_partial(
    tcp::socket& socket, const fs::path& folder, const std::string& name, std::int64_t size,
    ChunkProgress progress, std::chrono::milliseconds stall_limit) {
  PartialFile partial = PartialFile::create(folder, name);
  // On any failure `partial` removes its file as the error leaves this frame. The task in
  // its own statement: GCC 12 destroys arguments made inside a co_await expression twice.
  auto task = receive_into_file(socket, partial.open_stream(), partial.path(), size,
                                std::move(progress), stall_limit);
  std::string digest = co_await std::move(task);
  co_return std::pair{std::move(partial), std::move(digest)};
}

}  // namespace lumvex
