/*
 * Builds the question's wording around the device's shown name; asking it and acting on the answer
 * are left to the caller.
 */
#include "gui/unencrypted_send.h"

#include "gui/device_labels.h"

namespace lumvex {

UnencryptedSendQuestion unencrypted_send_question(const Device& device) {
  const QString name = shown_name(device.name);
  // Fills title, text and remember by position, so keep the struct's order.
  return {"Not Encrypted",
          name + " is not encrypted: send anyway?\n\n" + name +
              " answered without encryption and has never been seen encrypted, so anyone on "
              "the network between you could read the file. It may run a program that does "
              "not encrypt, or someone may be in between.",
          "Don't ask again for " + name};
}

}  // namespace lumvex
