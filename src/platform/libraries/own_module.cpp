#include "platform/libraries/own_module.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "platform/process/child_process.hpp"
#include "util/error.hpp"

namespace halcyra::platform {

OwnModule load_own_module(std::string_view file_name, const char* build_dir,
                          const std::function<bool(void*)>& accept, std::string_view kind,
                          std::string_view unavailable) {
  std::vector<std::filesystem::path> candidates{current_executable().parent_path() / file_name};
  if (build_dir) candidates.push_back(std::filesystem::path(build_dir) / file_name);
  std::string errors;
  for (const auto& path : candidates) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* error = ::dlerror();
      errors = error ? error : path.string();
      continue;
    }
    if (accept(handle)) return {handle, {}};
    errors = path.string() + " is not a " + std::string(kind) + " module of this version";
  }
  std::string searched;
  for (const auto& path : candidates)
    searched += (searched.empty() ? "" : ", ") + path.parent_path().string();
  return {nullptr, std::string(unavailable) + ": cannot load " + std::string(file_name) +
                       (errors.empty() ? " (not found in " + searched + ")" : " (" + errors + ")")};
}

OwnModuleSymbols::OwnModuleSymbols(std::string_view file_name, const char* build_dir,
                                   std::vector<const char*> names, std::string_view kind,
                                   std::string_view unavailable) {
  std::vector<void*> found(names.size());
  OwnModule module = load_own_module(
      file_name, build_dir,
      [&](void* handle) {
        for (std::size_t i = 0; i < names.size(); ++i) {
          found[i] = ::dlsym(handle, names[i]);
          if (!found[i]) return false;
        }
        return true;
      },
      kind, unavailable);
  if (module.handle)
    symbols_ = std::move(found);
  else
    failure_ = std::move(module.failure);
}

void OwnModuleSymbols::require() const {
  if (!loaded()) throw util::Error(failure_);
}

std::optional<std::filesystem::path> find_own_program(std::string_view file_name,
                                                      const char* build_dir) {
  std::vector<std::filesystem::path> candidates{current_executable().parent_path() / file_name};
  if (build_dir) candidates.push_back(std::filesystem::path(build_dir) / file_name);
  for (const auto& path : candidates) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0)
      return path;
  }
  return std::nullopt;
}

}  // namespace halcyra::platform
