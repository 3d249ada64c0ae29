/*
 * Pins down the text form of pairing links: what make_pairing_link writes, what parse_pairing_link
 * accepts, and the exact message for each kind of refusal. One sample link serves as the
 * reference: it is written out, read back from altered spellings, and broken one part at a time.
 * The tests share only constants and small helpers, so they can run in any order. The last two
 * cover the quick check of whether a text is meant as a link and the grouping of a fingerprint for
 * display.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/api/names.h"
#include "core/api/pairing_link.h"

namespace lumvex {
namespace {

// Both are written in lower case; other tests change their case, shorten them or lengthen them to
// reach the limits of what is accepted.
const std::string ID = "0f1e2d3c-4b5a-4697-8877-665544332211";
const std::string FP = "3f2a9c01b7e4d5f6a8c9b0e1d2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d9e0f1";

PairingLink bob() {
  return {"192.168.1.20", 52637, ID, FP, "Bob Laptop"};
}

// Returns the refusal's message, or a marker that equals no expected message, so a link accepted
// by mistake fails the comparison. Exceptions of other types pass through and fail the test.
std::string error_of(const std::string& text) {
  try {
    parse_pairing_link(text);
  } catch (const PairingLinkError& error) {
    return error.what();
  }
  return "<accepted>";
}

// The order of the parts is fixed when writing, though not when reading, and a space is written as
// %20, not as a plus sign.
TEST(PairingLink, ItsForm) {
  EXPECT_EQ(make_pairing_link(bob()), "lumvex://pair?host=192.168.1.20&port=52637&id=" + ID +
                                          "&fp=" + FP + "&name=Bob%20Laptop");
}

// Whatever a name or address holds comes back unchanged, the characters that separate the
// link's parts included.
TEST(PairingLink, RoundTrip) {
  // Covers both ends of the port range, an IPv6 address and a host name, a name full of
  // separators, and one with multi-byte characters whose two trailing spaces must survive. The
  // upper-case id has to come back equal too.
  const PairingLink links[] = {
      bob(),
      {"fe80::1c2b:3dff:fe4a:5e6f", 1, ID, FP, "a&b=c%d+e#f?g/h"},
      {"studio-laptop.local", 65535, ID, FP, "Bj\xC3\xB6rn's \xF0\x9F\x92\xBB  "},
      {"10.0.0.1", 4000, "0F1E2D3C-4B5A-4697-8877-665544332211", FP, "x"},
  };
  for (const PairingLink& link : links) {
    const std::string text = make_pairing_link(link);
    EXPECT_EQ(text.find_first_of(" #"), std::string::npos) << text;  // one word, no fragment
    EXPECT_EQ(parse_pairing_link(text), link) << text;
  }
}

// What a person pasting or typing a link may bring along is still read as the same link.
TEST(PairingLink, ToleratedVariations) {
  const std::string upper_fp = "3F2A9C01B7E4D5F6A8C9B0E1D2F3A4B5C6D7E8F9A0B1C2D3E4F5A6B7C8D9E0F1";
  // In order: blanks and a line end around the link; scheme and "pair" in capitals; a slash before
  // the question mark with the parts reversed; an upper-case fingerprint, an empty part and an
  // unknown key; and a letter escaped without need, where %70 is "p".
  const std::string variations[] = {
      "  " + make_pairing_link(bob()) + "\r\n",
      "LUMVEX://PAIR?host=192.168.1.20&port=52637&id=" + ID + "&fp=" + FP + "&name=Bob%20Laptop",
      "lumvex://pair/?name=Bob%20Laptop&fp=" + FP + "&id=" + ID + "&port=52637&host=192.168.1.20",
      "lumvex://pair?host=192.168.1.20&port=52637&id=" + ID + "&fp=" + upper_fp +
          "&name=Bob%20Laptop&&v=2",
      "lumvex://pair?host=192.168.1.20&port=52637&id=" + ID + "&fp=" + FP + "&name=Bob%20La%70top",
  };
  for (const std::string& text : variations) EXPECT_EQ(parse_pairing_link(text), bob()) << text;
}

TEST(PairingLink, WhatIsWrongWithALink) {
  const std::string start = "lumvex://pair?";
  const std::string host = "host=192.168.1.20", port = "&port=52637", id = "&id=" + ID,
                    fp = "&fp=" + FP, name = "&name=Bob";
  // Each part after the host brings its own "&", so passing an empty string leaves that part out
  // entirely. An empty host makes the link start with "?&port=", and the complaint must still be
  // about the missing address.
  auto link = [&](const std::string& h, const std::string& p, const std::string& i,
                  const std::string& f, const std::string& n) { return start + h + p + i + f + n; };
  // Messages are compared whole, so any change of wording in the parser has to be repeated here.
  struct Case {
    std::string text;
    std::string message;
  };
  // The length case has 14 characters of prefix plus 2100, hence 2114. FP.substr(1) has 63 digits,
  // and with "g" added the length is right but one digit is not; both quote the first 40
  // characters and an ellipsis, while "abc" is quoted whole. A name of blanks alone counts as
  // missing. %E2%80%AE is the right-to-left override, which would display "gpj.exe" as "exe.jpg";
  // %FF cannot occur in UTF-8, and %C0%80 is an overlong form.
  const Case cases[] = {
      {"", "The pairing link is empty"},
      {"192.168.1.20", "This is not a lumvex pairing link: one starts with \"lumvex://pair?\""},
      {"https://pair?host=1.2.3.4",
       "This is not a lumvex pairing link: one starts with \"lumvex://pair?\""},
      {"lumvex://send?" + host + port + id + fp + name,
       "This is not a lumvex pairing link: one starts with \"lumvex://pair?\""},
      {start + std::string(2100, 'a'),
       "The pairing link is too long (2114 characters; a pairing link has at most 2048)"},
      {link("host", port, id, fp, name),
       "The pairing link's part \"host\" is not of the form key=value"},
      {link(host, port, id, fp, name + "&name=Eve"),
       "The pairing link gives the device name twice"},
      {link(host, port, id, fp, "&name=Bob%2"),
       "The pairing link's device name is garbled: a % must be followed by two hexadecimal "
       "digits"},
      {link(host, port, id, fp, "&name=Bob%G1"),
       "The pairing link's device name is garbled: a % must be followed by two hexadecimal "
       "digits"},
      {link("", port, id, fp, name), "The pairing link has no address (host=)"},
      {link("host=", port, id, fp, name), "The pairing link has no address (host=)"},
      {link(host, "", id, fp, name), "The pairing link has no port (port=)"},
      {link(host, port, "", fp, name), "The pairing link has no device id (id=)"},
      {link(host, port, id, "", name), "The pairing link has no certificate fingerprint (fp=)"},
      {link(host, port, id, fp, ""), "The pairing link has no device name (name=)"},
      {link(host, port, id, fp, "&name=%20%20"), "The pairing link has no device name (name=)"},
      {link("host=300.1.2.3", port, id, fp, name),
       "The pairing link's address is wrong: \"300.1.2.3\" is not an IPv4 address: it needs four "
       "numbers from 0 to 255, like 192.168.1.20"},
      {link(host, "&port=0", id, fp, name),
       "The pairing link's port \"0\" is not a number from 1 to 65535"},
      {link(host, "&port=65536", id, fp, name),
       "The pairing link's port \"65536\" is not a number from 1 to 65535"},
      {link(host, "&port=+80", id, fp, name),
       "The pairing link's port \"+80\" is not a number from 1 to 65535"},
      {link(host, port, "&id=unknown", fp, name),
       "The pairing link's device id \"unknown\" is not a device id (8-4-4-4-12 hexadecimal "
       "digits)"},
      {link(host, port, "&id=" + ID + "0", fp, name),
       "The pairing link's device id \"" + ID +
           "0\" is not a device id (8-4-4-4-12 hexadecimal "
           "digits)"},
      {link(host, port, id, "&fp=" + FP.substr(1), name),
       "The pairing link's certificate fingerprint must be 64 hexadecimal digits, not \"" +
           FP.substr(1, 40) + "\xE2\x80\xA6\""},
      {link(host, port, id, "&fp=" + FP.substr(1) + "g", name),
       "The pairing link's certificate fingerprint must be 64 hexadecimal digits, not \"" +
           FP.substr(1, 40) + "\xE2\x80\xA6\""},
      {link(host, port, id, "&fp=abc", name),
       "The pairing link's certificate fingerprint must be 64 hexadecimal digits, not \"abc\""},
      {link(host, port, id, fp, "&name=Bob%E2%80%AEgpj.exe"),
       "The pairing link's device name contains control or formatting characters"},
      {link(host, port, id, fp, "&name=Bob%0A"),
       "The pairing link's device name contains control or formatting characters"},
      {link(host, port, id, fp, "&name=Bob%FF"),
       "The pairing link's device name is not UTF-8 text"},
      {link(host, port, id, fp, "&name=%C0%80"),
       "The pairing link's device name is not UTF-8 text"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

// Only the beginning of the text is judged, ignoring case and leading blanks, so true does not
// promise that parsing succeeds. The colon after the scheme matters: "lumvex.local" has none and
// can still be taken as a host name.
TEST(PairingLink, WhatCountsAsMeantForALink) {
  EXPECT_TRUE(looks_like_pairing_link(" Lumvex://pair?host=x"));
  EXPECT_TRUE(looks_like_pairing_link("lumvex:pair"));  // then read as a link, and refused
  EXPECT_FALSE(looks_like_pairing_link("lumvex.local"));
  EXPECT_FALSE(looks_like_pairing_link("192.168.1.20"));
  EXPECT_FALSE(looks_like_pairing_link(""));
}

// Without a second argument the whole fingerprint is shown, all 16 groups, with no space at the
// end.
TEST(PairingLink, GroupedFingerprint) {
  EXPECT_EQ(grouped_fingerprint(FP),
            "3f2a 9c01 b7e4 d5f6 a8c9 b0e1 d2f3 a4b5 c6d7 e8f9 a0b1 c2d3 e4f5 a6b7 c8d9 e0f1");
}

}  // namespace
}  // namespace lumvex
