#include "ipc/command_table.hpp"

#include <stdexcept>

namespace halcyra::ipc {

namespace {
struct Row {
  const char* name;
  CommandMode mode;
  int area;
};
constexpr Row kCommands[] = {
#include "ipc/command_names.inc"
};
}  // namespace

CommandTable::CommandTable() {
  entries_.reserve(std::size(kCommands));
  for (const auto& row : kCommands) entries_.push_back({row.name, row.mode, row.area, nullptr, {}});
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    auto [it, inserted] = index_.emplace(entries_[i].name, i);
    if (!inserted) throw std::logic_error("command listed twice: " + std::string(entries_[i].name));
  }
}

void CommandTable::bind(std::string_view name, Handler handler, std::source_location where) {
  auto it = index_.find(name);
  if (it == index_.end()) throw std::logic_error("no such command: " + std::string(name));
  auto& entry = entries_[it->second];
  if (entry.handler) throw std::logic_error("command bound twice: " + std::string(name));
  entry.handler = std::move(handler);
  entry.bound_at = where;
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &entries_[it->second];
}

std::string unbound_command_text(std::string_view name) {
  return "command " + std::string(name) + " is not available in this build";
}

}  // namespace halcyra::ipc
