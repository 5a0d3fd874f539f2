#include "ipc/command_table.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>

namespace halcyra::ipc {

namespace {
struct Row {
  std::string_view name;
  CommandMode mode;
  int area;
};
constexpr Row kCommands[] = {
#include "ipc/command_names.inc"
};
constexpr std::size_t kCount = std::size(kCommands);

// The rows' positions in the order of their names, worked out by the compiler: a lookup is a
// binary search over them, and a start builds no index of its own.
constexpr auto kByName = [] {
  std::array<std::uint16_t, kCount> order{};
  for (std::size_t i = 0; i < kCount; ++i) order[i] = static_cast<std::uint16_t>(i);
  std::sort(order.begin(), order.end(),
            [](std::uint16_t a, std::uint16_t b) { return kCommands[a].name < kCommands[b].name; });
  return order;
}();
static_assert(kCount < 65536);
static_assert(std::adjacent_find(kByName.begin(), kByName.end(), [](std::uint16_t a, std::uint16_t b) {
                return kCommands[a].name == kCommands[b].name;
              }) == kByName.end(),
              "a command is listed twice");

// The row of that name; kCount for names outside the table.
std::size_t row_of(std::string_view name) {
  const auto* at = std::lower_bound(kByName.begin(), kByName.end(), name,
                                    [](std::uint16_t row, std::string_view wanted) {
                                      return kCommands[row].name < wanted;
                                    });
  return at != kByName.end() && kCommands[*at].name == name ? *at : kCount;
}
}  // namespace

CommandTable::CommandTable() {
  entries_.reserve(kCount);
  for (const auto& row : kCommands) entries_.push_back({row.name, row.mode, row.area, nullptr, {}});
}

void CommandTable::bind(std::string_view name, Handler handler, std::source_location where) {
  const std::size_t row = row_of(name);
  if (row == kCount) throw std::logic_error("no such command: " + std::string(name));
  auto& entry = entries_[row];
  if (entry.handler) throw std::logic_error("command bound twice: " + std::string(name));
  entry.handler = std::move(handler);
  entry.bound_at = where;
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  const std::size_t row = row_of(name);
  return row == kCount ? nullptr : &entries_[row];
}

std::string unbound_command_text(std::string_view name) {
  return "command " + std::string(name) + " is not available in this build";
}

}  // namespace halcyra::ipc
