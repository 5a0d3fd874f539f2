#pragma once

#include <string>
#include <string_view>

namespace halcyra::util {

// A name the system gives as bytes (a file name on Linux, a remote SFTP name), shown as valid
// UTF-8 that maps back to exactly those bytes: each byte that is not part of valid UTF-8 is
// written "\xhh" (two lower-case hex digits, 80 to ff), and a backslash that a valid name has in
// front of "x" and two such hex digits is written "\x5c", so a valid name is shown as it is
// unless it holds such a sequence, and no two names share a form. name_from_shown reads
// "\xHH" (80 to FF, or 5C, either case) back as its byte and leaves everything else as it is.
std::string shown_name(std::string_view bytes);
std::string name_from_shown(std::string_view text);

}  // namespace halcyra::util
