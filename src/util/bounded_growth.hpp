// Growing a buffer that holds at most a budget (a peer's reply, a line, a body), so that one
// refused at its budget never held more than about the budget.
#pragma once

#include <algorithm>
#include <cstddef>

namespace halcyra::util {

// Whether `more` bytes still fit beside the `held` ones (the buffer's and whatever else the
// reader holds against the same budget). The reader refuses before it grows when not.
inline bool fits_within(std::size_t held, std::size_t more, std::size_t budget) {
  return held <= budget && more <= budget - held;
}

// Room for `more` bytes in a buffer the caller keeps within `budget` (it checked fits_within
// first). Doubled while small; once that would pass a quarter of the budget, the budget's
// whole room is taken at once: its pages cost nothing until written, and the growth's copy
// holds at most a quarter of the budget beside the buffer. A buffer grown by doubling alone
// would copy itself into twice its size near the budget and peak at twice the budget.
template <class Buffer>
void reserve_within(Buffer& buffer, std::size_t more, std::size_t budget) {
  const std::size_t need = buffer.size() + more;
  if (need <= buffer.capacity()) return;
  std::size_t room = std::max(buffer.capacity() * 2, need);
  if (room > budget / 4) room = std::max(budget, need);
  buffer.reserve(room);
}

}  // namespace halcyra::util
