// Names from other computers that would show something else than they hold: file names with
// characters that reorder the text are refused, device names show every invisible format
// character written out, wherever they arrive from.
#include <set>
#include <sstream>

#include "core/discovery/advertisement.h"
#include "core/storage/batch_tree.h"
#include "core/support/crypto.h"
#include "core/support/file_names.h"
#include "core/wire/replies.h"
#include "support/test_support.h"

namespace lumvex::test {
namespace {

TEST(NameSafety, ReceivedNamesAreRefusedOrShownEscaped) {
  struct Case {
    std::string name;
    bool file_refused;         // as a file offered alone or in a batch
    std::string device_shown;  // as a device's name, in greetings and advertisements
  };
  const Case cases[] = {
      {"report.pdf", false, "report.pdf"},
      {"Ünïcödé 日本 🎉", false, "Ünïcödé 日本 🎉"},
      {"invoice\u202Efdp.exe", true, "invoice\\u202Efdp.exe"},
      {"a\u202Ab\u202Cc", true, "a\\u202Ab\\u202Cc"},
      {"a\u202Bb", true, "a\\u202Bb"},
      {"a\u202Db", true, "a\\u202Db"},
      {"a\u2066b", true, "a\\u2066b"},
      {"a\u2067b", true, "a\\u2067b"},
      {"a\u2068b", true, "a\\u2068b"},
      {"a\u2069b", true, "a\\u2069b"},
      {"a\u200Eb", true, "a\\u200Eb"},
      {"a\u200Fb", true, "a\\u200Fb"},
      {"a\u061Cb", true, "a\\u061Cb"},
      // Emoji join with U+200D: such file names are common and reorder nothing.
      {"👨\u200D👩\u200D👧.png", false, "👨\\u200D👩\\u200D👧.png"},
      {"Bo\u200Bb", false, "Bo\\u200Bb"},
      {"soft\u00ADhyphen\uFEFF", false, "soft\\u00ADhyphen\\uFEFF"},
      {"flag\U000E0067", false, "flag\\U000E0067"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device_shown);
    // A single offer.
    try {
      EXPECT_EQ(final_component(c.name, NameRules::posix), c.name);
      EXPECT_FALSE(c.file_refused) << "accepted";
    } catch (const ProtocolError& e) {
      EXPECT_TRUE(c.file_refused) << e.what();
      // The reason names the character and shows the name written out, so that it does not
      // turn the reason around in turn.
      EXPECT_EQ(std::string(e.what()),
                "Invalid file name (bidirectional control character): '" + c.device_shown + "'");
    }
    // A batch entry, in a folder.
    FileInfo entry{"Photos/" + c.name, 1, "/elsewhere/x", std::nullopt, false};
    const auto refusal = batch_refusal({entry}, 1, NameRules::posix);
    EXPECT_EQ(refusal.has_value(), c.file_refused) << refusal.value_or("accepted");
    if (refusal) {
      EXPECT_EQ(*refusal,
                "Bidirectional control character in batch path: \"Photos/" + c.device_shown + "\"");
    }

    // A device's name, from its greeting and from its advertisement.
    EXPECT_EQ(greeting_name(one_member("device_name", c.name)), c.device_shown);
    ServiceInfo advertised;
    advertised.addresses = {"192.168.1.5"};
    advertised.port = 52637;
    advertised.properties = {{"device_id", "6f1c2a7e-1b2c-4d5e-8f90-123456789abc"},
                             {"device_name", c.name}};
    auto device = device_from_advertisement(advertised, "own-id");
    ASSERT_TRUE(device);
    EXPECT_EQ(device->name, c.device_shown);
  }
}

TEST(NameSafety, FormatCharactersAreExactlyUnicodesCategoryCf) {
  // Python's table is the independent judge, code point by code point.
  const std::string listed = python(
      "import unicodedata\n"
      "print(' '.join(str(c) for c in range(0x110000) if unicodedata.category(chr(c)) == 'Cf'))\n",
      "");
  std::set<char32_t> expected;
  std::istringstream in(listed);
  for (std::uint32_t c; in >> c;) expected.insert(static_cast<char32_t>(c));
  ASSERT_GT(expected.size(), 100u) << "python3 answered: " << listed;
  std::set<char32_t> ours;
  for (char32_t c = 0; c < 0x110000; ++c)
    if (is_format_character(c)) ours.insert(c);
  EXPECT_EQ(ours, expected);
}

class RefusedOfferTest : public TwoDevicesTest {
 protected:
  RefusedOfferTest() : TwoDevicesTest("Server", "Client") {}
};

TEST_F(RefusedOfferTest, AnOfferWhoseNameReordersItselfIsRefusedAndTheConnectionCloses) {
  server_home->set_auto_accept(true);
  run_on(*loop, server->start_server());
  RawClient peer(server->listening_port());
  peer.send_hello();
  ASSERT_EQ(peer.recv_message()->type, MessageType::HELLO_ACK);
  const std::string content = "MZ not really a PDF";
  FileInfo info{"invoice\u202Efdp.exe", static_cast<std::int64_t>(content.size()), "/elsewhere/x",
                sha256_hex(content), false};
  peer.send(frame(MessageType::FILE_OFFER, one_member("file", to_dict(info))));
  EXPECT_EQ(
      peer.recv_frame_bytes(),
      frame(MessageType::FILE_REJECT,
            one_member("reason",
                "Invalid file name (bidirectional control character): 'invoice\\u202Efdp.exe'")));
  EXPECT_TRUE(peer.closed_by_peer());
  EXPECT_TRUE(!fs::exists(server_home->downloads) || fs::is_empty(server_home->downloads));
}

}  // namespace
}  // namespace lumvex::test
