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

// The room reserve_within gives a buffer that must hold `need` bytes within `budget`: the
// smallest of the budget halved again and again (budget, budget/2, budget/4, …) that holds
// them, so the buffer doubles on its way and its last growth, to the budget itself, comes once
// half of it arrived. Never past the budget (save for a `need` already past it).
inline std::size_t room_within(std::size_t need, std::size_t budget) {
  if (need >= budget) return need;
  std::size_t room = budget;
  while (room / 2 >= need) room /= 2;
  return room;
}

// Room for `more` bytes in a buffer the caller keeps within `budget` (it checked fits_within
// first), grown as the bytes arrive: what is reserved ahead of them is never more than what
// arrived, so a budget (a body's declared length) that its bytes never fill holds only about
// twice what came, however large it was declared, and many such buffers at once hold about
// twice their bytes. The last growth copies half the budget into the whole of it: a buffer
// grown by plain doubling would copy itself near the budget into twice its size instead.
template <class Buffer>
void reserve_within(Buffer& buffer, std::size_t more, std::size_t budget) {
  const std::size_t need = buffer.size() + more;
  if (need <= buffer.capacity()) return;
  buffer.reserve(room_within(need, budget));
}

}  // namespace halcyra::util
