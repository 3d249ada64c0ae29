#include "core/transfer/file_stream.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "core/net/async_util.h"
#include "core/net/link.h"
#include "core/net/stall_guard.h"
#include "core/storage/atomic_file.h"
#include "core/storage/checksum.h"
#include "core/support/asio.h"
#include "core/support/crypto.h"
#include "core/support/file_names.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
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

// Streams of at least this many bytes are read (and hashed) by a worker while the loop sends
// what it read before: the loop's thread then carries the sending alone, and the hash runs
// beside it. Below, the hop to the worker costs more than it saves.
// Measured on loopback and kept out: sendfile saves the sender its copies, but the receiver's
// copy out of the socket gets dearer than what it saved (1 GiB, no hash on the sender: 1.20 s
// against 1.03 s, the receiver's CPU 1.77 s against 1.40 s). Hashing through a mapping of the
// file was slower than reads on a virtual machine whose memory is mapped in software (1.4 s a
// GiB against 0.8 s, MAP_POPULATE or not), and so was a receiver that spliced the socket into
// the file and hashed the file's pages: 2 of 5 rounds stalled to twice the time. Waking the
// receiver only for 128 or 512 KiB (SO_RCVLOWAT) made no difference.
constexpr std::int64_t SEND_PIPELINE_MIN = 1 << 20;

// Shared with the worker, so a stream torn down while a batch is read leaves nothing
// dangling.
struct SendPipeline {
  static constexpr std::size_t BATCH = 4 * CHUNK_SIZE;  // stays in the core's own cache
  static constexpr std::size_t FRAME_ROOM = 64;         // a FILE_CHUNK frame is ~20 bytes
  // A run of blocks as they go on the wire, each behind its FILE_CHUNK frame: one buffer,
  // so that one write (and with TLS one run of records) carries them all.
  struct Batch {
    std::vector<char> wire;
    std::size_t used = 0;   // bytes of `wire` to send
    std::size_t bytes = 0;  // file bytes among them
    std::shared_ptr<AsyncValue<bool>> ready;
    // The hash as it stood at a point passed in this batch, for a later resume.
    std::optional<std::pair<std::int64_t, Digest>> state_after;
  };
  FilePtr file;
  std::optional<Digest> hash;  // none when the caller needs no digest
  // An encrypted stream's batches are sealed here too, after their hashing: the loop then
  // only sends records, and the encryption runs beside it.
  std::optional<Link::Sealer> sealer;
  std::exception_ptr seal_failure;  // the worker's; read after the batch settled
  bool keep_states = false;
  std::int64_t hashed = 0;  // bytes of the file in `hash` (the worker's)
  std::int64_t next_state = 0;
  std::array<Batch, 4> batches;
  asio::strand<asio::thread_pool::executor_type> reading{asio::make_strand(blocking_pool())};
  std::atomic<int> read_error{0};  // the first failed read; later reads are skipped
  std::atomic<bool> ended{false};  // the file ended before the announced size

  // Has the worker read (and hash) the `n` bytes after the previous batch into `index`.
  void read_ahead(const std::shared_ptr<SendPipeline>& self, int index, std::size_t n,
                  const asio::any_io_executor& loop) {
    auto ready = AsyncValue<bool>::create(loop);
    batches[index].ready = ready;
    asio::post(reading, [self, index, n, ready] {
      Batch& batch = self->batches[index];
      batch.used = batch.bytes = 0;
      batch.state_after.reset();
      batch.wire.resize(BATCH + (BATCH / CHUNK_SIZE + 1) * FRAME_ROOM);
      while (batch.bytes < n && !self->read_error && !self->ended) {
        const std::size_t block = std::min(CHUNK_SIZE, n - batch.bytes);
        const std::string frame = chunk_frame(block);
        std::memcpy(batch.wire.data() + batch.used, frame.data(), frame.size());
        char* data = batch.wire.data() + batch.used + frame.size();
        std::size_t got = 0;
        while (got < block) {
          const std::size_t r = std::fread(data + got, 1, block - got, self->file.get());
          if (r == 0) {
            if (std::ferror(self->file.get()))
              self->read_error = errno ? errno : EIO;
            else
              self->ended = true;
            break;
          }
          got += r;
        }
        if (got < block) break;  // the batch is not sent: its frame would announce too much
        if (self->hash) {
          self->hash->update(data, got);
          self->hashed += static_cast<std::int64_t>(got);
          if (self->keep_states && self->hashed >= self->next_state) {
            batch.state_after.emplace(self->hashed, *self->hash);
            self->next_state = (self->hashed / SEND_STATE_EVERY + 1) * SEND_STATE_EVERY;
          }
        }
        batch.used += frame.size() + got;
        batch.bytes += got;
      }
      if (self->sealer && batch.used && !self->read_error && !self->ended && !self->seal_failure) {
        try {
          self->sealer->seal(batch.wire.data(), batch.used);
        } catch (...) {
          self->seal_failure = std::current_exception();
        }
      }
      ready->set(true);
    });
  }
  asio::awaitable<void> settle(int index) {
    if (auto ready = std::exchange(batches[index].ready, nullptr)) co_await ready->wait();
  }
};

// Where a stream starts in its file, and the hash of the bytes before that (none: no digest).
struct StreamStart {
  std::int64_t offset = 0;
  std::optional<Digest> hash;
  std::function<void(std::int64_t, const Digest&)> on_state;
};

asio::awaitable<std::string> send_file_pipelined(Link& socket, const fs::path& path,
                                                 std::int64_t total, ChunkProgress progress,
                                                 StreamStart start, StallGuard& guard) {
  auto state = std::make_shared<SendPipeline>();
  state->file = open_for_reading(path);
  if (start.offset && ::fseeko(state->file.get(), start.offset, SEEK_SET) != 0)
    throw_file_error(errno, "Cannot read", path);
  state->hash = std::move(start.hash);
  if (socket.encrypted()) state->sealer = socket.sealer();
  state->hashed = start.offset;
  state->keep_states = state->hash && start.on_state;
  state->next_state = (start.offset / SEND_STATE_EVERY + 1) * SEND_STATE_EVERY;
  auto loop = co_await asio::this_coro::executor;
  const int slots = static_cast<int>(state->batches.size());
  std::int64_t handed = start.offset;  // bytes handed to the worker to read
  auto next_batch = [&](int index) {
    const auto n = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(SendPipeline::BATCH), total - handed));
    if (n == 0) return;
    state->read_ahead(state, index, n, loop);
    handed += static_cast<std::int64_t>(n);
  };
  std::exception_ptr failure;
  std::int64_t sent = start.offset;
  try {
    for (int i = 0; i < slots; ++i) next_batch(i);
    for (int current = 0; sent < total; current = (current + 1) % slots) {
      co_await state->settle(current);
      SendPipeline::Batch& batch = state->batches[current];
      if (int error = state->read_error.load()) throw_file_error(error, "Cannot read", path);
      if (state->ended) throw_shrank(path);
      if (state->seal_failure) std::rethrow_exception(state->seal_failure);
      if (batch.state_after) {
        start.on_state(batch.state_after->first, batch.state_after->second);
        batch.state_after.reset();
      }
      if (state->sealer) {
        // Everything sealed so far, this batch and perhaps those after it.
        co_await socket.send_sealed(guard);
      } else {
        co_await asio::async_write(socket, asio::buffer(batch.wire.data(), batch.used),
                                   guard.counting(), asio::use_awaitable);
      }
      // Reported block by block, as the receiver sees them.
      for (std::size_t at = 0; at < batch.bytes; at += CHUNK_SIZE) {
        sent += static_cast<std::int64_t>(std::min(CHUNK_SIZE, batch.bytes - at));
        if (progress) progress(sent, total);
      }
      next_batch(current);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The worker lets go of the batches before they go.
  for (int i = 0; i < slots; ++i) co_await state->settle(i);
  if (failure) std::rethrow_exception(failure);
  co_return state->hash ? state->hash->hex_digest() : std::string();
}

}  // namespace

namespace {

// Hashes bytes [from, to) of the file into `hash`.
void hash_range(const fs::path& path, Digest& hash, std::int64_t from, std::int64_t to) {
  FilePtr file = open_for_reading(path);
  if (from && ::fseeko(file.get(), from, SEEK_SET) != 0) throw_file_error(errno, "Cannot read", path);
  std::vector<char> block(1 << 20);
  while (from < to) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(block.size()), to - from));
    const std::size_t n = std::fread(block.data(), 1, want, file.get());
    if (n == 0) {
      if (std::ferror(file.get())) throw_file_error(errno, "Cannot read", path);
      throw_shrank(path);
    }
    hash.update(block.data(), n);
    from += static_cast<std::int64_t>(n);
  }
}

asio::awaitable<std::string> stream_file(Link& socket, const fs::path& path, std::int64_t total,
                                         ChunkProgress progress,
                                         std::optional<DigestKind> digest,
                                         std::chrono::milliseconds stall_limit,
                                         const ResumableSend* resume) {
  StreamStart start;
  if (resume) {
    start.offset = resume->offset;
    start.on_state = resume->on_state;
  }
  if (digest) {
    // The bytes the receiver has count into the digest too: from the nearest state kept.
    start.hash = resume && resume->hash && resume->hash->kind() == *digest &&
                         resume->hash->bytes() <= static_cast<std::uint64_t>(start.offset)
                     ? *resume->hash
                     : Digest(*digest);
    const auto from = static_cast<std::int64_t>(start.hash->bytes());
    if (start.offset - from > (1 << 20)) {
      auto hashing = run_blocking([path, hash = *start.hash, from, to = start.offset]() mutable {
        hash_range(path, hash, from, to);
        return hash;
      });
      start.hash = co_await std::move(hashing);
    } else if (start.offset > from) {
      hash_range(path, *start.hash, from, start.offset);
    }
  }
  StallGuard guard(socket.socket(), stall_limit);
  try {
    if (total - start.offset >= SEND_PIPELINE_MIN) {
      auto stream =
          send_file_pipelined(socket, path, total, std::move(progress), std::move(start), guard);
      co_return co_await std::move(stream);
    }
    FilePtr file = open_for_reading(path);
    if (start.offset && ::fseeko(file.get(), start.offset, SEEK_SET) != 0)
      throw_file_error(errno, "Cannot read", path);
    std::optional<Digest> hash = std::move(start.hash);
    std::vector<char> block(CHUNK_SIZE);
    std::int64_t sent = start.offset;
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
      co_await asio::async_write(socket, buffers, guard.counting(), asio::use_awaitable);
      sent += static_cast<std::int64_t>(n);
      if (progress) progress(sent, total);
    }
    co_return hash ? hash->hex_digest() : std::string();
  } catch (...) {
    guard.rethrow();
  }
}

}  // namespace

asio::awaitable<std::string> send_file(Link& socket, const fs::path& path, std::int64_t total,
                                       ChunkProgress progress, std::optional<DigestKind> digest,
                                       std::chrono::milliseconds stall_limit,
                                       const ResumableSend* resume) {
  const auto before = digest ? identity_of(path) : std::nullopt;
  const bool whole = before && before->size == total;
  const auto known = whole ? checksum_cache().find(*before, *digest) : std::nullopt;
  // The tasks in their own statements: GCC 12 destroys arguments made inside a co_await
  // expression twice.
  auto stream = stream_file(socket, path, total, std::move(progress),
                            known ? std::nullopt : digest, stall_limit, resume);
  std::string result = co_await std::move(stream);
  if (known) co_return *known;
  if (whole) checksum_cache().remember(*before, path, *digest, result);
  co_return result;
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
    // Where the data stands once this batch is hashed and written (a resumable stream).
    std::int64_t bytes_after = 0;
    std::optional<Digest> hash_after;
    std::string check_after;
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

  explicit ReceivePipeline(DigestKind kind)
      : hashing(asio::make_strand(blocking_pool())),
        writing(asio::make_strand(blocking_pool())),
        hash(kind) {}

  asio::strand<asio::thread_pool::executor_type> hashing, writing;
  Digest hash;
  FilePtr file;
  // A resumable stream: the writer's check of what it wrote, and where the data stands.
  std::shared_ptr<Xxh128> check;
  // The digest is XXH3 and the check hashes the same bytes: the check is the digest, and
  // the hashing stage has nothing to do.
  bool check_is_digest = false;
  std::atomic<int> write_error{0};  // the first failed write; later writes are skipped
  // Four batches: the loop fills one while the others are being hashed and written.
  std::array<Batch, 4> batches;

  void hash_batch(Batch& b) {
    if (check_is_digest) return;
    hash.update(b.data.get(), b.used);
    if (check) b.hash_after = hash;
  }
  std::string digest() const { return check_is_digest ? check->hex_digest() : hash.hex_digest(); }
  Digest digest_state() const { return check_is_digest ? Digest(*check) : hash; }
  void write_batch(Batch& b) {
    if (write_error.load() || !b.used) return;
    // A resumable stream's bytes reach the system at once: a checkpoint may count them.
    if (std::fwrite(b.data.get(), 1, b.used, file.get()) != b.used ||
        (check && std::fflush(file.get()) != 0)) {
      int expected = 0;
      write_error.compare_exchange_strong(expected, errno ? errno : EIO);
      return;
    }
    if (check) {
      check->update(b.data.get(), b.used);
      b.check_after = check->hex_digest();
      if (check_is_digest) b.hash_after.emplace(*check);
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
    if (check_is_digest) {
      finish();
    } else {
      asio::post(hashing, [self, index, finish] {
        self->hash_batch(self->batches[index]);
        finish();
      });
    }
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

#ifdef _WIN32
constexpr const char* WRITE_NEW_FILE = "wbxN";
#else
constexpr const char* WRITE_NEW_FILE = "wbxe";
#endif

asio::awaitable<std::string> receive_file(Link& socket, const fs::path& destination,
                                          std::int64_t expected_size, ChunkProgress progress,
                                          std::chrono::milliseconds stall_limit, DigestKind kind) {
  if (destination.has_parent_path()) fs::create_directories(destination.parent_path());
  // "x": exclusive creation; fails on any existing entry, dangling links included. "e"
  // ("N" on Windows): no program started meanwhile inherits the file.
  FilePtr file(std::fopen(destination.string().c_str(), WRITE_NEW_FILE));
  if (!file) throw_file_error(errno, "Cannot create", destination);
  // The task in its own statement: GCC 12 destroys arguments made inside a co_await
  // expression twice.
  auto task = receive_into_file(socket, std::move(file), destination, expected_size,
                                std::move(progress), stall_limit, false, nullptr, kind);
  co_return co_await std::move(task);
}

asio::awaitable<std::string> receive_into_file(Link& socket, FilePtr file,
                                               const fs::path& destination,
                                               std::int64_t expected_size, ChunkProgress progress,
                                               std::chrono::milliseconds stall_limit,
                                               bool peer_says_cancel, ResumableReceive* resume,
                                               DigestKind kind) {
  auto state = std::make_shared<ReceivePipeline>(resume ? resume->hash.kind() : kind);
  state->file = std::move(file);
  const std::int64_t offset = resume ? resume->offset : 0;
  if (resume) {
    state->hash = resume->hash;
    state->check = resume->check;
    state->check_is_digest = state->hash.kind() == DigestKind::xxh3 && state->check &&
                             state->check->bytes() == static_cast<std::uint64_t>(offset);
  }
  // The last point known written and hashed, and when it was told.
  auto last_told = std::chrono::steady_clock::now();
  std::int64_t told_bytes = offset;
  const auto tell = [&](ReceivePipeline::Batch& b, bool now) {
    if (!resume || !resume->on_checkpoint || !b.hash_after || b.check_after.empty()) return;
    const auto at = std::chrono::steady_clock::now();
    if ((now || at - last_told >= CHECKPOINT_INTERVAL ||
         b.bytes_after - told_bytes >= CHECKPOINT_BYTES) &&
        b.bytes_after > told_bytes) {
      resume->on_checkpoint({b.bytes_after, *b.hash_after, b.check_after});
      last_told = at;
      told_bytes = b.bytes_after;
    }
    b.hash_after.reset();
    b.check_after.clear();
  };
  const int slots = static_cast<int>(state->batches.size());
  int current = 0;
  bool handed_over = false;  // whether any batch went to the workers
  bool filling = true;       // whether `current` holds bytes of ours, not the workers'
  auto executor = co_await asio::this_coro::executor;
  std::exception_ptr failure;
  std::int64_t received = 0;
  StallGuard guard(socket.socket(), stall_limit);
  try {
    while (received < expected_size) {
      // CANCEL counts only from a peer that agreed on it; from another it is a type out of
      // place, like any other.
      std::optional<Message> msg =
          co_await read_message(socket, Features{.cancel = peer_says_cancel});
      if (!msg) throw PeerClosedError("Expected FILE_CHUNK, got None");
      if (msg->type == MessageType::CANCEL) throw PeerCancelledError("Cancelled by the sender");
      if (msg->type != MessageType::FILE_CHUNK)
        throw ProtocolError("Expected FILE_CHUNK, got " +
                            std::to_string(static_cast<int>(msg->type)));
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
      auto [ec, got] = co_await asio::async_read(socket, asio::buffer(block, n), guard.counting(),
                                                 asio::as_tuple(asio::use_awaitable));
      (void)got;
      if (ec == asio::error::eof) throw PeerClosedError("Connection closed inside a file chunk");
      if (ec) throw system_error(ec);
      batch.used += n;
      received += static_cast<std::int64_t>(n);
      if (progress) progress(offset + received, offset + expected_size);
      if (!handed_over && received >= expected_size) {
        state->store_here(batch);
      } else if (batch.used >= HASH_BATCH || received >= expected_size) {
        batch.bytes_after = offset + received;
        state->hand_over(state, current, executor);
        handed_over = true;
        current = (current + 1) % slots;
        filling = false;
        co_await state->reclaim(current);
        tell(state->batches[current], false);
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
    if (filling) {
      ReceivePipeline::Batch& b = state->batches[current];
      b.bytes_after = offset + received;
      state->store_here(b);
    }
    // Where the data stands now, unless the disk failed: then nothing past the last
    // checkpoint is sure to be there.
    if (resume && resume->on_checkpoint && !state->write_error.load() &&
        offset + received > told_bytes) {
      state->file.reset();
      resume->on_checkpoint({offset + received, state->digest_state(), state->check->hex_digest()});
    }
    std::rethrow_exception(failure);
  }
  if (int error = state->write_error.load()) throw_file_error(error, "Cannot write", destination);
  if (std::fclose(state->file.release()) != 0) throw_file_error(errno, "Cannot write", destination);
  co_return state->digest();
}

// ---------------------------------------------------------------- partial files

asio::awaitable<std::pair<PartialFile, std::string>> receive_partial(
    Link& socket, const fs::path& folder, const std::string& name, std::int64_t size,
    ChunkProgress progress, std::chrono::milliseconds stall_limit, bool peer_says_cancel,
    DigestKind kind) {
  PartialFile partial = PartialFile::create(folder, name);
  // On any failure `partial` removes its file as the error leaves this frame. The task in
  // its own statement: GCC 12 destroys arguments made inside a co_await expression twice.
  auto task = receive_into_file(socket, partial.open_stream(), partial.path(), size,
                                std::move(progress), stall_limit, peer_says_cancel, nullptr, kind);
  std::string digest = co_await std::move(task);
  co_return std::pair{std::move(partial), std::move(digest)};
}

}  // namespace lumvex
