#include "features/app_menu/window_projects.hpp"

#include "app/app.hpp"
#include "app/errors.hpp"

namespace halcyra::app_menu {

std::string normalize_project_path(std::string_view path) {
  std::string out(path);
  for (char& c : out)
    if (c == '\\') c = '/';
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

WindowProjectTable& WindowProjectTable::of(app::App& app) {
  return app.state_or_make<WindowProjectTable>();
}

app::PoisonMutex<std::map<std::string, WindowProjectEntry>>::Guard WindowProjectTable::lock() {
  return entries_.lock_or_reject(kTableLockBrokenText);
}

std::optional<std::string> WindowProjectTable::prune_and_find(
    const std::function<bool(const std::string&)>& window_exists, std::string_view calling_label,
    const AppMenuWindowProjectParams& params) {
  std::string wanted_path = normalize_project_path(params.project_path);
  auto guard = lock();
  std::erase_if(*guard, [&](const auto& item) { return !window_exists(item.first); });
  for (const auto& [label, entry] : *guard) {
    if (label == calling_label) continue;
    if (entry.project_id == params.project_id ||
        normalize_project_path(entry.project_path) == wanted_path)
      return label;
  }
  return std::nullopt;
}

void WindowProjectTable::set(WindowProjectEntry entry) {
  auto guard = lock();
  std::string label = entry.label;
  (*guard)[label] = std::move(entry);
}

void WindowProjectTable::remove(const std::string& label) {
  auto guard = lock();
  guard->erase(label);
}

std::optional<WindowProjectEntry> WindowProjectTable::get(const std::string& label) {
  auto guard = lock();
  auto it = guard->find(label);
  if (it == guard->end()) return std::nullopt;
  return it->second;
}

}  // namespace halcyra::app_menu
