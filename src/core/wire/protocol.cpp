/*
 * Turns messages into length-prefixed JSON frames and back, and moves them over a connection. On
 * the way out, to_bytes() and frame_around() build the whole frame in memory before a write
 * starts. On the way in, read_frame() checks the announced length, collects the header and gives
 * it to Message::from_bytes(), which refuses types the connection did not agree on. Long headers
 * draw on one process-wide HeaderBudget through a HeaderHold, so readers on different connections
 * can wait for each other; the budget's counters are touched only under its mutex. A stream that
 * ends early gives nothing, while bad content throws ProtocolError.
 */
#include "core/wire/protocol.h"

#include <array>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/net/async_util.h"
#include "core/net/link.h"
#include "core/net/stall_guard.h"
#include "core/support/asio.h"

namespace lumvex {

// The enum has a fixed underlying type, so a cast alone would accept any int; this list is what
// makes an unknown number such as 27 come back empty. A new MessageType needs a case here too, or
// from_bytes() refuses it.
std::optional<MessageType> message_type_from_int(std::int64_t v) {
  switch (v) {
    case 1:
    case 2:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
    case 16:
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
    case 22:
    case 23:
    case 24:
    case 25:
    case 26:
    case 30:
    case 31:
    case 99:
      return static_cast<MessageType>(v);
    default:
      return std::nullopt;
  }
}

std::string Message::to_bytes() const {
  Json header = Json::object();
  header["version"] = PROTOCOL_VERSION;
  header["type"] = static_cast<int>(type);
  header["payload"] = payload;
  return frame_around(dump_wire(header));
}

// The count covers the header only, not the prefix: 300 bytes of header give 00 00 01 2C and a
// frame of 304 bytes.
std::string frame_around(std::string_view header) {
  const auto n = static_cast<std::uint32_t>(header.size());
  std::string frame;
  frame.reserve(4 + header.size());
  for (int shift : {24, 16, 8, 0}) frame += static_cast<char>((n >> shift) & 0xFF);
  frame += header;
  return frame;
}

Json Features::to_json() const {
  Json list = Json::array();
  if (tls) list.push_back("tls");
  if (batch) list.push_back("batch");
  if (late_digest) list.push_back("late-digest");
  if (cancel) list.push_back("cancel");
  if (pair) list.push_back("pair");
  if (mtime) list.push_back("mtime");
  if (resume) list.push_back("resume");
  if (xxh3) list.push_back("xxh3");
  return list;
}

// Anything but an array leaves every flag false, which is the base protocol. The strings must stay
// equal to those of to_json(), or a feature would be offered and then not recognised.
Features Features::from_json(const Json& list) {
  Features known;
  if (!list.is_array()) return known;
  for (const auto& name : list) {
    if (!name.is_string()) continue;
    const auto& text = name.get_ref<const std::string&>();
    if (text == "tls") known.tls = true;
    if (text == "batch") known.batch = true;
    if (text == "late-digest") known.late_digest = true;
    if (text == "cancel") known.cancel = true;
    if (text == "pair") known.pair = true;
    if (text == "mtime") known.mtime = true;
    if (text == "resume") known.resume = true;
    if (text == "xxh3") known.xxh3 = true;
  }
  return known;
}

namespace {

// An extension's types need a case here, because the default lets a type through on every
// connection. Pairing needs both flags, so pair without tls is still refused.
bool agreed_on(MessageType type, const Features& agreed) {
  switch (type) {
    case MessageType::FILE_DIGEST:
      return agreed.late_digest;
    case MessageType::BATCH_OFFER:
      return agreed.batch;
    case MessageType::CANCEL:
      return agreed.cancel;
    case MessageType::SEALED_HELLO:
      return agreed.tls;
    case MessageType::PAIR_COMMIT:
    case MessageType::PAIR_REVEAL:
    case MessageType::PAIR_RESULT:
      return agreed.pair && agreed.tls;
    default:
      return true;
  }
}

}  // namespace

Message Message::from_bytes(std::string_view header_bytes, const Features& agreed) {
  Json header;
  try {
    header = parse_json(header_bytes);
  } catch (const JsonTextError& e) {
    throw ProtocolError(std::string("Invalid message header: ") + e.what());
  }
  if (!header.is_object()) throw ProtocolError("Invalid message header: not a JSON object");
  auto type_it = header.find("type");
  if (type_it == header.end()) throw ProtocolError("Invalid message header: no type");
  std::optional<MessageType> type;
  if (type_it->is_number_integer() || type_it->is_number_unsigned()) {
    // An unsigned value of 2^62 or more is not converted and leaves `type` empty, so it ends in
    // the same error as an unknown number.
    if (!type_it->is_number_unsigned() || type_it->get<std::uint64_t>() < (1ull << 62))
      type = message_type_from_int(type_it->get<std::int64_t>());
    if (type && !agreed_on(*type, agreed)) type.reset();
  }
  if (!type) {
    // The offending value goes into a console line: keep it short.
    constexpr std::size_t SHOWN = 64;
    // Escaping to ASCII means the cut at 64 cannot split a multi-byte character, and `replace`
    // keeps invalid UTF-8 from throwing here.
    std::string shown = type_it->dump(-1, ' ', true, Json::error_handler_t::replace);
    if (shown.size() > SHOWN) shown = shown.substr(0, SHOWN) + "...";
    throw ProtocolError("Invalid message type: " + shown);
  }
  Message m{*type, Json::object()};
  // A header without a payload reads as an empty object. A payload that is present is taken
  // whatever its JSON type, so code that looks for members has to check for an object first.
  if (auto p = header.find("payload"); p != header.end()) m.payload = std::move(*p);
  return m;
}

Json to_dict(const FileInfo& info) {
  Json j = Json::object();
  j["name"] = info.name;
  j["size"] = info.size;
  j["path"] = info.path;
  // A missing checksum is written as null, but a missing mtime is left out; file_info_from_dict()
  // mirrors this by accepting a null checksum and refusing a null mtime.
  j["checksum"] = info.checksum ? Json(*info.checksum) : Json(nullptr);
  j["is_dir"] = info.is_dir;
  if (info.mtime_ns) j["mtime"] = *info.mtime_ns;
  return j;
}

FileInfo file_info_from_dict(const Json& obj, const Features& agreed) {
  if (!obj.is_object()) throw ProtocolError("Invalid file description: not a JSON object");
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const auto& k = it.key();
    if (k != "name" && k != "size" && k != "path" && k != "checksum" && k != "is_dir" &&
        !(k == "mtime" && agreed.mtime))
      throw ProtocolError("Invalid file description: unexpected member '" + k + "'");
  }
  // This has to come before the obj[...] reads below: on a const JSON object, operator[] with a
  // missing key is undefined behaviour.
  for (const char* required : {"name", "size", "path"})
    if (!obj.contains(required))
      throw ProtocolError(std::string("Invalid file description: missing '") + required + "'");
  FileInfo f;
  const Json& name = obj["name"];
  const Json& size = obj["size"];
  const Json& path = obj["path"];
  if (!name.is_string()) throw ProtocolError("Invalid file description: 'name' must be text");
  if (!path.is_string()) throw ProtocolError("Invalid file description: 'path' must be text");
  // Each test stops a different value: 5.0 fails the first, 2^63 the second and -1 the third. What
  // passes fits std::int64_t, so the conversion below cannot wrap.
  if (!(size.is_number_integer() || size.is_number_unsigned()) ||
      (size.is_number_unsigned() && size.get<std::uint64_t>() > 0x7FFFFFFFFFFFFFFFull) ||
      (size.is_number_integer() && size.get<std::int64_t>() < 0))
    throw ProtocolError("Invalid file description: 'size' must be a whole number of bytes");
  f.name = name.get<std::string>();
  f.path = path.get<std::string>();
  f.size = size.get<std::int64_t>();
  if (auto c = obj.find("checksum"); c != obj.end() && !c->is_null()) {
    if (!c->is_string()) throw ProtocolError("Invalid file description: 'checksum' must be text");
    f.checksum = c->get<std::string>();
  }
  if (auto d = obj.find("is_dir"); d != obj.end()) {
    if (!d->is_boolean())
      throw ProtocolError("Invalid file description: 'is_dir' must be true or false");
    f.is_dir = d->get<bool>();
  }
  if (auto t = obj.find("mtime"); t != obj.end()) {
    // Signed: a file may be older than 1970.
    if (!t->is_number_integer() ||
        (t->is_number_unsigned() && t->get<std::uint64_t>() > 0x7FFFFFFFFFFFFFFFull))
      throw ProtocolError(
          "Invalid file description: 'mtime' must be a whole number of nanoseconds");
    f.mtime_ns = t->get<std::int64_t>();
  }
  return f;
}

namespace {

// Headers up to this long are read whole at once and parsed where they arrive: a
// millisecond of the loop at most. Longer ones grow as their bytes arrive, count against
// the budget, and are parsed by a worker (ten megabytes take most of a second).
constexpr std::size_t SMALL_HEADER = 64 * 1024;
// What a header's buffer holds first; it doubles as the bytes arrive. Most headers fit.
constexpr std::size_t FIRST_HEADER_READ = 4096;

// The memory that long headers being read hold, across every connection and loop. Never
// destroyed: a frame may give back its share while the process ends.
struct HeaderBudget {
  // Shared by the list and the waiting coroutine, so the coroutine can still read `done` after a
  // grant has erased the entry from the list.
  struct Waiter {
    std::size_t bytes;  // asked for
    std::size_t held;   // held already by the frame that waits
    std::shared_ptr<AsyncValue<bool>> granted;
    bool done = false;
  };
  std::mutex mutex;
  std::size_t limit = HEADER_MEMORY_BUDGET;
  // Includes bytes granted to a waiter that has not resumed yet.
  std::size_t used = 0;
  // Sum of `held` over the listed waiters. grow() compares it with `used` to see whether anyone is
  // left who could give bytes back.
  std::size_t held_by_waiters = 0;
  std::list<std::shared_ptr<Waiter>> waiters;

  static HeaderBudget& get() {
    static auto* budget = new HeaderBudget;
    return *budget;
  }
  // The caller holds the mutex. The walk goes on past a waiter that does not fit, so a small
  // request can be granted before a larger, older one.
  void grant_waiting_locked() {
    for (auto it = waiters.begin(); it != waiters.end();) {
      auto& w = **it;
      if (used + w.bytes > limit) {
        ++it;
        continue;
      }
      used += w.bytes;
      held_by_waiters -= w.held;
      w.done = true;
      w.granted->set(true);
      it = waiters.erase(it);
    }
  }
  void give_back(std::size_t bytes) {
    std::lock_guard lock(mutex);
    used -= bytes;
    grant_waiting_locked();
  }
};

// The budget one frame being read holds; given back when it goes.
class HeaderHold {
 public:
  HeaderHold() = default;
  HeaderHold(const HeaderHold&) = delete;
  HeaderHold& operator=(const HeaderHold&) = delete;
  ~HeaderHold() {
    if (bytes_) HeaderBudget::get().give_back(bytes_);
  }

  // Holds `more` bytes more, waiting while the budget has no room. When every byte held is
  // held by frames that wait like this one, no room will come: this frame gives up.
  asio::awaitable<void> grow(std::size_t more) {
    auto& budget = HeaderBudget::get();
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<HeaderBudget::Waiter> waiter;
    {
      // The lock ends with this block, before the wait: suspending with the mutex held would block
      // every other frame that needs the budget.
      std::lock_guard lock(budget.mutex);
      if (budget.used + more <= budget.limit) {
        budget.used += more;
        bytes_ += more;
        co_return;
      }
      // With a limit of 100, A holds 40 and B holds 50. A asks for 40 and waits, since B can still
      // finish. B then asks for 50: used 90 equals 40 + 50, so B throws, its destructor returns
      // 50, and A is granted, leaving 80 used. A first request larger than the whole limit also
      // ends here when nothing is in use, instead of waiting forever.
      if (budget.used == budget.held_by_waiters + bytes_)
        throw ProtocolError("Too many large messages at once; the header memory is used up");
      waiter = std::make_shared<HeaderBudget::Waiter>(
          HeaderBudget::Waiter{more, bytes_, AsyncValue<bool>::create(executor)});
      budget.waiters.push_back(waiter);
      budget.held_by_waiters += bytes_;
    }
    try {
      co_await waiter->granted->wait();
    } catch (...) {
      std::lock_guard lock(budget.mutex);
      // The wait can fail after the grant but before this frame resumes. Then `used` already
      // includes `more` while bytes_ does not, so the destructor would not return it. In the other
      // case only the waiter is withdrawn; bytes held earlier stay counted until the destructor
      // runs.
      if (waiter->done) {
        budget.used -= more;  // granted as this frame gave up
        budget.grant_waiting_locked();
      } else {
        budget.waiters.remove(waiter);
        budget.held_by_waiters -= bytes_;
      }
      throw;
    }
    bytes_ += more;
  }

 private:
  std::size_t bytes_ = 0;
};

}  // namespace

std::size_t header_memory_in_use() {
  auto& budget = HeaderBudget::get();
  std::lock_guard lock(budget.mutex);
  return budget.used;
}

void set_header_memory_budget(std::size_t bytes) {
  auto& budget = HeaderBudget::get();
  std::lock_guard lock(budget.mutex);
  budget.limit = bytes ? bytes : HEADER_MEMORY_BUDGET;
  // A raised limit can let waiters in at once. A lowered one takes nothing back, so `used` may
  // stay above it for a while.
  budget.grant_waiting_locked();
}

namespace {

// `greeting`: the connection's first message, held to MAX_GREETING_HEADER_SIZE.
asio::awaitable<std::optional<Message>> read_frame(Link& socket, Features agreed, bool greeting) {
  std::array<unsigned char, 4> prefix{};
  auto [ec, n] =
      co_await asio::async_read(socket, asio::buffer(prefix), asio::as_tuple(asio::use_awaitable));
  (void)n;
  // An end inside the prefix, even after one to three bytes, counts as the end of the stream and
  // not as an error.
  if (ec == asio::error::eof) co_return std::nullopt;
  if (ec) throw system_error(ec);
  const std::uint32_t length = (std::uint32_t(prefix[0]) << 24) | (std::uint32_t(prefix[1]) << 16) |
                               (std::uint32_t(prefix[2]) << 8) | std::uint32_t(prefix[3]);
  if (length > MAX_HEADER_SIZE) throw ProtocolError("Header too large");
  // This limit equals SMALL_HEADER, so a greeting is parsed in place and never draws on the
  // budget.
  if (greeting && length > MAX_GREETING_HEADER_SIZE)
    throw ProtocolError("Greeting too large: a header of " + std::to_string(length) +
                        " bytes announced, at most " + std::to_string(MAX_GREETING_HEADER_SIZE));
  // A length alone costs nothing: the buffer grows as the bytes come. Only long headers
  // count against the budget; a short one is at most SMALL_HEADER whatever happens.
  HeaderHold hold;
  std::string header;
  std::size_t got = 0;
  while (got < length) {
    if (got == header.size()) {
      // A length of 100000 gives buffers of 4096, 8192, 16384, 32768, 65536 and then 100000 bytes.
      // Only each increase is asked of the budget, and before the resize, so memory is counted
      // before it is taken.
      const std::size_t size =
          std::min<std::size_t>(length, std::max(2 * header.size(), FIRST_HEADER_READ));
      if (length > SMALL_HEADER) co_await hold.grow(size - header.size());
      header.resize(size);
    }
    auto [ec2, n2] =
        co_await socket.async_read_some(asio::buffer(header.data() + got, header.size() - got),
                                        asio::as_tuple(asio::use_awaitable));
    got += n2;
    if (ec2 == asio::error::eof) co_return std::nullopt;
    if (ec2) throw system_error(ec2);
  }
  if (length <= SMALL_HEADER) co_return Message::from_bytes(header, agreed);
  // The task in its own statement: GCC 12 destroys a lambda made inside a co_await
  // expression twice.
  auto parse = run_blocking(
      [text = std::move(header), agreed] { return Message::from_bytes(text, agreed); });
  co_return co_await std::move(parse);
}

}  // namespace

asio::awaitable<std::optional<Message>> read_message(Link& socket, Features agreed) {
  return read_frame(socket, agreed, false);
}

asio::awaitable<std::optional<Message>> read_greeting(Link& socket) {
  // Nothing is agreed yet, so the empty Features make every extension type invalid in a greeting.
  return read_frame(socket, {}, true);
}

asio::awaitable<void> write_message(Link& socket, const Message& message) {
  // asio::buffer() does not own the bytes; this local keeps them alive until the write completes.
  std::string frame = message.to_bytes();
  co_await asio::async_write(socket, asio::buffer(frame), asio::use_awaitable);
}

asio::awaitable<void> write_frame(Link& socket, const std::string& frame,
                                  std::chrono::milliseconds stall_limit) {
  StallGuard guard(socket.socket(), stall_limit);
  try {
    // Writing piece by piece lets the guard hear of each partial write, so a slow reader that
    // keeps taking bytes is not held to a limit on the total time.
    for (std::size_t done = 0; done < frame.size();) {
      const std::size_t n = co_await socket.async_write_some(
          asio::buffer(frame.data() + done, frame.size() - done), asio::use_awaitable);
      done += n;
      guard.progress(n);
    }
  } catch (...) {
    guard.rethrow();
  }
}

asio::awaitable<void> write_message(Link& socket, const Message& message,
                                    std::chrono::milliseconds stall_limit) {
  // The temporary frame lives until the end of this full expression, so it outlasts the write that
  // refers to it.
  co_await write_frame(socket, message.to_bytes(), stall_limit);
}

}  // namespace lumvex
