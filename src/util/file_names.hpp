// Names made from data: a file or folder named after a requirement's subject, a tab, a title, a
// sheet, a backup's or a download's name. The one way such a name is made, so that no data can
// name another file than the one meant (a NUL that cuts the name, a "/" that leads elsewhere)
// nor be too long for the system.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halcyra::util {

// The system's limit on one name, in bytes.
inline constexpr std::size_t kFileNameBytes = 255;

// One file or folder name made from `name` and `ending`: what a name cannot hold becomes "_"
// (NUL, "/", the control characters U+0000 to U+001F and U+007F to U+009F), bytes that are not
// UTF-8 become U+FFFD, and the whole is cut to kFileNameBytes on a character boundary, keeping
// its end: `ending` whole when given (what the program adds: an extension, a time stamp and an
// extension), else the name's own extension (its last "." and at most 16 bytes after it). An
// empty name, "." and ".." become "_". The result is valid UTF-8 and never empty.
std::string file_name_from_data(std::string_view name, std::string_view ending = {});

// A path or name a command acts on, exactly as given: "a.txt ", " a.txt" and "u.txt\n" are
// other files than "a.txt" and "u.txt", so it is never trimmed. Empty when `given` is Unicode
// white space alone, which the commands refuse as no name (or take as none when optional).
std::string name_as_given(std::string_view given);

}  // namespace halcyra::util
