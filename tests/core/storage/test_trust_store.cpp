// trust.json as the tray and a `lumvex --send` process share it: what each saves survives
// the other's saves, a burst of changes is one save, only real device ids get in, and a file
// from before confirmed pins still loads.
#include <sys/inotify.h>

#include "core/support/file_handles.h"
#include "support/at_once.h"
#include "core/support/crypto.h"
#include "core/storage/trust.h"
#include "support/capture.h"
#include "support/configured_home.h"
#include "support/files.h"
#include "support/loop.h"

namespace lumvex::test {
namespace {

const std::string PIN_A(64, 'a'), PIN_B(64, 'b');

std::string entry(const std::string& id, const std::string& members) {
  return "\"" + id + "\": {" + members + "}";
}

TEST(TrustStore, TwoProcessesSavingAtOnceLoseNothing) {
  TempHome home{"trust-race"};
  for (int trial = 0; trial < 20; ++trial) {
    const fs::path file = home.path() / std::to_string(trial) / "trust.json";
    const std::string forgotten = uuid4(), chosen = uuid4();
    write_file(
        file,
        "{\"devices\": {" + entry(forgotten, "\"pin\": \"" + PIN_A + "\", \"encrypted\": true") +
            ", " +
            entry(chosen, "\"pin\": \"" + PIN_B + "\", \"confirmed\": true, \"encrypted\": true") +
            "}}");
    std::vector<std::string> met[2];
    for (auto& ids : met)
      for (int i = 0; i < 8; ++i) ids.push_back(uuid4());

    // One process forgets a pin while the other changes a choice; both meet new devices.
    const auto answers = in_processes_at_once(2, [&](int side) {
      TrustStore store(file);
      if (side == 0) store.forget(forgotten);
      if (side == 1) store.set_auto_accept(chosen, true);
      for (const std::string& id : met[side]) {
        store.record_contact(id, side ? PIN_B : PIN_A);
        std::this_thread::sleep_for(std::chrono::milliseconds(trial % 4 * 10));
      }
      return std::string("done");
    });
    ASSERT_EQ(answers, std::vector<std::string>(2, "done"));

    TrustStore after(file);
    EXPECT_FALSE(after.find(forgotten)) << "trial " << trial;
    EXPECT_TRUE(after.find(chosen) && after.find(chosen)->auto_accept) << "trial " << trial;
    for (int side = 0; side < 2; ++side)
      for (const std::string& id : met[side])
        EXPECT_TRUE(after.find(id)) << "trial " << trial << " side " << side;
  }
}

TEST(TrustStore, AStoreSeesWhatAnotherSaved) {
  TempHome home{"trust-other"};
  const fs::path file = home.path() / "trust.json";
  TrustStore tray(file), sender(file);
  const std::string id = uuid4();
  EXPECT_FALSE(tray.find(id));
  sender.record_contact(id, PIN_A);
  sender.flush();
  EXPECT_EQ(tray.find(id).value_or(DeviceTrust{}).pin, PIN_A);
  tray.forget(id);
  tray.flush();
  EXPECT_FALSE(sender.find(id));
}

TEST(TrustStore, RightsRestOnConfirmedPinsAndAnOlderFileLoads) {
  TempHome home{"trust-rules"};
  const fs::path file = home.path() / "trust.json";
  const std::string old_pinned = uuid4(), old_plain = uuid4(), met = uuid4(), local = uuid4(),
                    announced = uuid4();
  // As saved before pins could be confirmed: its rights rested on whoever greeted first.
  write_file(file, "{\"devices\": {" +
                       entry(old_pinned, "\"pin\": \"" + PIN_A +
                                             "\", \"encrypted\": true, \"auto_accept\": true, "
                                             "\"allow_browse\": true") +
                       ", " + entry(old_plain, "\"pin\": \"\", \"encrypted\": false") + "}}");
  TrustStore store(file);
  EXPECT_EQ(store.find(old_pinned), (DeviceTrust{PIN_A, false, false, true, false, false}));
  EXPECT_EQ(store.find(old_plain), DeviceTrust{});

  EXPECT_FALSE(store.set_auto_accept(old_pinned, true));
  EXPECT_FALSE(store.set_allow_browse(old_pinned, true));
  store.confirm(old_pinned, PIN_A);
  EXPECT_TRUE(store.set_auto_accept(old_pinned, true));
  EXPECT_TRUE(store.set_allow_browse(old_pinned, true));
  store.confirm(old_pinned, PIN_A);
  EXPECT_EQ(store.find(old_pinned), (DeviceTrust{PIN_A, true, true, true, true, true}))
      << "the same pin confirmed again keeps the choices";
  store.confirm(old_pinned, PIN_B);
  EXPECT_EQ(store.find(old_pinned), (DeviceTrust{PIN_B, true, true, true, false, false}))
      << "a new pin starts without them";

  store.record_contact(old_plain, "");
  EXPECT_EQ(store.find(old_plain), DeviceTrust{});
  store.note_speaks_tls(old_plain);
  EXPECT_EQ(store.find(old_plain), (DeviceTrust{"", false, true, false}));

  store.record_contact(met, PIN_A);  // a first contact pins, unconfirmed
  EXPECT_EQ(store.find(met), (DeviceTrust{PIN_A, false, true, true}));
  EXPECT_FALSE(store.set_auto_accept(met, true));
  store.record_refusal(met);
  EXPECT_TRUE(store.find(met).value_or(DeviceTrust{}).identity_changed);
  store.record_contact(met, PIN_B);  // passed the pin rules: the pinned identity answered
  EXPECT_EQ(store.find(met), (DeviceTrust{PIN_A, false, true, true}));
  store.record_refusal(met);
  store.confirm(met, PIN_B);
  EXPECT_EQ(store.find(met), (DeviceTrust{PIN_B, true, true, true}));

  // A hand-enrolled device takes the id it announces, once.
  store.record_contact(local, PIN_A);
  store.note_speaks_tls(announced);
  store.adopt_id(local, announced);
  EXPECT_FALSE(store.find(local));
  EXPECT_EQ(store.find(announced), (DeviceTrust{PIN_A, false, true, true}));
  store.adopt_id(local, announced);
  EXPECT_EQ(store.find(announced), (DeviceTrust{PIN_A, false, true, true}));
  // A pin the user confirmed is not displaced by one a first contact took.
  store.record_contact(local, PIN_A);
  store.adopt_id(local, met);
  EXPECT_FALSE(store.find(local));
  EXPECT_EQ(store.find(met), (DeviceTrust{PIN_B, true, true, true}));

  store.flush();
  EXPECT_EQ(::access(file.c_str(), F_OK), 0);
  TrustStore again(file);
  for (const std::string& id : {old_pinned, old_plain, met, local, announced})
    EXPECT_EQ(again.find(id), store.find(id)) << id;
}

TEST(TrustStore, OnlyDeviceIdsAreStoredOrFound) {
  TempHome home{"trust-ids"};
  const fs::path file = home.path() / "trust.json";
  const std::string id = uuid4();
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  EXPECT_TRUE(is_device_id(id));
  EXPECT_TRUE(is_device_id(upper));
  const std::string bad[] = {"",
                             "unknown",
                             std::string(1 << 20, 'a'),
                             id + "0",
                             "{" + id + "}",
                             id.substr(0, 35) + "g",
                             std::string(id).replace(8, 1, "0"),
                             std::string(36, '-')};
  TrustStore store(file);
  store.record_contact(id, PIN_A);
  for (const std::string& name : bad) {
    const std::string shown = name.substr(0, 40);
    EXPECT_FALSE(is_device_id(name)) << shown;
    store.record_contact(name, PIN_A);
    store.confirm(name, PIN_A);
    store.note_speaks_tls(name);
    store.adopt_id(id, name);
    store.adopt_id(name, id);
    EXPECT_FALSE(store.set_auto_accept(name, true)) << shown;
    EXPECT_FALSE(store.find(name)) << shown;
  }
  store.confirm(id, "not a fingerprint");
  store.record_contact(uuid4(), std::string(1 << 20, 'f'));
  store.flush();
  EXPECT_EQ(store.find(id), (DeviceTrust{PIN_A, false, true, true}));
  EXPECT_LT(fs::file_size(file), 512u);

  // One written by someone else is read without them, and they go at the next save.
  write_file(file, "{\"devices\": {" +
                       entry(std::string(1 << 20, 'a'), "\"pin\": \"\", \"encrypted\": false") +
                       ", " + entry(id, "\"pin\": \"" + PIN_A + "\", \"encrypted\": true") + "}}");
  TrustStore reread(file);
  EXPECT_FALSE(reread.find(std::string(1 << 20, 'a')));
  reread.record_contact(upper, "");
  reread.flush();
  EXPECT_TRUE(reread.find(id));
  EXPECT_LT(fs::file_size(file), 512u);
}

// A change returns before anything is written, and a burst of them is one save.
TEST(TrustStore, ABurstOfChangesIsOneSave) {
  TempHome home{"trust-burst"};
  const fs::path file = home.path() / "trust.json";
  TrustStore store(file);
  UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_GE(::inotify_add_watch(watch.get(), home.path().c_str(), IN_MOVED_TO), 0);
  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) ids.push_back(uuid4());
  for (const std::string& id : ids) store.record_contact(id, PIN_A);
  store.flush();
  int saves = 0;
  alignas(inotify_event) char events[65536];
  for (ssize_t n; (n = ::read(watch.get(), events, sizeof events)) > 0;)
    for (char* p = events; p < events + n;) {
      auto* event = reinterpret_cast<inotify_event*>(p);
      saves += event->len && std::string(event->name) == "trust.json";
      p += sizeof(inotify_event) + event->len;
    }
  EXPECT_GE(saves, 1);
  EXPECT_LE(saves, 2);
  EXPECT_TRUE(TrustStore(file).find(ids.back()));
}

TEST(TrustStore, ASaveThatFailsIsReportedAndKeptInMemory) {
  TempHome home{"trust-fail"};
  write_file(home.path() / "not-a-folder", "");
  std::vector<std::string> errors;
  std::mutex mutex;
  TrustStore store(home.path() / "not-a-folder" / "trust.json");
  store.on_save_failed = [&](const std::string& error) {
    std::lock_guard lock(mutex);
    errors.push_back(error);
  };
  const std::string id = uuid4();
  store.record_contact(id, PIN_A);
  store.flush();
  EXPECT_EQ(store.find(id).value_or(DeviceTrust{}).pin, PIN_A);
  std::lock_guard lock(mutex);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("not-a-folder"), std::string::npos) << errors[0];
}

}  // namespace
}  // namespace lumvex::test
