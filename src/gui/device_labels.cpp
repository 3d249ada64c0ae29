#include "gui/device_labels.h"

#include <algorithm>
#include <map>

#include "core/api/names.h"

namespace lumvex {

QString shown_name(std::string_view name) {
  // Only the head is decoded: four bytes a character at most, and a few to spare for a
  // character cut in half.
  const std::size_t head = std::min(name.size(), std::size_t(SHOWN_NAME_MAX) * 4 + 4);
  // Format characters written out: an invisible one would make two names look alike, and a
  // bidirectional one would turn the rest of the line around.
  QString text = QString::fromStdString(escape_format_characters(name.substr(0, head)));
  bool cut = head < name.size();
  if (text.size() > SHOWN_NAME_MAX) {
    qsizetype keep = SHOWN_NAME_MAX - 1;
    if (text.at(keep - 1).isHighSurrogate()) --keep;  // never half a character
    text.truncate(keep);
    cut = true;
  }
  // A line break would make a menu entry or a notice title two lines.
  for (QChar& c : text)
    if (c.category() == QChar::Other_Control) c = QLatin1Char(' ');
  if (cut) text += QChar(0x2026);
  return text;
}

QStringList device_choices(const std::vector<Device>& devices,
                           const std::function<bool(const std::string& id)>& old_identity) {
  QStringList labels;
  for (const Device& d : devices) labels << shown_name(d.name);
  auto count = [&labels](const QString& label) { return labels.count(label); };
  // Namesakes by address first; what still looks alike, by whether its identity answers.
  QStringList next = labels;
  for (int i = 0; i < labels.size(); ++i)
    if (count(labels[i]) > 1) next[i] = labels[i] + " (" + shown_name(devices[i].host) + ")";
  labels = next;
  for (int i = 0; i < labels.size(); ++i) {
    const std::size_t at = static_cast<std::size_t>(i);
    if (count(labels[i]) > 1 && old_identity && old_identity(devices[at].id)) {
      next[i] = labels[i].endsWith(')') ? labels[i].chopped(1) + ", old identity)"
                                        : labels[i] + " (old identity)";
    }
  }
  labels = next;
  // Alike in every way the user can see: numbered, so that each can still be picked.
  std::map<QString, int> seen;
  for (QString& label : labels)
    if (count(label) > 1 && ++seen[label] > 1) label += " #" + QString::number(seen[label]);
  return labels;
}

}  // namespace lumvex
