/*
 * Turns what is known of a transfer into words for the user, into its final state and into the
 * choice whether to try it again. An Outcome carries a reason and a free-text detail: describe()
 * makes the sentence, final_state() the state, and both read the same reason, so the two agree.
 * TransferRecord's own methods hand their fields to these functions. Nothing here keeps state or
 * blocks, so the functions can be called from whichever thread holds the values.
 */
#include "core/api/transfer_record.h"

#include <cmath>
#include <cstdio>

namespace lumvex {

namespace {

// Brings its own leading space, so a caller appends it without testing: "timed out" gives " (timed
// out)", and an empty detail adds nothing.
std::string in_parens(const std::string& detail) {
  return detail.empty() ? std::string() : " (" + detail + ")";
}

}  // namespace

// A reason that is not listed counts as not serious, so a new one that the user should look at has
// to be added here.
bool Outcome::serious() const {
  switch (reason) {
    case Reason::connection_lost:
    case Reason::checksum_mismatch:
    case Reason::cannot_read:
    case Reason::cannot_write:
    case Reason::disk_full:
    case Reason::peer_failed:
    case Reason::unexpected_reply:
    case Reason::failed:
      return true;
    default:
      return false;
  }
}

std::string describe(const Outcome& outcome, const std::string& peer, const std::string& file,
                     bool upload) {
  const std::string& d = outcome.detail;
  switch (outcome.reason) {
    case Reason::none:
      return "done";
    case Reason::declined:
      // With `upload` false the peer is not named and the detail is dropped.
      if (!upload) return "declined";
      return peer + " declined" + (d.empty() ? std::string() : ": " + d);
    case Reason::no_answer:
      // The detail is a length of time with its unit: "60 s" gives "Bob did not answer within 60
      // s".
      return peer + " did not answer" + (d.empty() ? std::string() : " within " + d);
    case Reason::unreachable:
      return peer + " cannot be reached" + in_parens(d);
    case Reason::connection_lost:
      return "the connection to " + peer + " was lost" + in_parens(d);
    case Reason::checksum_mismatch:
      return "the file arrived damaged (checksum mismatch)";
    case Reason::cannot_read:
      return file + " cannot be read" + in_parens(d);
    case Reason::cannot_write:
      return "the downloads folder cannot be written" + in_parens(d);
    case Reason::disk_full:
      return "the disk is full";
    case Reason::cancelled_by_you:
      return "cancelled";
    case Reason::cancelled_by_peer:
      return peer + (upload ? " cancelled receiving " : " cancelled sending ") + file;
    case Reason::access_denied:
      return peer + " refused access";
    case Reason::not_found:
      return (d.empty() ? std::string("not found") : d) + " on " + peer;
    case Reason::peer_failed:
      return peer + " reported: " + (d.empty() ? std::string("an error") : d);
    case Reason::unexpected_reply:
      return peer + " sent something unexpected" + in_parens(d);
    case Reason::stopped_waiting:
      return peer + " stopped waiting to send " + file;
    case Reason::identity_changed:
      // The detail is a phrase that continues the peer's name; without one, the full warning with
      // its advice is used.
      return d.empty() ? identity_changed_text(peer) : peer + " " + d;
    case Reason::identity_refused:
      return peer +
             " does not recognise this device: it remembers another identity for it. "
             "If lumvex was reinstalled here, choose Forget Identity for this device on " +
             peer + ".";
    case Reason::failed:
      return d.empty() ? std::string("unknown error") : d;
  }
  // The switch has no default, so a compiler can warn when a new reason lacks its words. This line
  // is for a value outside the enumerators.
  return d;
}

// What is neither success, a decline nor a cancel ends as failed, refused access and identity
// problems included. stopped_waiting counts as cancelled.
TransferState final_state(const Outcome& outcome) {
  if (outcome.ok()) return TransferState::done;
  if (outcome.reason == Reason::declined) return TransferState::declined;
  if (outcome.cancelled()) return TransferState::cancelled;
  return TransferState::failed;
}

bool worth_retrying(const TransferRecord& finished) {
  if (finished.direction != TransferDirection::send) return false;
  switch (finished.outcome.reason) {
    case Reason::connection_lost:
    case Reason::unreachable:
      return true;
    case Reason::no_answer:
      // An offer that went out and moved no byte was left unanswered by the receiver's user. A
      // wait that ran out before the offer, or after 500 bytes had moved, is tried again.
      return !(finished.offered && finished.bytes_done == 0);
    default:
      return false;
  }
}

std::string identity_changed_text(const std::string& name) {
  return name + "'s identity has changed. This can mean someone is impersonating it. If " + name +
         " was reinstalled, choose Forget Identity in its menu.";
}

std::string TransferRecord::reason_text() const {
  return describe(outcome, peer_name, file_name, upload());
}

std::optional<std::int64_t> TransferRecord::seconds_left() const {
  // Without a positive rate the division below has no meaning, and a count past the size would
  // give a negative time.
  if (state != TransferState::transferring || rate <= 0 || size < bytes_done) return std::nullopt;
  // Rounded up, so 0 means nothing is left: 1000 bytes at 300 a second take 3.33 s and show as 4.
  return static_cast<std::int64_t>(std::ceil(static_cast<double>(size - bytes_done) / rate));
}

TransferRecord new_record(TransferId id, TransferDirection direction, std::string peer_name,
                          std::string peer_address, std::string file_name) {
  TransferRecord record;
  record.id = id;
  record.direction = direction;
  record.peer_name = std::move(peer_name);
  record.peer_address = std::move(peer_address);
  record.file_name = std::move(file_name);
  return record;
}

std::string capitalized(std::string text) {
  // Changes ASCII letters alone ('b' is 98, 'B' is 66); a name that starts with a multi-byte UTF-8
  // character stays whole.
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 32);
  return text;
}

std::string human_size(std::int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* UNITS[] = {"KB", "MB", "GB"};
  double value = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  // Stops at GB, the last unit: 5 * 1024 GB reads "5120.0 GB". 1536 bytes never enter the loop and
  // read "1.5 KB".
  while (unit < 2 && value >= 1024.0) {
    value /= 1024.0;
    ++unit;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %s", value, UNITS[unit]);
  return text;
}

std::string batch_summary(const BatchQuestion& question) {
  std::string text = std::to_string(question.files);
  text += question.files == 1 ? " file (" : " files (";
  text += human_size(question.total_size);
  text += ")";
  const auto& names = question.first_names;
  if (!names.empty()) {
    text += ": ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      // "and" stands before the last name just when the names are the whole batch: "a, b and c"
      // for three files, but "a, b, c and 9 more" for twelve.
      if (i > 0) text += (i + 1 == names.size() && question.files <= names.size()) ? " and " : ", ";
      text += names[i];
    }
    // The counts are unsigned, so this test also keeps the subtraction below from wrapping.
    if (question.files > names.size()) {
      text += " and ";
      text += std::to_string(question.files - names.size());
      text += " more";
    }
  }
  return text;
}

}  // namespace lumvex
