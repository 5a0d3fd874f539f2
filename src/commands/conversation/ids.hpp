// Identifiers issued for new conversations, messages and operations.
#pragma once

#include <string>

namespace halcyra::commands {

// A random version-4 UUID from the operating system's random source, in its 36-character
// lower-case hyphenated form.
std::string new_uuid_v4();

}  // namespace halcyra::commands
