#include "ipc/command_table.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "util/hash.hpp"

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

// An open-addressing index of the rows by name, worked out by the compiler: a start builds no
// index of its own, and a lookup hashes the name once and compares it with a row or two.
constexpr std::size_t kSlots = 4096;  // a power of two, over four times the rows
constexpr std::uint16_t kEmpty = 0xffff;
static_assert(kCount < kEmpty && kCount * 4 <= kSlots);
constexpr auto kIndex = [] {
  std::array<std::uint16_t, kSlots> slots{};
  for (auto& slot : slots) slot = kEmpty;
  for (std::size_t row = 0; row < kCount; ++row) {
    std::size_t at = util::fnv1a(kCommands[row].name) & (kSlots - 1);
    while (slots[at] != kEmpty) {
      // A name listed twice stops the build here.
      if (kCommands[slots[at]].name == kCommands[row].name) throw "a command is listed twice";
      at = (at + 1) & (kSlots - 1);
    }
    slots[at] = static_cast<std::uint16_t>(row);
  }
  return slots;
}();

// The row of that name; kCount for names outside the table.
std::size_t row_of(std::string_view name) {
  for (std::size_t at = util::fnv1a(name) & (kSlots - 1);; at = (at + 1) & (kSlots - 1)) {
    const std::uint16_t row = kIndex[at];
    if (row == kEmpty) return kCount;
    if (kCommands[row].name == name) return row;
  }
}
}  // namespace

CommandTable::CommandTable() {
  entries_.reserve(kCount);
  for (const auto& row : kCommands)
    entries_.push_back({row.name, row.mode, row.area, nullptr, {}, {}});
}

void CommandTable::bind(std::string_view name, Handler handler, std::source_location where) {
  const std::size_t row = row_of(name);
  if (row == kCount) throw std::logic_error("no such command: " + std::string(name));
  auto& entry = entries_[row];
  if (entry.handler) throw std::logic_error("command bound twice: " + std::string(name));
  entry.handler = std::move(handler);
  entry.bound_at = where;
}

void CommandTable::bind_declared(std::string_view name, Handler handler,
                                 std::function<std::vector<ArgShape>()> arguments,
                                 std::source_location where) {
  bind(name, std::move(handler), where);
  entries_[row_of(name)].arguments = std::move(arguments);
}

void CommandTable::require_declared() const {
  for (const CommandEntry& entry : entries_)
    if (entry.handler && !entry.arguments)
      throw std::logic_error("command " + std::string(entry.name) +
                             " is bound without declaring its arguments, at " +
                             entry.bound_at.file_name() + ":" +
                             std::to_string(entry.bound_at.line()));
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  const std::size_t row = row_of(name);
  return row == kCount ? nullptr : &entries_[row];
}

std::string unbound_command_text(std::string_view name) {
  return "command " + std::string(name) + " is not available in this build";
}

}  // namespace halcyra::ipc
