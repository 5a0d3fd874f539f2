// What the rest of one open container will ask of the reader's stacks of waiting elements,
// found by a quick look over its text before the reader reads it: a stack that grew large is
// then given its room once, the room it will use, instead of doubling, where the old block, the
// new one and the room never used together came to half again the value's size.
#pragma once

#include <cstddef>

namespace halcyra::json {

struct StackNeed {
  std::size_t values = 0;   // most elements the value stack will hold beyond what it holds now
  std::size_t members = 0;  // the same for the member stack
  std::size_t own = 0;      // members the innermost open container still gets
  const char* until = nullptr;  // where the look ended
};

// A container open when the look starts, outermost first: its kind, whether it packs its bytes
// still, and how many elements or members (or bytes) it has so far.
struct OpenContainer {
  bool object = false;
  bool packing = false;
  std::size_t count = 0;
};

// Looks from `at` (inside the innermost of `open`: past an element, or an object's key) as the
// reader will read on: elements of arrays and members of objects wait on their stacks while
// their container is open, and with `pack_bytes` an array's integers 0-255 wait on none until
// another element comes. Ends where the outermost container ends, where the stack looked for
// (`members` or not) has let go of half of the `stack_size` elements it holds now (a later
// growth is looked at then), where what the text holds (counted low, in the unit of held.hpp)
// passes `room` held bytes (the budget left; 0: no bound) or nesting passes `levels` more levels:
// the reader refuses those. Text that is not JSON gives a need of no use but does no harm: the
// reader stops at its fault.
StackNeed stack_need(const char* at, const char* end, const OpenContainer* open,
                     std::size_t open_count, bool members, std::size_t stack_size,
                     bool pack_bytes, std::size_t room, std::size_t levels);

}  // namespace halcyra::json
