#include "features/plugins/plugin_table.hpp"

#include <stdexcept>

namespace halcyra::plugins {

void PluginTable::bind(std::string_view name, ipc::Handler handler, std::source_location where) {
  auto [it, inserted] = index_.emplace(std::string(name), entries_.size());
  if (!inserted) throw std::logic_error("plug-in command bound twice: " + std::string(name));
  entries_.push_back({std::string(name), std::move(handler), where});
}

const PluginEntry* PluginTable::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &entries_[it->second];
}

}  // namespace halcyra::plugins
