#include <sys/resource.h>

#include <csignal>
#include <system_error>
#include <utility>
#include <vector>

#include "core/support/asio.h"
#include "core/net/link.h"
#include "core/storage/identity.h"
#include "core/support/crypto.h"
#include "core/transfer/file_stream.h"
#include "support/test_support.h"

namespace lumvex::test {
namespace {

using namespace asio::experimental::awaitable_operators;

// A sender's stream with its digest, and without (the offer carried it).
const std::optional<DigestKind> WITH_AND_WITHOUT_DIGEST[] = {DigestKind::sha256, std::nullopt};

class ChunkStream : public ::testing::Test {
 protected:
  TempHome home{"stream"};
  fs::path src = home.path() / "src.bin";
  fs::path dst = home.path() / "out" / "dst.bin";
};

TEST_F(ChunkStream, SizesRoundTripWithMatchingDigests) {
  // The last size spans more batches than the receiver keeps in flight.
  for (DigestKind kind : {DigestKind::sha256, DigestKind::xxh3})
  for (std::size_t size :
       {std::size_t{0}, CHUNK_SIZE, CHUNK_SIZE + 1, (std::size_t{6} << 20) + 3}) {
    SCOPED_TRACE(std::to_string(size) + (kind == DigestKind::xxh3 ? " xxh3" : " sha256"));
    const std::string content = pattern_bytes(size);
    write_file(src, content);
    fs::remove(dst);
    SocketPair s;
    std::vector<std::pair<std::int64_t, std::int64_t>> sent_reports, recv_reports;
    const ChunkProgress sent_progress = [&](auto a, auto b) { sent_reports.emplace_back(a, b); };
    const ChunkProgress recv_progress = [&](auto a, auto b) { recv_reports.emplace_back(a, b); };
    auto sender = [&]() -> asio::awaitable<std::string> {
      std::string digest =
          co_await send_file(s.a, src, static_cast<std::int64_t>(size), sent_progress, kind);
      s.a.socket().shutdown(asio::ip::tcp::socket::shutdown_send);
      co_return digest;
    };
    auto [sent_digest, recv_digest] =
        run_on(s.loop, sender() && receive_file(s.b, dst, static_cast<std::int64_t>(size),
                                                recv_progress, STREAM_STALL_LIMIT, kind));
    Digest reference(kind);
    reference.update(content);
    EXPECT_EQ(sent_digest, reference.hex_digest());
    EXPECT_EQ(recv_digest, reference.hex_digest());
    if (kind == DigestKind::sha256) {
      EXPECT_EQ(recv_digest, sha256_hex(content));
    }
    EXPECT_EQ(read_file(dst), content);
    EXPECT_EQ(sent_reports.size(), (size + CHUNK_SIZE - 1) / CHUNK_SIZE);
    EXPECT_EQ(recv_reports, sent_reports);
    // Nothing follows the blocks: a 0-byte file sends no frame at all.
    EXPECT_FALSE(run_on(s.loop, read_message(s.b)));
  }
}

// Both ends of `s` encrypted, each with an identity of its own made under `folder`.
void encrypt(SocketPair& s, const fs::path& folder) {
  const Identity one = load_or_create_identity(folder / "one");
  const Identity other = load_or_create_identity(folder / "other");
  run_on(s.loop, s.a.start_tls(make_tls_context(one.certificate_pem, one.key_pem), true) &&
                     s.b.start_tls(make_tls_context(other.certificate_pem, other.key_pem), false));
}

// Reads messages of `type` until `limit` came or something else did; how many came.
asio::awaitable<int> count_messages(Link& link, MessageType type, int limit) {
  int n = 0;
  while (n < limit) {
    auto m = co_await read_message(link);
    if (!m || m->type != type) break;
    ++n;
  }
  co_return n;
}

// An encrypted stream is sealed on a worker while the loop sends the records before it and
// reads what the other side says meanwhile: everything arrives in the order written, the
// frames before and after the stream included, under either digest.
TEST_F(ChunkStream, AnEncryptedStreamSealedOnAWorkerStaysInOrder) {
  const std::string content = pattern_bytes((std::size_t{6} << 20) + 3);
  write_file(src, content);
  for (DigestKind kind : {DigestKind::sha256, DigestKind::xxh3}) {
    SCOPED_TRACE(kind == DigestKind::xxh3 ? "xxh3" : "sha256");
    fs::remove(dst);
    SocketPair s;
    encrypt(s, home.path());
    constexpr int SAID = 20;  // messages the receiver writes while the data comes
    auto sender = [&]() -> asio::awaitable<std::string> {
      co_await write_message(s.a, make_message(MessageType::PING));
      auto stream = send_file(s.a, src, static_cast<std::int64_t>(content.size()), {}, kind);
      auto listen = count_messages(s.a, MessageType::PONG, SAID);
      auto [digest, heard] = co_await (std::move(stream) && std::move(listen));
      EXPECT_EQ(heard, SAID);
      co_await write_message(s.a, make_message(MessageType::FILE_COMPLETE));
      co_return digest;
    };
    auto receiver = [&]() -> asio::awaitable<std::string> {
      auto first = co_await read_message(s.b);
      EXPECT_TRUE(first && first->type == MessageType::PING);
      auto speak = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < SAID; ++i) co_await write_message(s.b, make_message(MessageType::PONG));
      };
      auto got = receive_file(s.b, dst, static_cast<std::int64_t>(content.size()), {},
                              STREAM_STALL_LIMIT, kind);
      std::string digest = co_await (std::move(got) && speak());
      auto last = co_await read_message(s.b);
      EXPECT_TRUE(last && last->type == MessageType::FILE_COMPLETE);
      co_return digest;
    };
    auto [sent, received] = run_on(s.loop, sender() && receiver());
    Digest reference(kind);
    reference.update(content);
    EXPECT_EQ(sent, reference.hex_digest());
    EXPECT_EQ(received, reference.hex_digest());
    EXPECT_EQ(read_file(dst), content);
  }
}

// Thousands of small frames written, and then read from what is already buffered, one
// after another on one encrypted link: each completes at once, and the caller's stack must
// not grow with their number (a batch of 10,000 small files once ran out of it).
TEST_F(ChunkStream, ManyFramesInARowOnAnEncryptedLinkKeepTheStackFlat) {
  SocketPair s;
  encrypt(s, home.path());
  constexpr int FRAMES = 40000;
  auto writer = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < FRAMES; ++i) co_await write_message(s.a, make_message(MessageType::PING));
  };
  EXPECT_EQ(run_on(s.loop, writer() && count_messages(s.b, MessageType::PING, FRAMES)), FRAMES);
}

TEST_F(ChunkStream, ReceiveErrors) {
  auto chunk = [](std::uint64_t n) {
    return frame(MessageType::FILE_CHUNK, one_member("size", n));
  };
  struct Case {
    std::string stream;
    std::int64_t expected;
    const char* error;         // substring of the error text
    std::string left_in_file;  // what the partial file holds afterwards
  };
  const std::string block(10, 'x');
  const Case cases[] = {
      {frame(MessageType::PING), 10, "Expected FILE_CHUNK, got 30", ""},
      {"", 10, "Expected FILE_CHUNK, got None", ""},
      {chunk(5) + "xxxxx", 10, "Expected FILE_CHUNK, got None", "xxxxx"},
      {chunk(5) + "xxxxx" + chunk(5) + "xx", 10, "inside a file chunk", "xxxxx"},
      {chunk(11) + block + "x", 10, "exceeds", ""},
      {chunk(MAX_CHUNK_SIZE + 1), std::int64_t{1} << 40, "too large", ""},
      {frame(MessageType::FILE_CHUNK), 10, "chunk size", ""},
  };
  for (const Case& c : cases) {
    fs::remove(dst);
    SocketPair s;
    asio::write(s.a.socket(), asio::buffer(c.stream));
    s.a.socket().shutdown(asio::ip::tcp::socket::shutdown_send);
    try {
      run_on(s.loop, receive_file(s.b, dst, c.expected));
      ADD_FAILURE() << "no error for " << c.error;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_file(dst), c.left_in_file) << c.error;
  }
}

TEST_F(ChunkStream, SenderStreamsExactlyTheAnnouncedSize) {
  // A small file, and one large enough for the sender to read ahead of the stream.
  for (std::size_t base : {std::size_t{0}, std::size_t{1} << 20})
    for (std::optional<DigestKind> digest : WITH_AND_WITHOUT_DIGEST) {
      const std::string content = pattern_bytes(base + 3 * CHUNK_SIZE + 17);
      write_file(src, content);
      // The file grew after it was announced: only the announced bytes go.
      {
        fs::remove(dst);
        SocketPair s;
        const auto announced = static_cast<std::int64_t>(base + CHUNK_SIZE + 5);
        auto sender = [&]() -> asio::awaitable<void> {
          co_await send_file(s.a, src, announced, {}, digest);
          s.a.socket().shutdown(asio::ip::tcp::socket::shutdown_send);
        };
        run_on(s.loop, sender() && receive_file(s.b, dst, announced));
        EXPECT_EQ(read_file(dst), content.substr(0, static_cast<std::size_t>(announced)));
        // and nothing more follows
        std::array<char, 1> more{};
        error_code ec;
        s.b.socket().read_some(asio::buffer(more), ec);
        EXPECT_EQ(ec, asio::error::eof) << digest.has_value();
      }
      // The file is shorter than announced: the sender fails instead of padding or waiting.
      {
        SocketPair s;
        EXPECT_THROW(
            run_on(s.loop, send_file(s.a, src, static_cast<std::int64_t>(content.size()) + 100, {},
                                     digest)),
            ProtocolError)
            << digest.has_value();
      }
    }
}

TEST_F(ChunkStream, StalledStreamsGiveUpAfterTheDeadline) {
  write_file(src, pattern_bytes(64 << 20));
  // A receiver that never reads: the sender's writes stop moving.
  for (std::optional<DigestKind> digest : WITH_AND_WITHOUT_DIGEST) {
    SocketPair s;
    auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(run_on(s.loop, send_file(s.a, src, 64 << 20, {}, digest, 200ms)), TimeoutError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
  // A sender that goes quiet: the receiver stops waiting, whatever it was waiting for.
  for (std::string sent :
       {std::string(), frame(MessageType::FILE_CHUNK, one_member("size", 1000)) + "abc"}) {
    fs::remove(dst);
    SocketPair s;
    asio::write(s.a.socket(), asio::buffer(sent));
    EXPECT_THROW(run_on(s.loop, receive_file(s.b, dst, 5000, {}, 200ms)), TimeoutError);
  }
}

// A stream that breaks after several batches went to the workers: the file keeps every
// whole block that arrived, in order, and nothing of the broken one.
TEST_F(ChunkStream, BreakAfterManyBlocksKeepsWhatArrived) {
  const std::size_t whole = 50;  // blocks of CHUNK_SIZE: more than the batches in flight
  const std::string content = pattern_bytes(whole * CHUNK_SIZE);
  const std::string stream = chunk_stream(content) +
                             frame(MessageType::FILE_CHUNK, one_member("size", CHUNK_SIZE)) +
                             std::string(1000, 'z');
  SocketPair s;
  auto writer = [&]() -> asio::awaitable<void> {
    co_await asio::async_write(s.a.socket(), asio::buffer(stream), asio::use_awaitable);
    s.a.socket().shutdown(asio::ip::tcp::socket::shutdown_send);
  };
  try {
    run_on(s.loop, writer() && receive_file(s.b, dst, std::int64_t{100} * CHUNK_SIZE));
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("inside a file chunk"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(read_file(dst) == content);
}

// A file that another program cuts short while it is sent (and hashed beside the stream)
// ends the stream with the sender's error.
TEST_F(ChunkStream, FileShrinkingWhileSentFailsTheStream) {
  const std::size_t size = 12u << 20;  // several of the hash's windows
  for (std::optional<DigestKind> digest : WITH_AND_WITHOUT_DIGEST) {
    write_file(src, pattern_bytes(size));
    SocketPair s;
    bool cut = false;
    const ChunkProgress cut_after_first_block = [&](std::int64_t, std::int64_t) {
      if (!cut) fs::resize_file(src, CHUNK_SIZE);
      cut = true;
    };
    try {
      run_on(s.loop,
             send_file(s.a, src, static_cast<std::int64_t>(size), cut_after_first_block, digest));
      ADD_FAILURE() << "no error";
    } catch (const ProtocolError& e) {
      EXPECT_NE(std::string(e.what()).find("File shrank while being sent"), std::string::npos)
          << e.what();
    }
  }
}

// A file that cannot take more (a full disk; here the file size limit) fails the receive
// with the system's reason, and what was written stays for the caller.
TEST_F(ChunkStream, WriteErrorsFailTheReceiveWithTheirReason) {
  constexpr rlim_t LIMIT = 1 << 20;
  {
    const std::int64_t size = std::int64_t{8} << 20;  // past the batches in flight
    const std::string content = pattern_bytes(static_cast<std::size_t>(size));
    const std::string stream = chunk_stream(content);
    fs::remove(dst);
    SocketPair s;
    auto writer = [&]() -> asio::awaitable<void> {
      // Its error (the receiver goes away) is not the one under test.
      co_await asio::async_write(s.a.socket(), asio::buffer(stream),
                                 asio::as_tuple(asio::use_awaitable));
    };
    rlimit before{};
    getrlimit(RLIMIT_FSIZE, &before);
    rlimit limited = before;
    limited.rlim_cur = LIMIT;
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
    setrlimit(RLIMIT_FSIZE, &limited);
    try {
      run_on(s.loop, writer() && receive_file(s.b, dst, size));
      ADD_FAILURE() << "no error for " << size;
    } catch (const FileError& e) {
      EXPECT_EQ(e.code().value(), EFBIG) << e.what();
      EXPECT_NE(std::string(e.what()).find("Cannot write"), std::string::npos) << e.what();
    }
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, old_handler);
    const std::string kept = read_file(dst);
    EXPECT_LE(kept.size(), LIMIT);
    EXPECT_TRUE(kept == content.substr(0, kept.size())) << size;
  }
}

TEST_F(ChunkStream, DestinationIsNeverReused) {
  write_file(dst, "keep");
  fs::path link = dst.parent_path() / "link.bin";
  fs::create_symlink(home.path() / "target-that-does-not-exist", link);
  for (const fs::path& p : {dst, link}) {
    SocketPair s;
    EXPECT_THROW(run_on(s.loop, receive_file(s.b, p, 0)), std::system_error);
  }
  EXPECT_EQ(read_file(dst), "keep");
  EXPECT_FALSE(fs::exists(home.path() / "target-that-does-not-exist"));
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

// Every way a stream can end gives its descriptors back: files, partial files and their
// locks, whichever side failed.
TEST_F(ChunkStream, NoDescriptorOutlivesAStream) {
  const std::string content = pattern_bytes(2 * CHUNK_SIZE);
  write_file(src, content);
  const fs::path folder = home.path() / "in";
  auto round = [&] {
    for (std::optional<DigestKind> digest : WITH_AND_WITHOUT_DIGEST) {
      SocketPair s;
      auto sender = [&]() -> asio::awaitable<void> {
        co_await send_file(s.a, src, static_cast<std::int64_t>(content.size()), {}, digest);
        s.a.socket().shutdown(asio::ip::tcp::socket::shutdown_send);
      };
      auto received =
          run_on(s.loop, sender() && receive_partial(s.b, folder, "in.bin", content.size(), {}));
      fs::remove(received.first.publish("in.bin"));
    }
    {  // the stream breaks inside a block
      SocketPair s;
      asio::write(s.a.socket(), asio::buffer(chunk_stream(content).substr(0, 1000)));
      s.a.socket().shutdown(asio::ip::tcp::socket::shutdown_send);
      EXPECT_THROW(run_on(s.loop, receive_partial(s.b, folder, "cut.bin", content.size(), {})),
                   ProtocolError);
    }
    for (std::optional<DigestKind> digest : WITH_AND_WITHOUT_DIGEST) {  // the file ends early, or is not there at all
      SocketPair s;
      EXPECT_THROW(run_on(s.loop, send_file(s.a, src, 3 * CHUNK_SIZE, {}, digest)), ProtocolError);
      EXPECT_THROW(run_on(s.loop, send_file(s.a, folder / "missing", 1, {}, digest)), FileError);
    }
  };
  round();  // the first round opens what stays open for the process (worker pool and such)
  const std::size_t before = open_descriptors();
  round();
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST(PartialFiles, PublishNeverReplacesAndLeftoversGoOnlyWhenNobodyHoldsThem) {
  TempHome home{"partial"};
  const fs::path dir = home.path() / "dl";
  write_file(dir / "a.txt", "old");
  {
    PartialFile partial = PartialFile::create(dir, "a.txt");
    write_file(partial.path(), "new");
    EXPECT_EQ(partial.publish("a.txt"), dir / "a_1.txt");
  }
  EXPECT_EQ(read_file(dir / "a.txt"), "old");
  EXPECT_EQ(read_file(dir / "a_1.txt"), "new");
  {
    PartialFile dropped = PartialFile::create(dir, "b.txt");
    EXPECT_TRUE(fs::exists(dir / ".b.txt.lumvex-part"));
    PartialFile moved = std::move(dropped);  // the file goes with the object that holds it
    EXPECT_TRUE(fs::exists(moved.path()));
  }
  EXPECT_FALSE(fs::exists(dir / ".b.txt.lumvex-part"));  // never verified: gone

  // What a killed receive leaves (no lock), one in progress, and files that only look alike.
  write_file(dir / ".killed.bin.lumvex-part", "x");
  PartialFile running = PartialFile::create(dir, "running.bin");
  for (const char* other : {"plain.lumvex-part", ".lumvex-part", ".notes", "c.txt"})
    write_file(dir / other, "keep");
  remove_stale_partials(dir);
  EXPECT_FALSE(fs::exists(dir / ".killed.bin.lumvex-part"));
  EXPECT_TRUE(fs::exists(running.path()));
  for (const char* other : {"plain.lumvex-part", ".lumvex-part", ".notes", "c.txt"})
    EXPECT_TRUE(fs::exists(dir / other)) << other;

  // A name as long as a file system takes still gets a partial name it takes, also a
  // numbered one for a second receive of that name at once.
  PartialFile longest = PartialFile::create(dir, std::string(255, 'n'));
  PartialFile second = PartialFile::create(dir, std::string(255, 'n'));
  EXPECT_LE(longest.path().filename().string().size(), 255u);
  EXPECT_LE(second.path().filename().string().size(), 255u);
  EXPECT_NE(second.path(), longest.path());
}

}  // namespace
}  // namespace lumvex::test
