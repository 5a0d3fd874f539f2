// Identifiers issued for new records (conversations, messages, operations, windows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace halcyra::util {

// Fills the buffer from the operating system's random source (getrandom). Throws
// std::runtime_error when there is none.
void fill_random(void* buffer, std::size_t size);
std::uint32_t random_u32();

// A random version-4 UUID from the operating system's random source, in its 36-character
// lower-case hyphenated form.
std::string new_uuid_v4();

}  // namespace halcyra::util
