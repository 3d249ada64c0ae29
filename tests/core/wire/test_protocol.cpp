#include <limits>
#include <set>

#include "core/support/asio.h"
#include "core/wire/protocol.h"
#include "core/wire/replies.h"
#include "support/capture.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/loop.h"
#include "support/sockets.h"

namespace lumvex::test {
namespace {

using namespace asio::experimental::awaitable_operators;

TEST(Protocol, FramesAreByteExact) {
  const std::string pong = Message{MessageType::PONG}.to_bytes();
  EXPECT_EQ(pong.size(), 45u);
  EXPECT_EQ(pong, raw_frame(R"({"version": 1, "type": 31, "payload": {}})"));
  Json size = Json::object();
  size["size"] = 65536;
  EXPECT_EQ((Message{MessageType::FILE_CHUNK, size}.to_bytes()),
            raw_frame(R"({"version": 1, "type": 13, "payload": {"size": 65536}})"));
  Json hello = Json::object();
  hello["device_id"] = "d";
  hello["device_name"] = "K\u00f6nig \U0001F600";
  EXPECT_EQ(
      (Message{MessageType::HELLO, hello}.to_bytes()),
      raw_frame(
          R"({"version": 1, "type": 1, "payload": {"device_id": "d", "device_name": "K\u00f6nig \ud83d\ude00"}})"));
  EXPECT_EQ(Message::from_bytes(pong.substr(4)).type, MessageType::PONG);
  EXPECT_EQ((Message::from_bytes(Message{MessageType::HELLO, hello}.to_bytes().substr(4)).payload),
            hello);
}

TEST(Protocol, HeaderParsing) {
  struct Case {
    const char* header;
    bool ok;
  };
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
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
  };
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
  EXPECT_NO_THROW(
      Message::from_bytes(R"({"type": 30, "payload": {"a": ")" + nested(40000) + "\\\"[\"}}"));
  EXPECT_NO_THROW(
      Message::from_bytes(R"({"type": 30, "payload": )" + nested(MAX_JSON_DEPTH - 1) + "}"));

  // The extension types count only on a connection that agreed on their extension; anywhere
  // else they are as invalid as any type the protocol does not know.
  const std::set<int> valid{1, 2, 10, 11, 12, 13, 14, 15, 20, 21, 22, 23, 30, 31, 99};
  const Features both{.batch = true, .late_digest = true};
  for (int t = 0; t <= 100; ++t) {
    const std::string header = R"({"type": )" + std::to_string(t) + "}";
    if (valid.count(t)) {
      EXPECT_NO_THROW(Message::from_bytes(header)) << t;
    } else {
      EXPECT_THROW(Message::from_bytes(header), ProtocolError) << t;
    }
    EXPECT_EQ(message_type_from_int(t).has_value(),
              valid.count(t) == 1 || (t >= 16 && t <= 19) || (t >= 24 && t <= 26));
  }
  EXPECT_EQ(Message::from_bytes(R"({"type": 16})", both).type, MessageType::FILE_DIGEST);
  EXPECT_EQ(Message::from_bytes(R"({"type": 17})", both).type, MessageType::BATCH_OFFER);
  EXPECT_EQ(Message::from_bytes(R"({"type": 18})", {.cancel = true}).type, MessageType::CANCEL);
  EXPECT_THROW(Message::from_bytes(R"({"type": 18})", both), ProtocolError);
  EXPECT_EQ(Message::from_bytes(R"({"type": 19})", {.tls = true}).type, MessageType::SEALED_HELLO);
  EXPECT_THROW(Message::from_bytes(R"({"type": 19})", both), ProtocolError);
  EXPECT_THROW(Message::from_bytes(R"({"type": 16})", {.batch = true}), ProtocolError);
  EXPECT_THROW(Message::from_bytes(R"({"type": 17})", {.late_digest = true}), ProtocolError);
  // Pairing means something only inside TLS.
  for (int t : {24, 25, 26}) {
    const std::string header = R"({"type": )" + std::to_string(t) + "}";
    EXPECT_NO_THROW(Message::from_bytes(header, {.tls = true, .pair = true})) << t;
    EXPECT_THROW(Message::from_bytes(header, {.pair = true}), ProtocolError) << t;
    EXPECT_THROW(Message::from_bytes(header, {.tls = true}), ProtocolError) << t;
  }
}

TEST(Protocol, FileInfoConversions) {
  FileInfo f{"a.txt", 5, "/x/a.txt", std::nullopt, false};
  EXPECT_EQ(
      dump_wire(to_dict(f)),
      R"({"name": "a.txt", "size": 5, "path": "/x/a.txt", "checksum": null, "is_dir": false})");
  EXPECT_EQ(file_info_from_dict(to_dict(f)), f);
  EXPECT_EQ(file_info_from_dict(Json::parse(R"({"name": "n", "size": 0, "path": "p"})")).checksum,
            std::nullopt);
  for (const char* bad :
       {R"({"name": "n", "size": 1})", R"({"name": "n", "size": 1, "path": "p", "x": 1})",
        R"({"name": "n", "size": -1, "path": "p"})", R"({"name": "n", "size": "1", "path": "p"})",
        R"([1])"})
    EXPECT_THROW(file_info_from_dict(Json::parse(bad)), ProtocolError) << bad;
}

// "mtime" is a member only where the feature was agreed, and then only a whole number of
// nanoseconds, before 1970 too; it is written back only when there is one.
TEST(Protocol, FileInfoTimeOnlyWhereAgreed) {
  const std::string base = R"({"name": "n", "size": 1, "path": "p", "mtime": )";
  struct Case {
    const char* value;
    std::optional<std::int64_t> agreed;  // what it reads as where agreed; nothing: refused
  };
  const Case cases[] = {
      {"981173106123456789", 981173106123456789},
      {"-1", -1},
      {"0", 0},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", std::nullopt},
      {"\"981173106\"", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const auto& c : cases) {
    const Json obj = Json::parse(base + c.value + "}");
    SCOPED_TRACE(dump_wire(obj));
    try {
      file_info_from_dict(obj);
      ADD_FAILURE() << "taken without the feature";
    } catch (const ProtocolError& e) {
      EXPECT_STREQ(e.what(), "Invalid file description: unexpected member 'mtime'");
    }
    if (c.agreed) {
      const FileInfo f = file_info_from_dict(obj, {.mtime = true});
      EXPECT_EQ(f.mtime_ns, c.agreed);
      EXPECT_EQ(file_info_from_dict(to_dict(f), {.mtime = true}), f);
    } else {
      EXPECT_THROW(file_info_from_dict(obj, {.mtime = true}), ProtocolError);
    }
  }
  FileInfo dated{"a", 0, "a", std::nullopt, true, -5};
  EXPECT_EQ(
      dump_wire(to_dict(dated)),
      R"({"name": "a", "size": 0, "path": "a", "checksum": null, "is_dir": true, "mtime": -5})");
  EXPECT_EQ(
      file_info_from_dict(Json::parse(R"({"name": "n", "size": 0, "path": "p"})"), {.mtime = true})
          .mtime_ns,
      std::nullopt);
}

// The stream ends at every cut point inside a frame: no message, never an error.
TEST(Protocol, StreamEndingInsideAFrameIsNoMessage) {
  const std::string pong = frame(MessageType::PONG);
  for (std::size_t cut : {0u, 2u, 4u, 20u, 44u}) {
    SocketPair s;
    asio::write(s.a.socket(), asio::buffer(pong.data(), cut));
    s.a.socket().shutdown(asio::ip::tcp::socket::shutdown_send);
    EXPECT_FALSE(run_on(s.loop, read_message(s.b))) << cut;
  }
}

TEST(Protocol, HeaderLimitIsExact) {
  SocketPair s;
  std::string largest = R"({"type": 31})";
  largest.resize(MAX_HEADER_SIZE, ' ');
  // The largest header, then one byte over the limit, then a normal frame that must still
  // be readable: the reader never reads the header it refused.
  const std::string stream =
      raw_frame(largest) + length_prefix(MAX_HEADER_SIZE + 1) + frame(MessageType::PING);
  auto writer = [&]() -> asio::awaitable<void> {
    co_await asio::async_write(s.a.socket(), asio::buffer(stream), asio::use_awaitable);
  };
  auto first = run_on(s.loop, writer() && read_message(s.b));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, MessageType::PONG);
  try {
    run_on(s.loop, read_message(s.b));
    ADD_FAILURE() << "no error";
  } catch (const ProtocolError& e) {
    EXPECT_STREQ(e.what(), "Header too large");
  }
  EXPECT_EQ(run_on(s.loop, read_message(s.b))->type, MessageType::PING);
}

}  // namespace
}  // namespace lumvex::test

namespace lumvex::test {
namespace {

// A listing from another computer becomes values whatever it holds: members of the wrong
// type read as absent, sizes that are no byte count as 0, entries that are no object left
// out, and a name that was no text marked as naming nothing there.
TEST(Protocol, ARemoteListingIsReadAsValues) {
  const Json payload = Json::parse(R"({"path": "/h", "parent": "/", "entries": [
    {"name": "a.txt", "path": "/h/a.txt", "is_dir": false, "size": 5},
    {"name": "d", "path": "/h/d", "is_dir": true, "size": 4096},
    {"name": "neg", "path": "/h/neg", "size": -3},
    {"name": "frac", "path": "/h/frac", "size": 2.5},
    {"name": "huge", "path": "/h/huge", "size": 18446744073709551615},
    {"name": "str", "path": "/h/str", "size": "12", "is_dir": "yes"},
    7, "x", null,
    {"name": 3, "path": "/h/bad\ufffd"}
  ]})");
  const RemoteListing listing = remote_listing_of(payload);
  EXPECT_EQ(listing.path, "/h");
  EXPECT_EQ(listing.parent, "/");
  struct Row {
    std::string name, path;
    bool is_dir;
    std::int64_t size;
    bool reachable;
  };
  const std::vector<Row> expected = {
      {"a.txt", "/h/a.txt", false, 5, true},       {"d", "/h/d", true, 0, true},
      {"neg", "/h/neg", false, 0, true},           {"frac", "/h/frac", false, 2, true},
      {"huge", "/h/huge", false, 0, true},         {"str", "/h/str", false, 0, true},
      {"", "/h/bad\xef\xbf\xbd", false, 0, false},
  };
  ASSERT_EQ(listing.entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].path);
    const RemoteEntry& e = listing.entries[i];
    EXPECT_EQ(e.name, expected[i].name);
    EXPECT_EQ(e.path, expected[i].path);
    EXPECT_EQ(e.is_dir, expected[i].is_dir);
    EXPECT_EQ(e.size, expected[i].size);
    EXPECT_EQ(e.reachable, expected[i].reachable);
  }
  for (const char* odd : {R"([])", R"("listing")", R"({"path": 3, "entries": {}})"}) {
    const RemoteListing none = remote_listing_of(Json::parse(odd));
    EXPECT_TRUE(none.path.empty() && none.entries.empty()) << odd;
  }
}

}  // namespace
}  // namespace lumvex::test
