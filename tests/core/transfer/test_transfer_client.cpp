/*
 * Runs a TransferService client against peers on loopback and checks what each send, download,
 * listing and ping returns, prints and leaves on disk. The peer is either the fixture's real
 * server or a ScriptedServer that plays one fixed exchange: take the greeting, acknowledge it,
 * take the request, then answer or break off at a chosen point. Operations run on the fixture's
 * network loop while the test waits for their result, so whatever hooks and scripts share with the
 * test body has to be atomic, locked or left to one thread. Printed lines gather in one capture
 * per test, which is why checks note the line count first and compare only what came later.
 */
#include <atomic>
#include <functional>
#include <mutex>

#include "core/support/crypto.h"
#include "core/support/file_names.h"
#include "core/transfer/transfer.h"
#include "support/test_support.h"

namespace lumvex::test {
namespace {

// The reply a scripted peer gives to the client's greeting. Without it the client gets no further
// than the greeting, as the "wrong first reply" row shows.
std::string hello_ack() {
  Json p = Json::object();
  p["device_id"] = "srv";
  p["device_name"] = "Scripted";
  return frame(MessageType::HELLO_ACK, p);
}

// Announces a download without sending any data; callers append chunk_stream(content) themselves.
// Name, content and checksum are independent, so a row can announce a hash that does not fit the
// data, or none at all with std::nullopt.
std::string download_start(const std::string& name, const std::string& content,
                           std::optional<std::string> checksum) {
  FileInfo info{name, static_cast<std::int64_t>(content.size()), "/srv/" + name, checksum, false};
  return frame(MessageType::FILE_DOWNLOAD_START, one_member("file", to_dict(info)));
}

// Adds to the two-device fixture a real server that agrees to everything, and ways to read only
// the output a check is about.
class TransferClientTest : public TwoDevicesTest {
 protected:
  TransferClientTest() : TwoDevicesTest("Server", "Client") {}
  void SetUp() override { TwoDevicesTest::SetUp(); }
  // Both permissions are set before the server starts, so no request can arrive while it would
  // still ask: offers are accepted automatically and browsing is answered with yes. Returns the
  // port the server is listening on.
  int start_real_server() {
    server_home->set_auto_accept(true);
    server->on_browse_request = [](const Device&, Answer a) { a(true); };
    run_on(*loop, server->start_server());
    return server->listening_port();
  }
  // Lines printed after `from` lines were already there.
  std::vector<std::string> lines_since(std::size_t from) {
    // The clamp keeps the first iterator from passing the end: with 3 lines captured and `from` at
    // 5 the result is empty.
    auto all = capture->lines();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
  // Lines that are not the real server's own.
  std::vector<std::string> client_lines_since(std::size_t from) {
    // Client and real server print into the same capture, so the server's lines are recognised by
    // how they begin and dropped. A new kind of server line would have to be added here, or it
    // would count as the client's.
    std::vector<std::string> out;
    for (auto& l : lines_since(from))
      if (l.rfind("Connection from", 0) != 0 && l.rfind("Error handling client", 0) != 0 &&
          l.rfind("Transfer server", 0) != 0)
        out.push_back(l);
    return out;
  }
};

// The operations run in one sequence on purpose: the files sent first are what the later listing
// and downloads find in the server's downloads folder.
TEST_F(TransferClientTest, OperationsAgainstTheRealServer) {
  int port = start_real_server();
  std::string content = pattern_bytes(200000);
  fs::path local = home->dir / "out" / "payload.bin";
  write_file(local, content);
  write_file(home->dir / "out" / "zero", "");

  std::vector<TransferProgress> progress;
  auto record = [&](const TransferProgress& p) { progress.push_back(p); };
  EXPECT_TRUE(run_on(*loop, client->send_file_to_device(loopback_device(port), local.string(), record)));
  EXPECT_EQ(read_file(server_home->downloads / "payload.bin"), content);
  // The 200000 bytes are reported in four steps, and the last of them, at index 3, must show the
  // full size.
  ASSERT_EQ(progress.size(), 4u);
  EXPECT_EQ(progress[3].bytes_transferred, 200000);
  EXPECT_EQ(progress[3].total_bytes, 200000);
  EXPECT_EQ(progress[3].file_name, "payload.bin");
  EXPECT_EQ(progress[3].device_name, "Box");
  EXPECT_TRUE(progress[3].is_upload);

  progress.clear();
  // An empty file has no blocks to report, so the progress hook stays quiet, yet the send succeeds
  // and the file is created on the other side.
  EXPECT_TRUE(run_on(*loop, client->send_file_to_device(
                                loopback_device(port), (home->dir / "out" / "zero").string(), record)));
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(read_file(server_home->downloads / "zero"), "");

  auto listing =
      run_on(*loop, client->list_remote_dir(loopback_device(port), server_home->downloads.string()));
  ASSERT_TRUE(listing);
  EXPECT_EQ((*listing)["path"], server_home->downloads.string());
  ASSERT_EQ((*listing)["entries"].size(), 2u);
  EXPECT_EQ((*listing)["entries"][0]["name"], "payload.bin");
  auto home_listing = run_on(*loop, client->list_remote_dir(loopback_device(port)));
  ASSERT_TRUE(home_listing);
  // The server shares its own home; HOME now names the client's, which it does not share.
  EXPECT_EQ((*home_listing)["path"], server_home->dir.string());

  std::string remote = (server_home->downloads / "payload.bin").string();
  // The first copy stays in the downloads folder, so fetching the same file again must take the
  // free name payload_1.bin and not overwrite it.
  for (const char* expected : {"payload.bin", "payload_1.bin"}) {
    progress.clear();
    auto saved = run_on(*loop, client->download_from_device(loopback_device(port), remote, record));
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, (home->downloads / expected).string());
    EXPECT_EQ(read_file(*saved), content);
    ASSERT_EQ(progress.size(), 4u);
    EXPECT_FALSE(progress[3].is_upload);
    EXPECT_EQ(progress[3].total_bytes, 200000);
  }
  progress.clear();
  auto empty = run_on(*loop, client->download_from_device(
                                 loopback_device(port), (server_home->downloads / "zero").string(), record));
  ASSERT_TRUE(empty);
  EXPECT_EQ(read_file(*empty), "");
  EXPECT_TRUE(progress.empty());

  EXPECT_FALSE(run_on(*loop, client->list_remote_dir(loopback_device(port), "/no/such/folder")));
  EXPECT_FALSE(run_on(*loop, client->download_from_device(loopback_device(port), "/no/such/file")));
  EXPECT_TRUE(run_on(*loop, client->ping_device(loopback_device(port))));
  // Counting from 0 covers the whole test: neither the successful operations nor the two refused
  // ones just above may print anything on the client's side.
  EXPECT_TRUE(client_lines_since(0).empty());
}

// Each row scripts a receiver and states the exact reason, detail and printed lines the sender
// must end with.
TEST_F(TransferClientTest, SendOutcomes) {
  // Only the row that never answers runs into this limit; its detail repeats it as "300 ms".
  client->limits.offer_reply = 300ms;
  std::string content = pattern_bytes(100000);
  fs::path local = home->dir / "doc.txt";
  write_file(local, content);
  // The length of the data as it travels, not of the file. Scripts read exactly this much when
  // their reply must come after the last byte of the stream.
  const std::size_t stream_size = chunk_stream(content).size();
  struct Case {
    const char* what;
    std::function<void(RawClient&)> script;
    Outcome outcome;
    std::vector<std::string> lines;
  } cases[] = {
      {"complete",
       [&](RawClient& c) {
         // In these scripts the first frame read is the greeting and the next one is the offer.
         c.recv_frame_bytes();
         c.send(hello_ack());
         auto offer = c.recv_message();
         // The offer already carries the hash of the whole content and the full local path, before
         // any data has been sent.
         EXPECT_EQ(offer->payload["file"]["checksum"], sha256_hex(content));
         EXPECT_EQ(offer->payload["file"]["path"], local.string());
         c.send(frame(MessageType::FILE_ACCEPT));
         EXPECT_EQ(c.recv_exact(stream_size), chunk_stream(content));
         c.send(frame(MessageType::FILE_COMPLETE, one_member("path", "/x")));
       },
       {},
       {}},
      {"declined",
       [](RawClient& c) {
         c.recv_frame_bytes();
         c.send(hello_ack());
         c.recv_frame_bytes();
         // "User declined" is the plain refusal, so the outcome carries no detail; any other text,
         // as in the next row, is kept as the detail. The printed line shows the text in both
         // cases.
         c.send(frame(MessageType::FILE_REJECT, one_member("reason", "User declined")));
       },
       Outcome::because(Reason::declined),
       {"File rejected: User declined"}},
      {"declined with the receiver's reason",
       [](RawClient& c) {
         c.recv_frame_bytes();
         c.send(hello_ack());
         c.recv_frame_bytes();
         c.send(frame(MessageType::FILE_REJECT, one_member("reason", "File name too long")));
       },
       Outcome::because(Reason::declined, "File name too long"),
       {"File rejected: File name too long"}},
      {"declined without reason",
       [](RawClient& c) {
         c.recv_frame_bytes();
         c.send(hello_ack());
         c.recv_frame_bytes();
         // With no reason in the message the detail stays empty, and only the printed line fills
         // the gap with "Unknown".
         c.send(frame(MessageType::FILE_REJECT));
       },
       Outcome::because(Reason::declined),
       {"File rejected: Unknown"}},
      {"closed instead of answering",
       [](RawClient& c) {
         c.recv_frame_bytes();
         c.send(hello_ack());
         // The script returns once it has read the offer, which ends the connection with no answer
         // given.
         c.recv_frame_bytes();
       },
       Outcome::because(Reason::connection_lost, "closed without answering"),
       {"No response"}},
      {"another type instead of an answer",
       [](RawClient& c) {
         c.recv_frame_bytes();
         c.send(hello_ack());
         c.recv_frame_bytes();
         c.send(frame(MessageType::PONG));
       },
       Outcome::because(Reason::unexpected_reply, "unexpected answer to the offer"),
       {}},
      {"FILE_ERROR after the stream",
       [&](RawClient& c) {
         c.recv_frame_bytes();
         c.send(hello_ack());
         c.recv_frame_bytes();
         c.send(frame(MessageType::FILE_ACCEPT));
         c.recv_exact(stream_size);
         // This error text is turned into a reason of its own, without detail. Other texts, like
         // the one in the next row, end as peer_failed with the text kept.
         c.send(frame(MessageType::FILE_ERROR, one_member("error", "Checksum mismatch")));
       },
       Outcome::because(Reason::checksum_mismatch),
       {}},
      {"receiver fails on its side mid-stream and says why",
       [&](RawClient& c) {
         c.recv_frame_bytes();
         c.send(hello_ack());
         c.recv_frame_bytes();
         c.send(frame(MessageType::FILE_ACCEPT));
         // Takes only 1000 bytes of the stream, so the error is sent while most of it is still
         // unread.
         c.recv_exact(1000);
         c.send(frame(MessageType::FILE_ERROR,
                      one_member("error", "Cannot save doc.txt: No space left on device")));
       },
       Outcome::because(Reason::peer_failed, "Cannot save doc.txt: No space left on device"),
       {}},
      {"receiver stops mid-stream: its user cancelled",
       [&](RawClient& c) {
         c.recv_frame_bytes();
         c.send(hello_ack());
         c.recv_frame_bytes();
         c.send(frame(MessageType::FILE_ACCEPT));
         c.recv_exact(1000);
         // Ends only the direction towards the sender and goes on reading. The sender thus sees an
         // orderly end and not a reset, which is what tells a cancel from a lost connection.
         c.shutdown_write();
         c.recv_exact(stream_size, 2000ms);  // until the sender stops
       },
       Outcome::because(Reason::cancelled_by_peer),
       {}},
      {"receiver closes after the data without a word",
       [&](RawClient& c) {
         c.recv_frame_bytes();
         c.send(hello_ack());
         c.recv_frame_bytes();
         c.send(frame(MessageType::FILE_ACCEPT));
         // Everything has been read when the connection closes, so there is no reset: an end
         // without a final message counts as the receiver having cancelled.
         c.recv_exact(stream_size);
       },
       Outcome::because(Reason::cancelled_by_peer),
       {}},
      {"receiver vanishes mid-stream",
       [&](RawClient& c) {
         c.recv_frame_bytes();
         c.send(hello_ack());
         c.recv_frame_bytes();
         c.send(frame(MessageType::FILE_ACCEPT));
         c.recv_exact(1000);
         c.close_now();  // unread data: the connection is reset
       },
       Outcome::because(Reason::connection_lost, "connection reset"),
       {"Error sending file to Box: Connection reset by peer"}},
      {"wrong first reply",
       [](RawClient& c) {
         c.recv_frame_bytes();
         // A greeting answered with the wrong type is treated like no answer at all: the reason is
         // unreachable and nothing is printed.
         c.send(frame(MessageType::PONG));
       },
       Outcome::because(Reason::unreachable, "no answer to the greeting"),
       {}},
      {"closed at once",
       [](RawClient&) {},
       Outcome::because(Reason::unreachable, "no answer to the greeting"),
       {}},
      {"no answer in time",
       [](RawClient& c) {
         c.recv_frame_bytes();
         c.send(hello_ack());
         c.recv_frame_bytes();
         // The 2000 ms outlast the client's 300 ms limit. If the script returned earlier, the
         // client would see a closed connection and not a timeout.
         c.recv_exact(1, 2000ms);  // until the client gives up
       },
       Outcome::because(Reason::no_answer, "300 ms"),
       {"Error sending file to Box: timed out"}},
      {"header too large",
       [](RawClient& c) {
         c.recv_frame_bytes();
         c.send(hello_ack());
         c.recv_frame_bytes();
         // One above the limit, and no header follows: the length alone must be enough for the
         // client to refuse, without waiting for the bytes it announces.
         c.send(length_prefix(MAX_HEADER_SIZE + 1));
       },
       Outcome::because(Reason::unexpected_reply, "Header too large"),
       {"Error sending file to Box: Header too large"}},
  };
  for (auto& c : cases) {
    std::size_t before = capture->lines().size();
    Outcome outcome;
    {
      // Each row gets a server of its own, gone again before the results are compared.
      ScriptedServer scripted(c.script);
      outcome = run_on(*loop, client->send_file_to_device(loopback_device(scripted.port()), local.string()));
    }
    EXPECT_EQ(outcome.reason, c.outcome.reason) << c.what;
    EXPECT_EQ(outcome.detail, c.outcome.detail) << c.what;
    // The whole list is compared, so an additional line fails the row just as a missing one does.
    EXPECT_EQ(lines_since(before), c.lines) << c.what;
  }
}

TEST_F(TransferClientTest, SendOfAMissingFileFailsAfterTheGreeting) {
  int port = start_real_server();
  std::size_t before = capture->lines().size();
  // The server is up and would accept, so the failure can only come from the client's own file;
  // the outcome must say so and not blame the connection.
  const Outcome outcome =
      run_on(*loop, client->send_file_to_device(loopback_device(port), (home->dir / "gone").string()));
  EXPECT_EQ(outcome.reason, Reason::cannot_read);
  EXPECT_EQ(outcome.detail, "no such file or directory");
  auto lines = client_lines_since(before);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Error sending file to Box: ", 0), 0u) << lines[0];
}

// The scripted server sends one prepared reply per row. The name it announces is not taken as a
// path: "a/b/c.txt" is saved as "c.txt" and "../n.txt" as "n.txt", while ".." leaves no usable
// name and fails.
TEST_F(TransferClientTest, DownloadOutcomes) {
  std::string content = pattern_bytes(100000);
  auto serve = [](std::string reply) {
    // The reply is captured by value because the script runs after serve has returned and its
    // parameter is gone.
    return [reply](RawClient& c) {
      c.recv_frame_bytes();
      c.send(hello_ack());
      auto request = c.recv_message();
      EXPECT_EQ(request->type, MessageType::FILE_DOWNLOAD_REQUEST);
      EXPECT_EQ(request->payload, one_member("path", "/srv/wanted"));
      c.send(reply);
      // Staying connected keeps an early close from being mistaken for the outcome under test. In
      // the row whose stream is cut at 70000 bytes the client waits as well, and the connection
      // ends when this wait runs out.
      c.recv_exact(1, 2000ms);  // until the client closes
    };
  };
  const std::string error_prefix = "Error downloading from Box: ";
  struct Case {
    const char* what;
    std::string reply;
    std::optional<std::string> saved;  // file name in the downloads folder
    std::string line_prefix;           // empty: no line
    Outcome outcome = {};              // its detail: the start of it
  } cases[] = {
      {"folders dropped from the name",
       download_start("a/b/c.txt", content, sha256_hex(content)) + chunk_stream(content), "c.txt",
       ""},
      {"no checksum", download_start("../n.txt", content, std::nullopt) + chunk_stream(content),
       "n.txt", ""},
      {"ERROR", frame(MessageType::ERROR, one_member("error", "File not found")), std::nullopt, "",
       Outcome::because(Reason::not_found, "File not found")},
      {"refused", frame(MessageType::ERROR, one_member("error", "Access denied")), std::nullopt, "",
       Outcome::because(Reason::access_denied)},
      {"ERROR with the reason",
       frame(MessageType::ERROR, one_member("error", "Cannot read x.txt: Permission denied")),
       std::nullopt, "",
       Outcome::because(Reason::peer_failed, "Cannot read x.txt: Permission denied")},
      {"another type", frame(MessageType::PONG), std::nullopt, "",
       Outcome::because(Reason::unexpected_reply, "unexpected answer")},
      {"checksum mismatch",
       download_start("bad.txt", content, sha256_hex("other")) + chunk_stream(content),
       std::nullopt, "", Outcome::because(Reason::checksum_mismatch)},
      {"name ..", download_start("..", content, std::nullopt) + chunk_stream(content), std::nullopt,
       error_prefix, Outcome::because(Reason::unexpected_reply, "Invalid file name")},
      {"no file member", frame(MessageType::FILE_DOWNLOAD_START), std::nullopt, error_prefix,
       Outcome::because(Reason::unexpected_reply, "FILE_DOWNLOAD_START without 'file'")},
      {"stream ended mid-file: the other side stopped it",
       download_start("cut.txt", content, sha256_hex(content)) +
           chunk_stream(content).substr(0, 70000),
       std::nullopt, error_prefix, Outcome::because(Reason::cancelled_by_peer)},
  };
  for (auto& c : cases) {
    std::size_t before = capture->lines().size();
    Result<std::string> saved;
    {
      ScriptedServer scripted(serve(c.reply));
      saved = run_on(*loop, client->download_from_device(loopback_device(scripted.port()), "/srv/wanted"));
    }
    EXPECT_EQ(saved.outcome().reason, c.outcome.reason) << c.what;
    // Compares only the start of the detail, so a row with an empty detail matches whatever text
    // there is and checks the reason alone.
    EXPECT_EQ(saved.outcome().detail.rfind(c.outcome.detail, 0), 0u)
        << c.what << ": " << saved.outcome().detail;
    auto lines = lines_since(before);
    if (c.saved) {
      ASSERT_TRUE(saved) << c.what;
      EXPECT_EQ(*saved, (home->downloads / *c.saved).string()) << c.what;
      EXPECT_EQ(read_file(*saved), content) << c.what;
      // Removing the saved file lets the check below serve every row: after a success nothing else
      // may remain in the folder, and after a failure nothing at all, partial data included.
      fs::remove(*saved);
    } else {
      EXPECT_FALSE(saved) << c.what;
    }
    EXPECT_TRUE(home->downloaded().empty()) << c.what;
    if (c.line_prefix.empty()) {
      EXPECT_TRUE(lines.empty()) << c.what;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.what;
      EXPECT_EQ(lines[0].rfind(c.line_prefix, 0), 0u) << lines[0];
    }
  }
}

TEST_F(TransferClientTest, ListAndPingFailures) {
  // Much shorter than the 2000 ms for which the silent server below holds its connection, so the
  // ping ends on its own limit.
  client->limits.ping_reply = 200ms;
  {
    ScriptedServer scripted([](RawClient& c) {
      c.recv_frame_bytes();
      c.send(hello_ack());
      // Asking without a path sends an empty string in "path"; the member is not left out.
      EXPECT_EQ(c.recv_frame_bytes(), frame(MessageType::LIST_DIR_REQUEST, one_member("path", "")));
      c.send(frame(MessageType::ERROR, one_member("error", "Directory not found")));
    });
    EXPECT_FALSE(run_on(*loop, client->list_remote_dir(loopback_device(scripted.port()))));
  }
  {
    ScriptedServer scripted([](RawClient& c) {
      c.recv_frame_bytes();
      c.send(hello_ack());
      c.recv_frame_bytes();
      c.send(frame(MessageType::LIST_DIR_RESPONSE, one_member("anything", 1)));
    });
    const Result<Json> listed =
        run_on(*loop, client->list_remote_dir(loopback_device(scripted.port()), "/x"));
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, one_member("anything", 1));  // passed on unchanged
  }
  {
    ScriptedServer silent([](RawClient& c) { c.recv_exact(1000, 2000ms); });
    EXPECT_FALSE(run_on(*loop, client->ping_device(loopback_device(silent.port()))));
  }
  {
    ScriptedServer acking([](RawClient& c) {
      c.recv_frame_bytes();
      // The acknowledged greeting is all a ping needs: the script sends nothing else and the ping
      // still succeeds.
      c.send(hello_ack());
    });
    EXPECT_TRUE(run_on(*loop, client->ping_device(loopback_device(acking.port()))));
  }
  int closed_port;
  {
    // A listener that is opened and dropped at once yields a port number on which nobody is
    // listening any more.
    RawListener gone;
    closed_port = gone.port();
  }
  EXPECT_FALSE(run_on(*loop, client->ping_device(loopback_device(closed_port))));
  // Failed pings are silent, and so is a listing the server answered with ERROR. Only the listing
  // below, which cannot connect, prints a line.
  EXPECT_TRUE(capture->lines().empty());
  const Result<Json> refused = run_on(*loop, client->list_remote_dir(loopback_device(closed_port)));
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.outcome().reason, Reason::unreachable);
  // The detail is in lower case while the printed line keeps the system's capital letter.
  EXPECT_EQ(refused.outcome().detail, "connection refused");
  EXPECT_EQ(capture->lines(),
            std::vector<std::string>{"Error listing remote dir: Connection refused"});
}


// Waits up to 200 times 10 ms, about two seconds, because the server clears its folder in its own
// time after the client's operation has returned. The last look decides the result.
bool eventually_empty(const ConfiguredHome& h) {
  for (int i = 0; i < 200 && !h.downloaded().empty(); ++i) std::this_thread::sleep_for(10ms);
  return h.downloaded().empty();
}

// Nothing under a final name; hidden partial data may stay for a resume.
bool nothing_visible(const ConfiguredHome& h) {
  for (const auto& name : h.downloaded())
    if (!is_partial_name(name)) return false;
  return true;
}

TEST_F(TransferClientTest, BrokenConnectionsEndCleanlyAtEveryPoint) {
  int port = start_real_server();
  std::string content = pattern_bytes(70000);
  fs::path local = home->dir / "in.bin";
  write_file(local, content);
  write_file(server_home->dir / "share" / "srv.bin", content);
  const std::string remote = (server_home->dir / "share" / "srv.bin").string();

  // Every byte of the greeting and the offer, then strides through the data.
  std::vector<std::size_t> cuts;
  for (std::size_t n = 0; n < 400; ++n) cuts.push_back(n);
  // Strides of 997 from 400 on give 73 more cuts, the last at 72184. That is beyond the 70000
  // bytes of content, leaving room for the greeting and framing so that a late cut can let a whole
  // transfer through.
  for (std::size_t n = 400; n < 73000; n += 997) cuts.push_back(n);

  // Shows that the loop ended with a complete transfer and did not merely run out of cuts.
  bool sent = false;
  for (std::size_t n : cuts) {
    bool ok;
    {
      // The file travels towards the server here, so that direction is the one cut after n bytes;
      // the download loop below cuts the other one.
      CuttingProxy proxy(port, /*cut_upstream=*/true, n);
      ok = run_on(*loop, client->send_file_to_device(loopback_device(proxy.port()), local.string())).ok();
    }
    if (ok) {
      // Each attempt went on from where the one before was cut: the file is whole and
      // right, and nothing partial is left.
      EXPECT_EQ(read_file(server_home->downloads / "in.bin"), content) << n;
      EXPECT_EQ(server_home->downloaded(), std::vector<std::string>{"in.bin"});
      fs::remove(server_home->downloads / "in.bin");
      sent = true;
      break;
    }
    // Partial data is allowed to stay here, since the next attempt resumes from it; only a file
    // under its final name would be wrong.
    EXPECT_TRUE(nothing_visible(*server_home)) << "send cut at " << n;
  }
  EXPECT_TRUE(sent);

  bool downloaded = false;
  for (std::size_t n : cuts) {
    Result<std::string> saved;
    {
      CuttingProxy proxy(port, /*cut_upstream=*/false, n);
      saved = run_on(*loop, client->download_from_device(loopback_device(proxy.port()), remote));
    }
    if (saved) {
      EXPECT_EQ(read_file(*saved), content) << n;
      downloaded = true;
      break;
    }
    // Stricter than for sends: a broken download leaves not even partial data, and it is already
    // gone when the operation returns, so there is no waiting.
    EXPECT_TRUE(home->downloaded().empty()) << "download cut at " << n;
  }
  EXPECT_TRUE(downloaded);

  // The server came through all of it.
  EXPECT_TRUE(run_on(*loop, client->ping_device(loopback_device(port))));
}

// The offer hook is told once the offer is out, while the receiver still decides; a send
// that never got as far as offering never tells it.
TEST_F(TransferClientTest, OfferSentIsToldBeforeTheAnswer) {
  fs::path local = home->dir / "doc.txt";
  write_file(local, "offered");
  // Atomic because the script polls it while the client's side is counting it up.
  std::atomic<int> told{0};
  OfferSentCallback offer_sent = [&] { ++told; };
  {
    ScriptedServer scripted([&](RawClient& c) {
      c.recv_frame_bytes();
      c.send(hello_ack());
      EXPECT_EQ(c.recv_message()->type, MessageType::FILE_OFFER);
      // Holds the answer back for up to five seconds until the hook has been heard. A client that
      // told it only after the answer would leave the count at 0 and fail the next check.
      for (int i = 0; i < 500 && told == 0; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(told, 1);
      c.send(frame(MessageType::FILE_REJECT, one_member("reason", "User declined")));
    });
    EXPECT_FALSE(run_on(*loop, client->send_file_to_device(loopback_device(scripted.port()), local.string(),
                                                           {}, 0, offer_sent)));
  }
  EXPECT_EQ(told, 1);
  {
    ScriptedServer scripted([](RawClient& c) {
      c.recv_frame_bytes();
      // The wrong reply to the greeting stops the client before it offers, so the count must still
      // be 1 afterwards.
      c.send(frame(MessageType::PONG));
    });
    EXPECT_FALSE(run_on(*loop, client->send_file_to_device(loopback_device(scripted.port()), local.string(),
                                                           {}, 0, offer_sent)));
  }
  EXPECT_EQ(told, 1);
}

}  // namespace
}  // namespace lumvex::test

namespace lumvex::test {
namespace {

// Cancel from either side at each step. The side that cancelled reads "cancelled", the other
// reads that its peer stopped (or, while the receiver still asked, that the sender stopped
// waiting), and neither downloads folder keeps a byte: no partial file, no final name.
TEST_F(TransferClientTest, CancelFromEitherSideAtEachStep) {
  int port = start_real_server();
  // 8 MiB, large enough that the stream is still running when a cancel sent at its first progress
  // report takes effect.
  const std::string content = pattern_bytes(8 << 20);
  const fs::path local = home->dir / "big.bin";
  write_file(local, content);
  const fs::path shared = server_home->dir / "share" / "big.bin";
  write_file(shared, content);

  enum Side { client_side, server_side };
  struct Case {
    const char* what;
    bool download;
    bool ask;               // the receiving server asks its user first
    Side watched;           // whose record triggers the cancel
    TransferState when;     // ... on reaching this state (with data moved, when transferring)
    Side cancels;           // who cancels
    Reason client_outcome;  // the client operation's
    Reason server_outcome;  // the server's record's
  } cases[] = {
      {"sender, while the receiver asks", false, true, server_side, TransferState::asking,
       client_side, Reason::cancelled_by_you, Reason::stopped_waiting},
      {"receiver, while it asks", false, true, server_side, TransferState::asking, server_side,
       Reason::declined, Reason::declined},
      {"sender, mid-stream", false, false, client_side, TransferState::transferring, client_side,
       Reason::cancelled_by_you, Reason::cancelled_by_peer},
      {"receiver, mid-stream", false, false, server_side, TransferState::transferring, server_side,
       Reason::cancelled_by_peer, Reason::cancelled_by_you},
      {"receiver, while verifying", false, false, server_side, TransferState::verifying,
       server_side, Reason::cancelled_by_peer, Reason::cancelled_by_you},
      {"downloader, mid-stream", true, false, client_side, TransferState::transferring, client_side,
       Reason::cancelled_by_you, Reason::cancelled_by_peer},
      {"uploader, mid-stream", true, false, server_side, TransferState::transferring, server_side,
       Reason::cancelled_by_peer, Reason::cancelled_by_you},
  };
  for (const auto& c : cases) {
    // Rows that ask turn automatic acceptance off, which brings the request hook below into play;
    // the others start receiving at once.
    server_home->set_auto_accept(!c.ask);
    std::vector<Answer> held;  // the questions, unanswered; the loop's thread only
    server->on_transfer_request = [&](const Device&, const FileInfo&, Answer a) {
      // Keeping the answer without using it is what holds the server in the asking state until
      // someone cancels.
      held.push_back(std::move(a));
    };
    // Chosen before the operation starts, so the client can cancel it from inside a hook. The
    // server's id is not known in advance and is picked up from its records.
    const TransferId client_id = TransferService::new_transfer_id();
    // Guards server_id and server_final, as the loop's thread writes the final record while the
    // test body polls for it.
    std::mutex m;
    std::optional<TransferRecord> server_final;
    TransferId server_id = 0;
    bool cancelled = false;
    auto cancel = [&] {
      // Set before the call, so that updates caused by the cancel itself do not trigger a second
      // one.
      cancelled = true;
      if (c.cancels == client_side)
        client->cancel(client_id);
      else
        server->cancel(server_id);
    };
    // Records report data a few times a second, too seldom for a fast loopback: data moving
    // is seen through the progress hooks, which hear every block.
    auto moved = [&](Side side) {
      if (!cancelled && side == c.watched && c.when == TransferState::transferring) cancel();
    };
    auto watch = [&](Side side, const TransferRecord& r) {
      if (side == server_side) {
        // The lock ends with this block, before cancel can run. The mutex is not recursive, so an
        // update reported from within cancel would otherwise wait for itself.
        std::lock_guard lock(m);
        server_id = r.id;
        if (r.finished()) server_final = r;
      }
      // Records of other client operations are ignored; only the one under the chosen id may
      // trigger the cancel.
      if (side == client_side && r.id != client_id) return;
      if (!cancelled && side == c.watched && r.state == c.when &&
          c.when != TransferState::transferring)
        cancel();
    };
    client->on_transfer_update = [&](const TransferRecord& r) { watch(client_side, r); };
    server->on_transfer_update = [&](const TransferRecord& r) { watch(server_side, r); };
    server->on_transfer_progress = [&](const TransferProgress&) { moved(server_side); };
    ProgressCallback client_moved = [&](const TransferProgress&) { moved(client_side); };

    Outcome outcome;
    if (c.download) {
      outcome = run_on(*loop, client->download_from_device(loopback_device(port), shared.string(),
                                                           client_moved, client_id))
                    .outcome();
    } else {
      outcome = run_on(*loop, client->send_file_to_device(loopback_device(port), local.string(),
                                                          client_moved, client_id));
    }
    EXPECT_TRUE(cancelled) << c.what;
    EXPECT_EQ(outcome.reason, c.client_outcome) << c.what << ": " << outcome.detail;
    // The client's result can arrive before the server has closed its own record, so this waits up
    // to five seconds for it. If none comes, the assertion below fails and the test does not hang.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(m);
        if (server_final) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    {
      std::lock_guard lock(m);
      ASSERT_TRUE(server_final) << c.what;
      EXPECT_EQ(server_final->outcome.reason, c.server_outcome) << c.what;
    }
    EXPECT_TRUE(eventually_empty(*server_home)) << c.what;
    EXPECT_TRUE(home->downloaded().empty()) << c.what;
    // Runs on the loop's thread, which owns the held questions. The hooks refer to locals of this
    // row, so they must be cleared before the next row starts and those locals are gone.
    on_loop(*loop, [&] {
      // A question whose asker left is withdrawn: the desktop closes it.
      if (c.server_outcome == Reason::stopped_waiting) {
        EXPECT_EQ(held.size(), 1u) << c.what;
        EXPECT_TRUE(!held.empty() && held[0].withdrawn()) << c.what;
      }
      held.clear();
      client->on_transfer_update = nullptr;
      server->on_transfer_update = nullptr;
      server->on_transfer_progress = nullptr;
    });
  }
}

}  // namespace
}  // namespace lumvex::test

namespace lumvex::test {
namespace {

// An operation's result is its value or why it has none: a failure given later replaces a
// value, and a success without a value is no value either.
TEST(ResultTest, HoldsAValueOrAFailureNeverBoth) {
  Result<int> value = 7;
  EXPECT_TRUE(value && *value == 7 && value.outcome().ok());
  // Assigning a failure drops the 7 that was held, so the old value cannot be read next to the new
  // reason.
  value = Outcome::because(Reason::unreachable, "timed out");
  EXPECT_FALSE(value);
  EXPECT_EQ(value.outcome().detail, "timed out");
  // An empty result and a bare success both read as failures, and outcome() must agree: a caller
  // checking either one never goes on without a value.
  for (const Result<int>& none : {Result<int>(), Result<int>(Outcome::success())}) {
    EXPECT_FALSE(none);
    EXPECT_FALSE(none.outcome().ok());
  }
}

}  // namespace
}  // namespace lumvex::test
