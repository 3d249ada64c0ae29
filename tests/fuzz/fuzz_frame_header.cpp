// The header of a frame as any peer can send it, decoded as read_message decodes it. What
// we accept must be a message we can send on ourselves: written back, it gets the prefix
// its length needs and reads back the same.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/wire/protocol.h"
#include "fuzz_check.h"

using namespace lumvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  std::optional<Message> message;
  try {
    message = Message::from_bytes(header);
  } catch (const ProtocolError&) {
    return 0;  // refused like any malformed frame; anything else escaping is a fault
  }
  FUZZ_CHECK(message_type_from_int(static_cast<int>(message->type)) == message->type);

  const std::string frame = message->to_bytes();
  FUZZ_CHECK(frame.size() >= 4);
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(
                                             static_cast<unsigned char>(frame[i])); };
  const std::uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  FUZZ_CHECK(length == frame.size() - 4);
  FUZZ_CHECK(length <= MAX_HEADER_SIZE);

  const Message again = Message::from_bytes(std::string_view(frame).substr(4));
  FUZZ_CHECK(again.type == message->type);
  FUZZ_CHECK(again.payload == message->payload);
  return 0;
}
