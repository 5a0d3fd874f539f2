// What the database client calls of hiredis beyond its own header's functions.
#pragma once

#include <cstddef>

namespace halcyra::platform {

// hiredis's sdsMakeRoomFor: the reader's buffer (an sds) with room for `more` bytes past its
// length, moved where the room needed it; null when the library is not loaded or the room
// could not be had, and the buffer then stays as it was.
char* hiredis_make_room(char* buffer, std::size_t more);

}  // namespace halcyra::platform
