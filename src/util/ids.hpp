// Identifiers issued for new records (conversations, messages, operations, windows).
#pragma once

#include <string>

namespace halcyra::util {

// A random version-4 UUID from the operating system's random source, in its 36-character
// lower-case hyphenated form.
std::string new_uuid_v4();

}  // namespace halcyra::util
