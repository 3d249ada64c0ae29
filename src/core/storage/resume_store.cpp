/*
 * Stores resume records as one JSON file each: "received/<id>.json" for data a receiver kept,
 * "sent/<key>.json" for what a sender offered. Writing goes from struct to JSON text to
 * write_file_atomically. Reading goes back through read_record and the *_from parsers, which throw
 * on bad content, and the store's readers turn that into an empty result. An id or key must pass
 * is_resume_id before it becomes a file name. The store's one mutex is not recursive, so a method
 * that calls another locking method must not hold it at that moment.
 */
#include "core/storage/resume_store.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "core/storage/atomic_file.h"
#include "core/support/crypto.h"
#include "core/support/file_names.h"
#include "core/support/file_handles.h"
#include "core/support/json_text.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace lumvex {

// Each byte gives two digits, high half first, so 16 bytes make the 32 characters is_resume_id
// requires: 0xa7 becomes "a7".
std::string new_resume_id() {
  const auto bytes = random_bytes(16);
  static const char* hex = "0123456789abcdef";
  std::string id;
  for (auto b : bytes) {
    id += hex[b >> 4];
    id += hex[b & 15];
  }
  return id;
}

// Also guards file names: text that passes holds no slash or dot, so the path built from it stays
// in the store's own folder. Uppercase digits are refused, so one id has one spelling.
bool is_resume_id(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The order of `paths` counts: the same files listed differently give another key. Relative paths
// are resolved against the current directory first, so "a.txt" and "./a.txt" share a key.
std::string send_key(const std::string& device, const std::vector<std::string>& paths) {
  Sha256 h;
  h.update(device);
  for (const auto& p : paths) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(p, ec);
    // The separator keeps neighbouring parts apart: without it, device "ab" with path "c" would
    // hash like "a" with "bc" wherever the path is hashed as given.
    h.update("\n", 1);
    // When no absolute path can be made, the text as given is hashed instead, so a key still
    // results.
    h.update(ec ? p : absolute.lexically_normal().string());
  }
  // Cut to 32 digits because sent(), remember() and forget() check a key with is_resume_id, which
  // accepts no other length.
  return h.hex_digest().substr(0, 32);
}

// Feeds each entry as name, newline, size, newline: ("a.txt", 5) goes in as "a.txt\n5\n". The
// entries are not sorted, so the same files in another order give another digest.
std::string batch_list_digest(const std::vector<std::pair<std::string, std::int64_t>>& files) {
  Sha256 h;
  for (const auto& [name, size] : files) {
    h.update(name);
    const std::string tail = "\n" + std::to_string(size) + "\n";
    h.update(tail);
  }
  return h.hex_digest();
}

namespace {

std::int64_t ns_since_epoch(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A file that does not open, text that does not parse and JSON that is not an object all give
// nullopt, so callers need not tell a missing record from a damaged one.
std::optional<Json> read_record(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  try {
    Json value = parse_json(text.str());
    if (value.is_object()) return value;
  } catch (const JsonTextError&) {
  }
  return std::nullopt;
}

Json to_json(const KeptFile& f) {
  Json j = Json::object();
  j["name"] = f.name;
  j["size"] = f.size;
  j["partial"] = f.partial;
  j["bytes"] = f.bytes;
  j["sha_state"] = f.digest_state;  // the name of when it was always SHA-256
  j["check"] = f.check;
  return j;
}

// at() throws for a missing field and get() for a wrong type, so a partly written or foreign
// record never yields a half-filled struct. Callers must catch std::exception.
KeptFile kept_file_from(const Json& j) {
  KeptFile f;
  f.name = j.at("name").get<std::string>();
  f.size = j.at("size").get<std::int64_t>();
  f.partial = j.at("partial").get<std::string>();
  f.bytes = j.at("bytes").get<std::int64_t>();
  f.digest_state = j.at("sha_state").get<std::string>();
  f.check = j.at("check").get<std::string>();
  // The counted bytes can't exceed the file: size 100 with bytes 120 is refused, while bytes equal
  // to size is allowed.
  if (f.size < 0 || f.bytes < 0 || f.bytes > f.size) throw std::runtime_error("bad sizes");
  return f;
}

Json to_json(const KeptReceive& r) {
  Json j = Json::object();
  j["resume_id"] = r.resume_id;
  j["sender_id"] = r.sender_id;
  j["sender_name"] = r.sender_name;
  j["sender_fingerprint"] = r.sender_fingerprint;
  j["created_ns"] = r.created_ns;
  j["batch"] = r.batch;
  j["list_digest"] = r.list_digest;
  j["downloads"] = r.downloads;
  Json tops = Json::object();
  for (const auto& [name, top] : r.tops)
    tops[name] = Json{{"local", top.local}, {"device", top.device}, {"inode", top.inode}};
  j["tops"] = std::move(tops);
  j["done"] = r.done;
  j["loose"] = r.loose;
  // Without an interrupted file the field is written as null rather than left out, because
  // kept_from reads it with at(), which throws when it is absent.
  j["file"] = r.file ? to_json(*r.file) : Json();
  j["title"] = r.title;
  j["total_size"] = r.total_size;
  j["kept_bytes"] = r.kept_bytes;
  return j;
}

KeptReceive kept_from(const Json& j) {
  KeptReceive r;
  r.resume_id = j.at("resume_id").get<std::string>();
  if (!is_resume_id(r.resume_id)) throw std::runtime_error("bad id");
  r.sender_id = j.at("sender_id").get<std::string>();
  r.sender_name = j.at("sender_name").get<std::string>();
  r.sender_fingerprint = j.at("sender_fingerprint").get<std::string>();
  r.created_ns = j.at("created_ns").get<std::int64_t>();
  r.batch = j.at("batch").get<bool>();
  r.list_digest = j.at("list_digest").get<std::string>();
  r.downloads = j.at("downloads").get<std::string>();
  for (const auto& [name, top] : j.at("tops").items())
    r.tops[name] = {top.at("local").get<std::string>(), top.at("device").get<std::uint64_t>(),
                    top.at("inode").get<std::uint64_t>()};
  r.done = j.at("done").get<std::vector<std::string>>();
  r.loose = j.at("loose").get<std::size_t>();
  if (!j.at("file").is_null()) r.file = kept_file_from(j.at("file"));
  r.title = j.at("title").get<std::string>();
  r.total_size = j.at("total_size").get<std::int64_t>();
  r.kept_bytes = j.at("kept_bytes").get<std::int64_t>();
  return r;
}

Json to_json(const SentFile& f) {
  Json states = Json::array();
  // Each state becomes a two-element array, [bytes, state]; sent_from reads them back by position,
  // so the order must stay the same.
  for (const auto& [bytes, state] : f.states) states.push_back(Json::array({bytes, state}));
  return Json{{"path", f.path},
              {"device", f.identity.device},
              {"inode", f.identity.inode},
              {"size", f.identity.size},
              {"modified_ns", f.identity.modified_ns},
              {"changed_ns", f.identity.changed_ns},
              {"states", std::move(states)}};
}

// The record's text, written file by file: a send of ten thousand files must not hold a
// tree of them all beside its offer. The same text as the whole record's dump_wire.
std::string sent_text(const SentResume& r) {
  // The field names here are written by hand and must match those sent_from looks up. Values go
  // through dump_wire so that quotes and backslashes in them are escaped.
  std::string out = "{\"key\": " + dump_wire(Json(r.key)) +
                    ", \"resume_id\": " + dump_wire(Json(r.resume_id)) +
                    ", \"created_ns\": " + dump_wire(Json(r.created_ns)) + ", \"files\": [";
  for (std::size_t i = 0; i < r.files.size(); ++i) {
    if (i) out += ", ";
    out += dump_wire(to_json(r.files[i]));
  }
  out += "]}";
  return out;
}

SentResume sent_from(const Json& j) {
  SentResume r;
  r.key = j.at("key").get<std::string>();
  r.resume_id = j.at("resume_id").get<std::string>();
  if (!is_resume_id(r.resume_id)) throw std::runtime_error("bad id");
  r.created_ns = j.at("created_ns").get<std::int64_t>();
  for (const auto& f : j.at("files")) {
    SentFile file;
    file.path = f.at("path").get<std::string>();
    file.identity.device = f.at("device").get<std::uint64_t>();
    file.identity.inode = f.at("inode").get<std::uint64_t>();
    file.identity.size = f.at("size").get<std::int64_t>();
    file.identity.modified_ns = f.at("modified_ns").get<std::int64_t>();
    file.identity.changed_ns = f.at("changed_ns").get<std::int64_t>();
    for (const auto& s : f.at("states"))
      file.states.emplace_back(s.at(0).get<std::int64_t>(), s.at(1).get<std::string>());
    r.files.push_back(std::move(file));
  }
  return r;
}

// Only a hidden partial file is ever removed for a record: a record that names anything
// else was not written by us.
void remove_partial(const std::string& path) {
  if (path.empty() || !is_partial_name(fs::path(path).filename().string())) return;
#ifndef _WIN32
  // Not one a receive holds right now.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // `file` stays open until the function returns, so the lock is still held while the path is
  // removed below. LOCK_NB makes a held lock fail at once instead of blocking, which would stall
  // the store, since discard() calls this under its mutex.
  if (!file || ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return;
#endif
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

ResumeStore::ResumeStore(fs::path folder) : folder_(std::move(folder)) {}

fs::path ResumeStore::_received(const std::string& resume_id) const {
  return folder_ / "received" / (resume_id + ".json");
}
fs::path ResumeStore::_sent(const std::string& key) const {
  return folder_ / "sent" / (key + ".json");
}

std::optional<KeptReceive> ResumeStore::kept(const std::string& resume_id) const {
  if (!is_resume_id(resume_id)) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto json = read_record(_received(resume_id));
  if (!json) return std::nullopt;
  try {
    KeptReceive record = kept_from(*json);
    // The id inside must match the file's name, so a record copied or renamed to another id counts
    // as none.
    if (record.resume_id == resume_id) return record;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::vector<KeptReceive> ResumeStore::all_kept() const {
  std::vector<KeptReceive> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder_ / "received", ec)) {
    const std::string name = entry.path().filename().string();
    // 37 is 32 id digits plus the 5 characters of ".json"; other names are skipped before kept()
    // checks the digits.
    if (name.size() != 37 || entry.path().extension() != ".json") continue;
    // kept() takes the mutex for each record, so it must not be held here. The list is therefore
    // no single snapshot: a record discarded during the walk may be missing from it.
    if (auto record = kept(name.substr(0, 32))) out.push_back(std::move(*record));
  }
  return out;
}

void ResumeStore::keep(const KeptReceive& record) {
  if (!is_resume_id(record.resume_id)) return;
  std::lock_guard lock(mutex_);
  std::error_code ec;
  fs::create_directories(folder_ / "received", ec);
  write_file_atomically(_received(record.resume_id), dump_wire(to_json(record)));
}

void ResumeStore::discard(const std::string& resume_id) {
  if (!is_resume_id(resume_id)) return;
  std::lock_guard lock(mutex_);
  if (auto json = read_record(_received(resume_id))) {
    try {
      const KeptReceive record = kept_from(*json);
      // The partial file goes before the record that names it: if the process stops in between,
      // the record is still there to find it by. A record that does not parse skips this step but
      // is still removed below.
      if (record.file) remove_partial(record.file->partial);
    } catch (const std::exception&) {
    }
  }
  std::error_code ec;
  fs::remove(_received(resume_id), ec);
}

void ResumeStore::forget_kept(const std::string& resume_id) {
  if (!is_resume_id(resume_id)) return;
  std::lock_guard lock(mutex_);
  std::error_code ec;
  fs::remove(_received(resume_id), ec);
}

// Works in two phases: the walks read records and collect paths without holding the mutex, then
// the collected files are removed under it.
void ResumeStore::expire(std::chrono::system_clock::time_point now) {
  // The comparisons below are strict: with a limit of 24 hours, a record made exactly 24 hours
  // before `now` stays, and one a nanosecond older goes.
  const std::int64_t oldest = ns_since_epoch(now - RESUME_KEPT_FOR);
  std::vector<std::string> old_received, old_sent;
  std::error_code ec;
  // With the error code, a folder that does not exist yet gives an empty walk instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(folder_ / "received", ec)) {
    const std::string stem = entry.path().stem().string();
    auto record = kept(stem);
    // A record that cannot be read helps nobody; its partial file goes with the leftovers.
    if (!record || record->created_ns < oldest) old_received.push_back(entry.path().string());
    // discard() rather than a plain removal, since only it takes the partial file along. The path
    // collected above is then usually gone already, and removing a missing file is no error.
    if (record && record->created_ns < oldest) discard(stem);
  }
  for (const auto& entry : fs::directory_iterator(folder_ / "sent", ec)) {
    auto record = sent(entry.path().stem().string());
    if (!record || record->created_ns < oldest) old_sent.push_back(entry.path().string());
  }
  // Taken only now because kept(), discard() and sent() above each lock the same mutex; holding it
  // during the walks would deadlock.
  std::lock_guard lock(mutex_);
  for (const auto& path : old_received) fs::remove(path, ec);
  for (const auto& path : old_sent) fs::remove(path, ec);
}

std::optional<SentResume> ResumeStore::sent(const std::string& key) const {
  if (!is_resume_id(key)) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto json = read_record(_sent(key));
  if (!json) return std::nullopt;
  try {
    SentResume record = sent_from(*json);
    // As in kept(), a record whose inner key differs from its file name is not returned.
    if (record.key == key) return record;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

void ResumeStore::remember(const SentResume& record) {
  if (!is_resume_id(record.key)) return;
  std::lock_guard lock(mutex_);
  std::error_code ec;
  fs::create_directories(folder_ / "sent", ec);
  // Replaces any earlier record under this key, so a key has at most one resume id on disk.
  write_file_atomically(_sent(record.key), sent_text(record));
}

void ResumeStore::forget(const std::string& key) {
  if (!is_resume_id(key)) return;
  std::lock_guard lock(mutex_);
  std::error_code ec;
  fs::remove(_sent(key), ec);
}

}  // namespace lumvex
