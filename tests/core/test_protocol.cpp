/*
 * Checks the bytes of a message frame and the transfer of a file as a run of FILE_CHUNK frames,
 * each header followed by the raw bytes it announces. The stream tests join two sockets, sending
 * on s.a and receiving on s.b. Where both ends must move at once, the sending coroutine is spawned
 * on s.io first and s.run then drives the two together. Shutting down the sending side lets a
 * reader see the end of the stream instead of waiting for more.
 */
#include <asio/detached.hpp>
#include <asio/write.hpp>
#include <set>

#include "core/protocol.h"

#include "core/async_util.h"
#include "core/checksum.h"
#include "core/connect.h"
#include "core/crypto.h"
#include "core/file_stream.h"
#include "test_support.h"

namespace lumvex {
namespace {

namespace fs = std::filesystem;
using test::SocketPair;

// Builds the expected frame by hand, so that to_bytes is not checked against itself: the header's
// length in four bytes, highest first, then the header. The 41 bytes of a PONG header give 00 00
// 00 29 in hex, 45 bytes in all.
std::string frame_of(const std::string& header) {
  std::string f(4, '\0');
  auto n = static_cast<std::uint32_t>(header.size());
  f[0] = char(n >> 24), f[1] = char(n >> 16), f[2] = char(n >> 8), f[3] = char(n);
  return f + header;
}

TEST(Protocol, FramesAreByteExact) {
  const std::string pong = Message{MessageType::PONG}.to_bytes();
  EXPECT_EQ(pong.size(), 45u);
  EXPECT_EQ(pong, frame_of(R"({"version": 1, "type": 31, "payload": {}})"));
  Json size = Json::object();
  size["size"] = 65536;
  EXPECT_EQ((Message{MessageType::FILE_CHUNK, size}.to_bytes()),
            frame_of(R"({"version": 1, "type": 13, "payload": {"size": 65536}})"));
  Json hello = Json::object();
  hello["device_id"] = "d";
  hello["device_name"] = "K\u00f6nig \U0001F600";
  EXPECT_EQ(
      (Message{MessageType::HELLO, hello}.to_bytes()),
      frame_of(
          R"({"version": 1, "type": 1, "payload": {"device_id": "d", "device_name": "K\u00f6nig \ud83d\ude00"}})"));
  // from_bytes takes the header alone, so the four length bytes are cut off first.
  EXPECT_EQ(Message::from_bytes(pong.substr(4)).type, MessageType::PONG);
  EXPECT_EQ((Message::from_bytes(Message{MessageType::HELLO, hello}.to_bytes().substr(4)).payload),
            hello);
}

TEST(Protocol, HeaderParsing) {
  struct Case {
    const char* header;
    bool ok;
  };
  // Only a known integer type is required. The refused headers have, in order, an unknown type, no
  // type, a type given as text, an array instead of an object, a missing closing brace and a byte
  // that is not UTF-8.
  const Case cases[] = {
      {R"({"type": 30})", true},                               // no payload: empty object
      {R"({"version": 2, "type": 30, "payload": {}})", true},  // version is not looked at
      {R"({ "payload" : {"x":1}, "type":99 })", true},         // any member order and whitespace
      {R"({"version": 1, "type": 7, "payload": {}})", false},
      {R"({"version": 1, "payload": {}})", false},
      {R"({"type": "30"})", false},
      {R"([30])", false},
      {R"({"type": 30)", false},
      {"{\"type\": 30, \"payload\": {\"a\": \"\xff\"}}", false},
  };
  for (const Case& c : cases) {
    if (c.ok) {
      EXPECT_NO_THROW(Message::from_bytes(c.header)) << c.header;
    } else {
      EXPECT_THROW(Message::from_bytes(c.header), ProtocolError) << c.header;
    }
  }
  EXPECT_EQ(Message::from_bytes(R"({"type": 30})").payload, Json::object());

  // Hostile headers: each is refused like any malformed frame, never a crash or an escape.
  const auto nested = [](int depth) {
    // The brackets are balanced, so depth is the only thing wrong with these values.
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  // The third header exceeds the depth limit by just two levels, the header object and the payload
  // object around the array. 1e400 is valid JSON syntax but does not fit a double.
  const std::string hostile[] = {
      R"({"type": )" + nested(40000) + "}",
      R"({"type": 30, "payload": {"a": )" + nested(40000) + "}}",
      R"({"type": 30, "payload": {"a": )" + nested(MAX_JSON_DEPTH) + "}}",
      R"({"type": 30, "payload": {"n": 1e400}})",
      R"({"type": 1e400})",
      R"({"type": -1e400})",
  };
  for (const std::string& h : hostile)
    EXPECT_THROW(Message::from_bytes(h), ProtocolError) << h.substr(0, 60);
  // Brackets inside texts are not nesting; the deepest accepted value passes.
  EXPECT_NO_THROW(Message::from_bytes(R"({"type": 30, "payload": {"a": ")" + nested(40000) + "\\\"[\"}}"));
  // The header object is itself one level, so MAX_JSON_DEPTH - 1 arrays inside it reach the limit
  // exactly.
  EXPECT_NO_THROW(Message::from_bytes(R"({"type": 30, "payload": )" + nested(MAX_JSON_DEPTH - 1) + "}"));

  // The sweep also covers the gaps between the known types, so a new message type has to be added
  // to this set.
  const std::set<int> valid{1, 2, 10, 11, 12, 13, 14, 15, 20, 21, 22, 23, 30, 31, 99};
  for (int t = 0; t <= 100; ++t)
    EXPECT_EQ(message_type_from_int(t).has_value(), valid.count(t) == 1) << t;
}

TEST(Protocol, FileInfoConversions) {
  FileInfo f{"a.txt", 5, "/x/a.txt", std::nullopt, false};
  EXPECT_EQ(
      dump_wire(f.to_dict()),
      R"({"name": "a.txt", "size": 5, "path": "/x/a.txt", "checksum": null, "is_dir": false})");
  EXPECT_EQ(FileInfo::from_dict(f.to_dict()), f);
  EXPECT_EQ(FileInfo::from_dict(Json::parse(R"({"name": "n", "size": 0, "path": "p"})")).checksum,
            std::nullopt);
  // Refused in turn: a missing path, an unknown member, a negative size, a size given as text, and
  // a value that is no object. Only checksum and is_dir may be left out, as the line above shows.
  for (const char* bad :
       {R"({"name": "n", "size": 1})", R"({"name": "n", "size": 1, "path": "p", "x": 1})",
        R"({"name": "n", "size": -1, "path": "p"})", R"({"name": "n", "size": "1", "path": "p"})",
        R"([1])"})
    EXPECT_THROW(FileInfo::from_dict(Json::parse(bad)), ProtocolError) << bad;
}

// The stream ends at every cut point inside a frame: no message, never an error.
TEST(Protocol, StreamEndingInsideAFrameIsNoMessage) {
  const std::string pong = Message{MessageType::PONG}.to_bytes();
  // The cuts fall before the frame, inside the length, right after it, inside the header, and one
  // byte short of the full 45.
  for (std::size_t cut : {0u, 2u, 4u, 20u, 44u}) {
    SocketPair s;
    asio::write(s.a, asio::buffer(pong.data(), cut));
    s.a.shutdown(asio::ip::tcp::socket::shutdown_send);
    EXPECT_FALSE(s.run(read_message(s.b))) << cut;
  }
}

TEST(Protocol, HeaderLimitIsExact) {
  SocketPair s;
  std::string big = R"({"type": 31})";
  // Blanks after the closing brace are valid JSON, so the padded header still parses at exactly
  // the largest size.
  big.resize(MAX_HEADER_SIZE, ' ');
  std::string tail = Message{MessageType::PING}.to_bytes();
  // Writing has to run beside the reading, since a frame this large may not fit the socket
  // buffers. The lambda needs a name that outlives the coroutine, because the coroutine reaches
  // its captures through the lambda object.
  auto writer = [&]() -> asio::awaitable<void> {
    co_await asio::async_write(s.a, asio::buffer(frame_of(big)), asio::use_awaitable);
    // One byte over the limit, then a normal frame that must still be readable.
    std::string over(4, '\0');
    // No header follows this length. The reader must refuse on the four bytes alone and consume
    // nothing else, or the PING behind them would be lost.
    std::uint32_t n = MAX_HEADER_SIZE + 1;
    over[0] = char(n >> 24), over[1] = char(n >> 16), over[2] = char(n >> 8), over[3] = char(n);
    co_await asio::async_write(s.a, asio::buffer(over + tail), asio::use_awaitable);
  };
  asio::co_spawn(s.io, writer(), asio::detached);
  auto first = s.run(read_message(s.b));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, MessageType::PONG);
  try {
    s.run(read_message(s.b));
    ADD_FAILURE() << "no error";
  } catch (const ProtocolError& e) {
    EXPECT_STREQ(e.what(), "Header too large");
  }
  EXPECT_EQ(s.run(read_message(s.b))->type, MessageType::PING);
}

// Addresses connect directly; names go through the lookup thread ("localhost" is answered
// from the hosts file, never the network).
TEST(Protocol, ConnectsByAddressAndByName) {
  for (std::string host : {"127.0.0.1", "localhost"}) {
    asio::io_context io;
    // Port 0 lets the system pick a free one. Nobody calls accept: the connection completes in the
    // listen queue.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket socket(io);
    auto done = asio::co_spawn(io, connect_to(socket, host, acceptor.local_endpoint().port()),
                               asio::use_future);
    io.run();
    EXPECT_NO_THROW(done.get()) << host;
    EXPECT_TRUE(socket.is_open());
  }
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  // 70000 does not fit 16 bits and would wrap to port 4464 if it were simply cast, so it must be
  // refused. The exception waits in the future until get.
  auto bad = asio::co_spawn(io, connect_to(socket, "127.0.0.1", 70000), asio::use_future);
  io.run();
  EXPECT_THROW(bad.get(), std::invalid_argument);
}

// Gives each test a fresh folder. home is declared first because src and dst are initialised from
// it. The round-trip test never creates the out folder, so receive_file has to make it.
class ChunkStream : public ::testing::Test {
 protected:
  test::TempHome home;
  fs::path src = home.path() / "src.bin";
  fs::path dst = home.path() / "out" / "dst.bin";
};

TEST_F(ChunkStream, SizesRoundTripWithMatchingDigests) {
  // The last size spans more batches than the receiver keeps in flight.
  for (std::size_t size :
       {std::size_t{0}, CHUNK_SIZE, CHUNK_SIZE + 1, (std::size_t{6} << 20) + 3}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 + 3);
    test::write_file(src, content);
    fs::remove(dst);
    SocketPair s;
    std::vector<std::pair<std::int64_t, std::int64_t>> sent_reports, recv_reports;
    std::string sent_digest, recv_digest;
    asio::co_spawn(
        s.io,
        [&]() -> asio::awaitable<void> {
          sent_digest = co_await send_file(s.a, src, static_cast<std::int64_t>(size),
                                           [&](auto a, auto b) { sent_reports.emplace_back(a, b); });
          s.a.shutdown(asio::ip::tcp::socket::shutdown_send);
        },
        asio::detached);
    recv_digest = s.run(receive_file(s.b, dst, static_cast<std::int64_t>(size),
                                     [&](auto a, auto b) { recv_reports.emplace_back(a, b); }));
    EXPECT_EQ(sent_digest, sha256_hex(content));
    EXPECT_EQ(recv_digest, sha256_hex(content));
    EXPECT_EQ(test::read_file(dst), content);
    // One report per block, with a partial last block counted: size 0 gives none, CHUNK_SIZE one,
    // CHUNK_SIZE + 1 two.
    EXPECT_EQ(sent_reports.size(), (size + CHUNK_SIZE - 1) / CHUNK_SIZE);
    EXPECT_EQ(recv_reports, sent_reports);
    // Nothing follows the blocks: a 0-byte file sends no frame at all.
    EXPECT_FALSE(s.run(read_message(s.b)));
  }
  EXPECT_EQ(calculate_checksum_blocking(src), sha256_hex(test::read_file(src)));
  // A published SHA-256 value anchors the other checks, which compare against sha256_hex itself.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Large files take the overlapped read-and-hash path; every block boundary must count.
TEST_F(ChunkStream, ChecksumOfLargeFilesMatches) {
  for (std::size_t size : {std::size_t{8} << 20, (std::size_t{9} << 20) + 12345}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
    test::write_file(src, content);
    EXPECT_EQ(calculate_checksum_blocking(src), sha256_hex(content)) << size;
  }
  EXPECT_THROW(calculate_checksum_blocking(home.path() / "missing"), std::system_error);
}

TEST_F(ChunkStream, ReceiveErrors) {
  // Makes only the frame that announces n bytes; each case appends as many raw bytes as it wants
  // to have arrived.
  auto chunk = [](std::int64_t n) {
    Json p = Json::object();
    p["size"] = n;
    return Message{MessageType::FILE_CHUNK, p}.to_bytes();
  };
  struct Case {
    std::string stream;
    std::int64_t expected;
    const char* error;         // substring of the error text
    std::string left_in_file;  // what the partial file holds afterwards
  };
  const std::string block(10, 'x');
  // A whole block stays in the file when a later one breaks, but a block that is cut short or
  // refused leaves nothing. The case above MAX_CHUNK_SIZE expects a huge file, so that the size of
  // the block is refused and not its excess over the file.
  const Case cases[] = {
      {Message{MessageType::PING}.to_bytes(), 10, "Expected FILE_CHUNK, got 30", ""},
      {"", 10, "Expected FILE_CHUNK, got None", ""},
      {chunk(5) + "xxxxx", 10, "Expected FILE_CHUNK, got None", "xxxxx"},
      {chunk(5) + "xxxxx" + chunk(5) + "xx", 10, "inside a file chunk", "xxxxx"},
      {chunk(11) + block + "x", 10, "exceeds", ""},
      {chunk(std::int64_t{MAX_CHUNK_SIZE} + 1), std::int64_t{1} << 40, "too large", ""},
      {Message{MessageType::FILE_CHUNK}.to_bytes(), 10, "chunk size", ""},
  };
  for (const Case& c : cases) {
    fs::remove(dst);
    SocketPair s;
    asio::write(s.a, asio::buffer(c.stream));
    s.a.shutdown(asio::ip::tcp::socket::shutdown_send);
    try {
      s.run(receive_file(s.b, dst, c.expected));
      ADD_FAILURE() << "no error for " << c.error;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    EXPECT_EQ(test::read_file(dst), c.left_in_file) << c.error;
  }
}

// A stream that breaks after several batches went to the workers: the file keeps every
// whole block that arrived, in order, and nothing of the broken one.
TEST_F(ChunkStream, SenderStreamsExactlyTheAnnouncedSize) {
  const std::string content = test::pattern(3 * CHUNK_SIZE + 17);
  test::write_file(src, content);
  // The same rules must hold whether or not the sender computes a digest along the way.
  for (bool digest : {true, false}) {
    // The file grew after it was announced: only the announced bytes go.
    {
      fs::remove(dst);
      SocketPair s;
      const auto announced = static_cast<std::int64_t>(CHUNK_SIZE + 5);
      asio::co_spawn(
          s.io,
          [&]() -> asio::awaitable<void> {
            co_await send_file(s.a, src, announced, {}, digest);
            s.a.shutdown(asio::ip::tcp::socket::shutdown_send);
          },
          asio::detached);
      s.run(receive_file(s.b, dst, announced));
      EXPECT_EQ(test::read_file(dst), content.substr(0, static_cast<std::size_t>(announced)));
      // and nothing more follows
      std::array<char, 1> more{};
      std::error_code ec;
      // One more read tells a surplus byte from the end of the stream.
      s.b.read_some(asio::buffer(more), ec);
      EXPECT_EQ(ec, asio::error::eof) << digest;
    }
    // The file is shorter than announced: the sender fails instead of padding or waiting.
    {
      SocketPair s;
      EXPECT_THROW(
          s.run(send_file(s.a, src, static_cast<std::int64_t>(content.size()) + 100, {}, digest)),
          ProtocolError)
          << digest;
    }
  }
}

TEST_F(ChunkStream, StalledStreamsGiveUpAfterTheDeadline) {
  using namespace std::chrono_literals;
  // 64 MiB is meant to be far more than the socket buffers hold, so the sender really gets stuck.
  test::write_file(src, test::pattern(64 << 20));
  // A receiver that never reads: the sender's writes stop moving.
  for (bool digest : {true, false}) {
    SocketPair s;
    auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(s.run(send_file(s.a, src, 64 << 20, {}, digest, 200ms)), TimeoutError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
  // A sender that goes quiet: the receiver stops waiting, whatever it was waiting for.
  for (std::string sent : {std::string(), Message{MessageType::FILE_CHUNK, Json::parse(R"({"size": 1000})")}.to_bytes() + "abc"}) {
    fs::remove(dst);
    SocketPair s;
    // s.a stays open, so no end of stream arrives and only the deadline can end the wait: once for
    // a first frame, once for the rest of a block with 3 of its 1000 bytes there.
    asio::write(s.a, asio::buffer(sent));
    EXPECT_THROW(s.run(receive_file(s.b, dst, 5000, {}, 200ms)), TimeoutError);
  }
}

TEST_F(ChunkStream, BreakAfterManyBlocksKeepsWhatArrived) {
  const std::size_t whole = 50;  // blocks of CHUNK_SIZE: more than the batches in flight
  std::string content(whole * CHUNK_SIZE, '\0');
  // With i * 31 alone the bytes would repeat every 256 positions, and blocks could look alike; i /
  // 7 shifts the pattern so that blocks written out of order can show.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + i / 7);
  std::string stream;
  for (std::size_t b = 0; b < whole; ++b) {
    Json p = Json::object();
    p["size"] = CHUNK_SIZE;
    stream += Message{MessageType::FILE_CHUNK, p}.to_bytes();
    stream.append(content, b * CHUNK_SIZE, CHUNK_SIZE);
  }
  Json p = Json::object();
  p["size"] = CHUNK_SIZE;
  // The last frame announces a full block but only 1000 bytes follow, and none of them may reach
  // the file.
  stream += Message{MessageType::FILE_CHUNK, p}.to_bytes() + std::string(1000, 'z');
  SocketPair s;
  asio::co_spawn(
      s.io,
      [&]() -> asio::awaitable<void> {
        co_await asio::async_write(s.a, asio::buffer(stream), asio::use_awaitable);
        s.a.shutdown(asio::ip::tcp::socket::shutdown_send);
      },
      asio::detached);
  try {
    // Twice the blocks that arrive are expected, so the 51st is not refused as excess and the
    // break itself is what fails.
    s.run(receive_file(s.b, dst, std::int64_t{100} * CHUNK_SIZE));
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("inside a file chunk"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(test::read_file(dst) == content);
}

TEST_F(ChunkStream, DestinationIsNeverReused) {
  fs::create_directories(dst.parent_path());
  test::write_file(dst, "keep");
  fs::path link = dst.parent_path() / "link.bin";
  // fs::exists follows links and reports false for this one, so a check of that kind would miss
  // it, and a plain create would write through to the target.
  fs::create_symlink(home.path() / "target-that-does-not-exist", link);
  for (const fs::path& p : {dst, link}) {
    SocketPair s;
    // With an expected size of 0 no frame is awaited, so the error has to come from opening the
    // destination.
    EXPECT_THROW(s.run(receive_file(s.b, p, 0)), std::system_error);
  }
  EXPECT_EQ(test::read_file(dst), "keep");
  EXPECT_FALSE(fs::exists(home.path() / "target-that-does-not-exist"));
}

}  // namespace
}  // namespace lumvex
