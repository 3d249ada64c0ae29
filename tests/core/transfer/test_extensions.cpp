// What two lumvex devices add to the protocol, and what a device that speaks only the base
// protocol keeps seeing: the greeting's feature lists, late-digest in both directions, and
// the extension types refused where they were not agreed.
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "core/storage/checksum.h"
#include "core/support/crypto.h"
#include "core/support/file_handles.h"
#include "core/transfer/transfer.h"
#include "support/test_support.h"

namespace lumvex::test {
namespace {

std::string hello_frame(std::optional<Json> features) {
  Json hello = Json::object();
  hello["device_id"] = "peer-1";
  hello["device_name"] = "Peer";
  if (features) hello["features"] = *features;
  return frame(MessageType::HELLO, hello);
}

std::string offer(const std::string& name, const std::string& content,
                  std::optional<std::string> checksum) {
  FileInfo info{name, static_cast<std::int64_t>(content.size()), "/elsewhere/" + name,
                std::move(checksum), false};
  return frame(MessageType::FILE_OFFER, one_member("file", to_dict(info)));
}

std::string ack_frame(std::optional<Json> features) {
  Json p = Json::object();
  p["device_id"] = "srv";
  p["device_name"] = "Scripted";
  if (features) p["features"] = *features;
  return frame(MessageType::HELLO_ACK, p);
}

class ExtensionsTest : public TwoDevicesTest {
 protected:
  ExtensionsTest() : TwoDevicesTest("Server", "Client") {}
  void SetUp() override {
    TwoDevicesTest::SetUp();
    server_home->set_auto_accept(true);
    server->on_browse_request = [](const Device&, Answer a) { a(true); };
  }
  int start_server() {
    run_on(*loop, server->start_server());
    return server->listening_port();
  }
};

// The server names the features of the client's list it speaks too, in the client's order;
// a greeting without a list, or a server of the base protocol, gets the base answer.
TEST_F(ExtensionsTest, TheAnswerNamesSharedFeaturesInTheClientsOrder) {
  struct Case {
    const char* what;
    std::optional<Json> asked;
    bool server_extensions;
    std::optional<Json> answered;
  };
  const Case cases[] = {
      {"no list", std::nullopt, true, std::nullopt},
      {"mixed list", Json::parse(R"(["late-digest", "zip", "xxh3", "tls", "batch", "batch"])"), true,
       Json::parse(R"(["late-digest", "xxh3", "tls", "batch"])")},
      {"empty list", Json::array(), true, Json::array()},
      {"not a list", Json("batch"), true, Json::array()},
      {"base-protocol server", Json::parse(R"(["batch", "late-digest"])"), false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server = std::make_unique<TransferService>(*server_home->config);
    server->extensions = c.server_extensions;
    const int port = start_server();
    RawClient raw(port);
    raw.send(hello_frame(c.asked));
    AppConfig settings = server_home->config->config();
    Json expected = Json::object();
    expected["device_id"] = settings.device_id;
    expected["device_name"] = settings.device_name;
    if (c.answered) expected["features"] = *c.answered;
    EXPECT_EQ(raw.recv_frame_bytes(), frame(MessageType::HELLO_ACK, expected));
    run_on(*loop, server->stop_server());
  }
  // Our own greeting names what we speak; a base-protocol client names nothing.
  for (bool extensions : {true, false}) {
    client->extensions = extensions;
    std::optional<Message> hello;
    {
      ScriptedServer scripted([&](RawClient& c) { hello = c.recv_message(); });
      EXPECT_FALSE(run_on(*loop, client->ping_device(loopback_device(scripted.port()))));
    }
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->payload.contains("features"), extensions);
    if (extensions) {
      EXPECT_EQ(dump_wire(hello->payload["features"]),
                R"(["tls", "batch", "late-digest", "cancel", "pair", "mtime", "resume", "xxh3"])");
    }
  }
}

// Types 16 and 17 on a connection that did not agree on their feature end it the way any
// unknown type does.
TEST_F(ExtensionsTest, ExtensionTypesAreUnknownWhereNotAgreed) {
  const int port = start_server();
  struct Case {
    std::optional<Json> asked;
    int type;
  };
  const Case cases[] = {{std::nullopt, 16},
                        {std::nullopt, 17},
                        {Json::parse(R"(["batch"])"), 16},
                        {Json::parse(R"(["late-digest"])"), 17},
                        {std::nullopt, 42}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    RawClient raw(port);
    raw.send(hello_frame(c.asked));
    ASSERT_TRUE(raw.recv_message());
    raw.send(
        raw_frame(R"({"version": 1, "type": )" + std::to_string(c.type) + R"(, "payload": {}})"));
    EXPECT_TRUE(raw.closed_by_peer());
    EXPECT_TRUE(capture->wait_line("Error handling client " + raw.label() +
                                   ": Invalid message type: " + std::to_string(c.type)));
  }
}

// XXH3-128 of `data`, 32 lowercase hex.
std::string xxh3_hex(std::string_view data) {
  Digest d(DigestKind::xxh3);
  d.update(data);
  return d.hex_digest();
}

// With late-digest the offer carries no checksum and the digest follows the data: SHA-256,
// or XXH3-128 where the greeting also agreed on xxh3. The receiver compares it and keeps
// nothing that does not match: the digest of the data with one byte changed, or a digest of
// the kind not agreed on.
TEST_F(ExtensionsTest, LateDigestIsCheckedByTheReceiver) {
  const int port = start_server();
  const std::string content = pattern_bytes(3 * CHUNK_SIZE + 17, 5);
  std::string changed = content;
  changed[CHUNK_SIZE + 3] ^= 0x10;
  struct Case {
    const char* what;
    const char* features;
    std::string digest;  // empty: the sender closes instead of sending it
    const char* answer;  // the receiver's reply, or nothing (it closes)
  };
  const Case cases[] = {
      {"right digest", R"(["late-digest"])", sha256_hex(content), "FILE_COMPLETE"},
      {"one byte changed", R"(["late-digest"])", sha256_hex(changed), "Checksum mismatch"},
      {"no digest", R"(["late-digest"])", "", nullptr},
      {"XXH3 where not agreed", R"(["late-digest"])", xxh3_hex(content), nullptr},
      {"right XXH3", R"(["late-digest", "xxh3"])", xxh3_hex(content), "FILE_COMPLETE"},
      {"XXH3, one byte changed", R"(["late-digest", "xxh3"])", xxh3_hex(changed),
       "Checksum mismatch"},
      {"SHA-256 where XXH3 was agreed", R"(["xxh3", "late-digest"])", sha256_hex(content),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient raw(port);
    raw.send(hello_frame(Json::parse(c.features)));
    ASSERT_TRUE(raw.recv_message());
    raw.send(offer("late.bin", content, std::nullopt));
    auto accept = raw.recv_message();
    ASSERT_TRUE(accept && accept->type == MessageType::FILE_ACCEPT);
    raw.send(chunk_stream(content));
    if (c.digest.empty()) {
      raw.shutdown_write();
      EXPECT_TRUE(raw.closed_by_peer());
    } else if (!c.answer) {
      raw.send(frame(MessageType::FILE_DIGEST, one_member("checksum", c.digest)));
      EXPECT_TRUE(raw.closed_by_peer());
    } else {
      raw.send(frame(MessageType::FILE_DIGEST, one_member("checksum", c.digest)));
      auto reply = raw.recv_message();
      ASSERT_TRUE(reply);
      if (std::string(c.answer) == "FILE_COMPLETE") {
        EXPECT_EQ(reply->type, MessageType::FILE_COMPLETE);
      } else {
        EXPECT_EQ(reply->type, MessageType::FILE_ERROR);
        EXPECT_EQ(reply->payload["error"], c.answer);
      }
    }
    const bool kept = c.answer && std::string(c.answer) == "FILE_COMPLETE";
    EXPECT_TRUE(eventually([&] { return server_home->downloaded().size() == (kept ? 1u : 0u); }));
    if (kept) {
      EXPECT_EQ(read_file(server_home->downloads / "late.bin"), content);
    }
    fs::remove_all(server_home->downloads);
  }
}

// The sending side: to a lumvex device the offer has no checksum and FILE_DIGEST follows
// the last block; to a base-protocol device the offer carries the checksum and nothing
// follows the data. The digest is XXH3-128 exactly where xxh3 was agreed. The same holds
// for a served download.
TEST_F(ExtensionsTest, EachPeerGetsTheFormItAgreedTo) {
  const std::string content = pattern_bytes(2 * CHUNK_SIZE + 3, 9);
  const fs::path file = home->dir / "data.bin";
  write_file(file, content);
  struct Case {
    const char* what;
    std::optional<Json> features;  // what the other side agrees to; none: base protocol
    bool late;                     // the digest follows the data instead of the offer
    std::string digest;
  };
  const Case cases[] = {
      {"base protocol", std::nullopt, false, sha256_hex(content)},
      {"late-digest", Json::parse(R"(["late-digest"])"), true, sha256_hex(content)},
      {"late-digest, xxh3", Json::parse(R"(["late-digest", "xxh3"])"), true, xxh3_hex(content)},
      {"xxh3 alone", Json::parse(R"(["xxh3"])"), false, xxh3_hex(content)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Message> offered, after;
    std::string streamed;
    bool silent_after_data = false;
    ScriptedServer scripted([&](RawClient& raw) {
      raw.recv_message();
      raw.send(ack_frame(c.features));
      offered = raw.recv_message();
      raw.send(frame(MessageType::FILE_ACCEPT));
      streamed = raw.recv_chunk_stream(content.size());
      if (c.late) {
        after = raw.recv_message();
      } else {
        silent_after_data = raw.silent_for(300ms);
      }
      raw.send(frame(MessageType::FILE_COMPLETE, one_member("path", "/x")));
    });
    EXPECT_TRUE(run_on(
        *loop, client->send_file_to_device(loopback_device(scripted.port()), file.string())));
    ASSERT_TRUE(offered);
    const Json& checksum = offered->payload["file"]["checksum"];
    EXPECT_EQ(streamed, content);
    if (c.late) {
      EXPECT_TRUE(checksum.is_null());
      ASSERT_TRUE(after);
      EXPECT_EQ(dump_wire(after->payload), R"({"checksum": ")" + c.digest + "\"}");
      EXPECT_EQ(after->type, MessageType::FILE_DIGEST);
    } else {
      EXPECT_EQ(checksum, c.digest);
      EXPECT_TRUE(silent_after_data);
    }
  }

  // A served download, from the server's side of the wire. The file sits in the other
  // device's home, which the server shares here.
  server_home->config->save_sharing({{home->dir.string()}, false});
  const int port = start_server();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("download, ") + c.what);
    RawClient raw(port);
    raw.send(hello_frame(c.features));
    ASSERT_TRUE(raw.recv_message());
    raw.send(frame(MessageType::FILE_DOWNLOAD_REQUEST, one_member("path", file.string())));
    auto start = raw.recv_message();
    ASSERT_TRUE(start && start->type == MessageType::FILE_DOWNLOAD_START);
    EXPECT_EQ(raw.recv_chunk_stream(content.size()), content);
    if (c.late) {
      EXPECT_TRUE(start->payload["file"]["checksum"].is_null());
      auto digest = raw.recv_message();
      ASSERT_TRUE(digest && digest->type == MessageType::FILE_DIGEST);
      EXPECT_EQ(digest->payload["checksum"], c.digest);
    } else {
      EXPECT_EQ(start->payload["file"]["checksum"], c.digest);
      EXPECT_TRUE(raw.silent_for(300ms));
    }
  }
}

// One bit changed on the way, with no encryption to notice it first, is caught by the
// digest, SHA-256 or XXH3 alike: the receiver keeps nothing and the sender hears why. The
// same for a download.
TEST_F(ExtensionsTest, AByteChangedOnTheWayIsCaughtUnderEitherDigest) {
  const std::string content = pattern_bytes(3 * CHUNK_SIZE + 5, 8);
  const fs::path file = home->dir / "flip.bin";
  write_file(file, content);
  const fs::path served = server_home->dir / "served.bin";
  write_file(served, content);
  client->features.tls = false;
  server->features.tls = false;
  const int port = start_server();
  for (bool xxh3 : {false, true}) {
    SCOPED_TRACE(xxh3 ? "xxh3" : "sha256");
    client->features.xxh3 = xxh3;
    {
      auto proxy = CuttingProxy::flipping(port, /*upstream=*/true, 2 * CHUNK_SIZE);
      const Outcome sent =
          run_on(*loop, client->send_file_to_device(loopback_device(proxy->port()), file.string()));
      EXPECT_EQ(sent.reason, Reason::checksum_mismatch) << describe(sent, "Server", "flip.bin", true);
      EXPECT_TRUE(server_home->downloaded().empty());
    }
    {
      auto proxy = CuttingProxy::flipping(port, /*upstream=*/false, 2 * CHUNK_SIZE);
      auto saved = run_on(
          *loop, client->download_from_device(loopback_device(proxy->port()), served.string()));
      EXPECT_EQ(saved.outcome().reason, Reason::checksum_mismatch);
      EXPECT_TRUE(home->downloaded().empty());
    }
  }
}

// A sender that streamed a file before knows its digest without a second pass, but only for
// the very same version: one byte changed behind a restored modification time is hashed anew.
TEST_F(ExtensionsTest, ARememberedLateDigestServesOnlyTheSameFile) {
  std::string content = pattern_bytes(3 * CHUNK_SIZE, 4);
  const fs::path file = home->dir / "again.bin";
  write_file(file, content);
  // As if the file had been written long enough ago for its times to show any change.
  checksum_cache().set_clock([] { return ChecksumCache::system_now_ns() + 3'000'000'000; });
  struct RestoreClock {
    ~RestoreClock() { checksum_cache().set_clock(ChecksumCache::system_now_ns); }
  } restore;
  auto digest_sent = [&] {
    std::string digest;
    ScriptedServer scripted([&](RawClient& c) {
      c.recv_message();
      c.send(ack_frame(Json::parse(R"(["late-digest"])")));
      c.recv_message();
      c.send(frame(MessageType::FILE_ACCEPT));
      c.recv_chunk_stream(content.size());
      if (auto after = c.recv_message()) digest = after->payload.value("checksum", "");
      c.send(frame(MessageType::FILE_COMPLETE, one_member("path", "/x")));
    });
    EXPECT_TRUE(run_on(
        *loop, client->send_file_to_device(loopback_device(scripted.port()), file.string())));
    return digest;
  };
  EXPECT_EQ(digest_sent(), sha256_hex(content));
  const auto identity = identity_of(file);
  ASSERT_TRUE(identity);
  EXPECT_EQ(checksum_cache().find(*identity, DigestKind::sha256), sha256_hex(content));
  // A planted value shows that the next send takes it from memory.
  checksum_cache().remember(*identity, file, DigestKind::sha256, std::string(64, '0'));
  EXPECT_EQ(digest_sent(), std::string(64, '0'));

  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  content.back() ^= 1;
  write_file(file, content);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(digest_sent(), sha256_hex(content));
}

// A downloaded file whose late digest does not match is not kept.
TEST_F(ExtensionsTest, ADownloadWithAWrongLateDigestIsNotKept) {
  const std::string content = pattern_bytes(CHUNK_SIZE + 1, 3);
  ScriptedServer scripted([&](RawClient& c) {
    c.recv_message();
    c.send(ack_frame(Json::parse(R"(["late-digest"])")));
    c.recv_message();
    FileInfo info{"d.bin", static_cast<std::int64_t>(content.size()), "/srv/d.bin", std::nullopt,
                  false};
    c.send(frame(MessageType::FILE_DOWNLOAD_START, one_member("file", to_dict(info))));
    c.send(chunk_stream(content));
    c.send(frame(MessageType::FILE_DIGEST, one_member("checksum", sha256_hex("other"))));
    c.closed_by_peer();
  });
  auto saved =
      run_on(*loop, client->download_from_device(loopback_device(scripted.port()), "/srv/d.bin"));
  EXPECT_FALSE(saved);
  EXPECT_EQ(saved.outcome().reason, Reason::checksum_mismatch);
  EXPECT_TRUE(home->downloaded().empty());
}

// 2001-02-03 04:05:06.123456789 UTC: old, and with every digit of its nanoseconds in use.
constexpr std::int64_t OLD_TIME_NS = 981173106123456789;

// The offer's "file" carries the time only where the greeting agreed on it: to anyone else
// it is byte for byte the base description. A receiver that did not agree refuses a time,
// one that did keeps it on the published file.
TEST_F(ExtensionsTest, AFileTimeTravelsOnlyWhereAgreed) {
  const fs::path file = home->dir / "dated.txt";
  write_file(file, "dated");
  ASSERT_TRUE(set_modification_time_ns(file, OLD_TIME_NS));
  const std::string base_form = R"({"name": "dated.txt", "size": 5, "path": ")" + file.string() +
                                R"(", "checksum": ")" + sha256_hex("dated") +
                                R"(", "is_dir": false)";
  struct Case {
    const char* answered;  // the server's features, or nothing: a base-protocol server
    std::string file;
  };
  const Case cases[] = {
      {nullptr, base_form + "}"},
      {R"(["batch"])", base_form + "}"},
      {R"(["mtime"])", base_form + R"(, "mtime": 981173106123456789})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answered ? c.answered : "base protocol");
    std::optional<Message> offered;
    ScriptedServer scripted([&](RawClient& raw) {
      raw.recv_message();
      raw.send(ack_frame(c.answered ? std::optional<Json>(Json::parse(c.answered)) : std::nullopt));
      offered = raw.recv_message();
      raw.send(frame(MessageType::FILE_REJECT));
    });
    EXPECT_FALSE(run_on(
        *loop, client->send_file_to_device(loopback_device(scripted.port()), file.string())));
    ASSERT_TRUE(offered);
    EXPECT_EQ(dump_wire(offered->payload["file"]), c.file);
  }

  // The receiving side, offered a time with and without having agreed on it.
  const int port = start_server();
  for (bool agreed : {false, true}) {
    SCOPED_TRACE(agreed ? "agreed" : "not agreed");
    RawClient raw(port);
    raw.send(hello_frame(agreed ? std::optional<Json>(Json::parse(R"(["mtime"])")) : std::nullopt));
    ASSERT_TRUE(raw.recv_message());
    FileInfo info{"old.txt", 3, "/elsewhere/old.txt", sha256_hex("old"), false, OLD_TIME_NS};
    raw.send(frame(MessageType::FILE_OFFER, one_member("file", to_dict(info))));
    auto answer = raw.recv_message();
    ASSERT_TRUE(answer);
    if (!agreed) {
      EXPECT_EQ(answer->type, MessageType::FILE_REJECT);
      EXPECT_EQ(answer->payload["reason"], "Invalid file description: unexpected member 'mtime'");
      continue;
    }
    ASSERT_EQ(answer->type, MessageType::FILE_ACCEPT);
    raw.send(chunk_stream("old"));
    auto done = raw.recv_message();
    ASSERT_TRUE(done && done->type == MessageType::FILE_COMPLETE);
    EXPECT_EQ(modification_time_ns(server_home->downloads / "old.txt"), OLD_TIME_NS);
  }
}

// Every pairing of a lumvex device, one that checks with SHA-256 only (no xxh3) and a
// base-protocol device works both ways, for a send and a download.
TEST_F(ExtensionsTest, LumvexAndBaseProtocolDevicesWorkTogetherBothWays) {
  const std::string content = pattern_bytes(5 * CHUNK_SIZE + 11, 4);
  const fs::path file = home->dir / "both.bin";
  write_file(file, content);
  ASSERT_TRUE(set_modification_time_ns(file, OLD_TIME_NS));
  const fs::path served = server_home->dir / "served.bin";
  write_file(served, content);
  const int port = start_server();
  enum Kind { base, sha_only, lumvex };
  const char* names[] = {"base", "lumvex without xxh3", "lumvex"};
  // The encrypted pairings last: a device that once encrypted is refused when it stops.
  for (auto [from, to] : {std::pair{base, base}, std::pair{lumvex, base}, std::pair{base, lumvex},
                          std::pair{sha_only, lumvex}, std::pair{lumvex, sha_only},
                          std::pair{lumvex, lumvex}}) {
    SCOPED_TRACE(std::string(names[from]) + " to " + names[to]);
    client->extensions = from != base;
    client->features.xxh3 = from == lumvex;
    server->extensions = to != base;
    server->features.xxh3 = to == lumvex;
    const bool both = from != base && to != base;
    auto features = run_on(*loop, client->probe_features(loopback_device(port)));
    ASSERT_TRUE(features);
    EXPECT_EQ(features->late_digest, both);
    EXPECT_EQ(features->xxh3, from == lumvex && to == lumvex);
    EXPECT_TRUE(run_on(*loop, client->send_file_to_device(loopback_device(port), file.string())));
    EXPECT_EQ(read_file(server_home->downloads / "both.bin"), content);
    // The time comes along between lumvex devices only; otherwise the file is as new.
    const auto kept = modification_time_ns(server_home->downloads / "both.bin");
    ASSERT_TRUE(kept);
    if (both) {
      EXPECT_EQ(*kept, OLD_TIME_NS);
    } else {
      EXPECT_GE(*kept, *modification_time_ns(served));  // written before the transfer
    }
    auto saved =
        run_on(*loop, client->download_from_device(loopback_device(port), served.string()));
    ASSERT_TRUE(saved) << describe(saved.outcome(), "Box", "served.bin", false);
    EXPECT_EQ(read_file(*saved), content);
    fs::remove_all(server_home->downloads);
    fs::remove_all(home->downloads);
  }
}

}  // namespace
}  // namespace lumvex::test
