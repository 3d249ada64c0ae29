#pragma once
// What a name that came from a peer may become on this computer. No network code here, so
// the Windows rules can be built and run on their own under Wine.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/api/names.h"
#include "core/support/errors.h"

namespace lumvex {

enum class NameRules { posix, windows };

// Data that is not verified yet waits under ".{name}.lumvex-part"; a later start removes
// such files when nobody holds them.
inline constexpr const char* PARTIAL_SUFFIX = ".lumvex-part";

// Longest name most file systems take for one component, in bytes.
inline constexpr std::size_t MAX_COMPONENT_BYTES = 255;

// Whether `file_name` has the form of a partial file.
bool is_partial_name(const std::string& file_name);

// The partial name for the file `name`: ".{name}.lumvex-part", then ".{name}_1.lumvex-part"...
// for `counter` 1, 2... (receives of one name at once), with the name cut at a character
// boundary where the whole would be longer than a file system takes.
std::string partial_name(const std::string& name, int counter);

// The final path component of a peer-supplied name under `rules`. Throws ProtocolError
// when nothing usable remains: "", ".", "..", a NUL; under the Windows rules also a name
// with a drive or stream colon, a reserved device name (CON, NUL, COM1...), a character
// Windows refuses, or a trailing dot or space (Windows drops those, so "a.txt." would
// land on "a.txt" and ".. " on ".."). Under both rules a name of the partial-file form is
// refused too: a finished file under it would pass for a leftover and be removed.
std::string final_component(const std::string& name, NameRules rules);

// The same under this platform's rules.
std::string final_component(const std::string& name);

// Whether `name` holds a character that reorders the text shown around it: a bidirectional
// embedding, override or isolate (U+202A-U+202E, U+2066-U+2069) or mark (U+200E, U+200F,
// U+061C). With one, "invoice<U+202E>fdp.exe" shows as "invoiceexe.pdf".
bool has_bidi_control(std::string_view name);

// Whether `c` is an invisible format character (Unicode 14's category Cf): zero-width
// spaces and joiners, bidirectional controls, soft hyphens, tags.
bool is_format_character(char32_t c);

// "{stem}_{counter}{suffix}" candidates for a name: counter 0 gives the name itself. The
// suffix runs from the last dot, unless that dot is the name's first or last character.
// Never longer than MAX_COMPONENT_BYTES when the name is not: the stem is cut (at a
// character boundary) to make room for the number.
std::string numbered_name(const std::string& name, int counter);

// The length of `text` cut to at most `most` bytes without splitting a UTF-8 character.
std::size_t cut_at_character(const std::string& text, std::size_t most);

// The first candidate for `name` in `folder`, from numbered_name(name, counter) on, that no
// entry (dangling links included) holds yet; `counter` is left at that candidate's number.
// Only a look: the caller still has to take the name without replacing anything.
std::filesystem::path next_free_name(const std::filesystem::path& folder, const std::string& name,
                                     int& counter);

}  // namespace lumvex
