#include "core/storage/resume_store.h"

#include "core/support/json_text.h"
#include "support/configured_home.h"
#include "support/files.h"

#include <gtest/gtest.h>

namespace lumvex::test {
namespace {

// A sender's record reads back as it was written, states of either digest included, and its
// text is the one a whole-record dump gives: records written before still read.
TEST(ResumeStoreTest, ASentRecordReadsBackAsWritten) {
  TempHome home{"resume-store"};
  ResumeStore store(home.path() / "resume");
  const std::string key = new_resume_id();  // keys have the same form
  SentResume record{key, new_resume_id(), 1234567890123, {}};
  for (int i = 0; i < 3; ++i) {
    SentFile f;
    f.path = "/home/ana/Photos/é" + std::to_string(i) + ".jpg";
    f.identity = {11, 22u + static_cast<unsigned>(i), 333, -444, 555};
    if (i == 1) f.states = {{16 << 20, "s1:00"}, {32 << 20, "x1:00"}};
    record.files.push_back(f);
  }
  store.remember(record);
  const auto back = store.sent(key);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->resume_id, record.resume_id);
  EXPECT_EQ(back->created_ns, record.created_ns);
  ASSERT_EQ(back->files.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back->files[i].path, record.files[i].path);
    EXPECT_EQ(back->files[i].identity, record.files[i].identity);
    EXPECT_EQ(back->files[i].states, record.files[i].states);
  }
  const std::string text = read_file(home.path() / "resume" / "sent" / (key + ".json"));
  EXPECT_EQ(dump_wire(parse_json(text)), text);
  const Json parsed = parse_json(text);
  EXPECT_EQ(parsed.at("files").at(1).at("states").at(1).at(1), "x1:00");
  EXPECT_EQ(parsed.at("files").at(2).at("modified_ns"), -444);
}

}  // namespace
}  // namespace lumvex::test
