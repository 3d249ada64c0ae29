/*
 * Decides whether an interrupted transfer can go on, and from which byte. On the receiving side,
 * kept_from_peer ties a record to its sender, started_by matches a returning peer against it, and
 * reopen_kept reads the partial file back before its digest may continue. On the sending side,
 * accepted_offset checks the answered offset and state_below picks a digest state to hash on from,
 * out of those add_state collected. Store work posted here goes through one strand, so it runs in
 * the order it was queued.
 */
#include "core/transfer/resume.h"

#include <cerrno>
#include <vector>

#include "core/net/async_util.h"
#include "core/storage/checksum.h"
#include "core/support/errors.h"
#include "core/support/file_handles.h"

namespace fs = std::filesystem;

namespace lumvex {

ResumeKeeper::ResumeKeeper(fs::path folder)
    : store_(std::make_shared<ResumeStore>(std::move(folder))),
      strand_(asio::make_strand(blocking_pool())) {}

void ResumeKeeper::post(std::function<void(ResumeStore&)> fn) {
  // The task holds its own reference to the store, so queued work can still run after the keeper
  // is destroyed.
  asio::post(strand_, [store = store_, fn = std::move(fn)] {
    try {
      fn(*store);
    } catch (const std::exception&) {
      // A record that cannot be written only means a later resume starts from the start.
    }
  });
}

std::optional<std::string> offered_resume_id(const Json& payload, const Features& agreed) {
  if (!agreed.resume || !payload.is_object()) return std::nullopt;
  const auto it = payload.find("resume_id");
  if (it == payload.end()) return std::nullopt;
  if (!it->is_string() || !is_resume_id(it->get<std::string>()))
    throw ProtocolError("Invalid resume id");
  return it->get<std::string>();
}

KeptReceive kept_from_peer(const std::string& resume_id, const std::string& id,
                           const std::string& name, const PeerSecurity& security) {
  KeptReceive kept;
  kept.resume_id = resume_id;
  kept.sender_id = id;
  kept.sender_name = name;
  if (security.encrypted) kept.sender_fingerprint = security.fingerprint;
  kept.created_ns = ChecksumCache::system_now_ns();
  return kept;
}

bool started_by(const KeptReceive& kept, const PeerSecurity& security, const std::string& id) {
  // A kept fingerprint rules out the id as a fallback: a peer returning unencrypted under the same
  // id does not match.
  if (!kept.sender_fingerprint.empty())
    return security.encrypted && security.fingerprint == kept.sender_fingerprint;
  return !kept.sender_id.empty() && kept.sender_id == id;
}

std::optional<ResumableReceive> verify_kept(PartialFile& partial, const KeptFile& kept,
                                            DigestKind kind) {
  // The check's pass over the kept bytes gives an XXH3 digest's state for nothing; a SHA-256
  // one comes from the record, or, when the earlier attempt used the other digest, from
  // the same pass.
  auto saved = Digest::from_state(kept.digest_state);
  // A saved state is usable only if it has hashed exactly the kept bytes; one at another length
  // would give a wrong digest for the whole file.
  const bool saved_fits = saved && saved->kind() == kind &&
                          saved->bytes() == static_cast<std::uint64_t>(kept.bytes);
  std::optional<Digest> rehash;
  if (kind == DigestKind::sha256 && !saved_fits) rehash.emplace(DigestKind::sha256);
  ResumableReceive resume;
  resume.offset = kept.bytes;
  FilePtr file = partial.read_stream();
  std::vector<char> block(1 << 20);
  std::int64_t left = kept.bytes;
  while (left > 0) {
    // Reads stop at the kept length, so bytes written past it stay out of the digests: 2,500,000
    // kept bytes take two blocks of 1,048,576 and one of 402,848 when every read is full.
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(block.size()), left));
    const std::size_t n = std::fread(block.data(), 1, want, file.get());
    if (n == 0) return std::nullopt;  // shorter than it was
    resume.check->update(block.data(), n);
    if (rehash) rehash->update(block.data(), n);
    left -= static_cast<std::int64_t>(n);
  }
  if (resume.check->hex_digest() != kept.check) return std::nullopt;
  // Copied for XXH3, since check itself stays in the result. For SHA-256, an empty rehash means
  // saved_fits held, so saved has a value to move.
  if (kind == DigestKind::xxh3)
    resume.hash = Digest(*resume.check);
  else
    resume.hash = rehash ? std::move(*rehash) : std::move(*saved);
  return resume;
}

namespace {

std::optional<GoingOn> verified(PartialFile partial, const KeptFile& kept, DigestKind kind) {
  auto resume = verify_kept(partial, kept, kind);
  if (!resume) return std::nullopt;
  return GoingOn{std::move(partial), std::move(*resume)};
}

}  // namespace

std::optional<GoingOn> reopen_kept(const KeptFile& kept, DigestKind kind) {
  try {
    return verified(PartialFile::reopen(kept.partial), kept, kind);
  } catch (const FileError&) {
    return std::nullopt;
  }
}


std::int64_t accepted_offset(const Json& payload, std::int64_t size) {
  if (!payload.is_object()) return 0;
  const auto it = payload.find("offset");
  if (it == payload.end()) return 0;
  if (!it->is_number_integer() || it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > size)
    throw ProtocolError("Invalid offset in the answer: " + dump_wire(*it));
  return it->get<std::int64_t>();
}

std::optional<Digest> state_below(const SentFile& file, std::int64_t offset, DigestKind kind) {
  // Newest first, so the nearest usable state wins: with states at 100, 200 and 300 and offset
  // 250, 300 is skipped and 200 is tried, then 100 if 200 is of another kind.
  for (auto it = file.states.rbegin(); it != file.states.rend(); ++it) {
    if (it->first > offset) continue;
    auto hash = Digest::from_state(it->second);
    if (hash && hash->kind() == kind && hash->bytes() == static_cast<std::uint64_t>(it->first))
      return hash;
  }
  return std::nullopt;
}

void add_state(SentFile& file, std::int64_t bytes, const Digest& state) {
  if (!file.states.empty()) {
    auto kept = Digest::from_state(file.states.back().second);
    if (!kept || kept->kind() != state.kind()) file.states.clear();
  }
  // With the last state at 1000, anything from 1001 to just short of 1000 + SEND_STATE_EVERY is
  // dropped; 1000 itself falls through and replaces the old state.
  if (!file.states.empty() && bytes < file.states.back().first + SEND_STATE_EVERY &&
      bytes > file.states.back().first)
    return;
  // A state past the end of what is kept replaces nothing; one before it starts a new run.
  while (!file.states.empty() && file.states.back().first >= bytes) file.states.pop_back();
  file.states.emplace_back(bytes, state.state());
}

}  // namespace lumvex
