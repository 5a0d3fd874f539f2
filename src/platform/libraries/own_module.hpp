// Loading a module of this program's own (a shared library built beside it, such as the window
// host or the QR reader) the first time it is needed, so a start that never needs it maps
// neither the module nor the libraries behind it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halcyra::platform {

struct OwnModule {
  void* handle = nullptr;  // never closed: its code may run until the process ends
  std::string failure;     // why it could not be loaded, when handle is null
};

// Looks for file_name beside the program (where the build and an install put it), then in
// build_dir when one is given (test and benchmark programs live elsewhere). accept looks up what
// the caller needs in a loaded candidate and answers whether it is all there. The failure reads
// "<unavailable>: cannot load <file_name> (...)", naming what was wrong or where it looked;
// kind names the module in "<path> is not a <kind> module of this version".
OwnModule load_own_module(std::string_view file_name, const char* build_dir,
                          const std::function<bool(void*)>& accept, std::string_view kind,
                          std::string_view unavailable);

// The named symbols of a module of our own, loaded through load_own_module when the object is
// made and kept for the process: a function-local static of the module's one user, so that
// C++ makes it once whichever thread asks first. The module counts as loaded only with every
// symbol there.
class OwnModuleSymbols {
 public:
  OwnModuleSymbols(std::string_view file_name, const char* build_dir,
                   std::vector<const char*> names, std::string_view kind,
                   std::string_view unavailable);
  bool loaded() const { return !symbols_.empty(); }
  // The address of names[index]; null when the module was not loaded.
  void* at(std::size_t index) const { return loaded() ? symbols_[index] : nullptr; }
  // Why it was not loaded (see load_own_module).
  const std::string& failure() const { return failure_; }
  // Throws util::Error with the failure's text unless the module was loaded.
  void require() const;

 private:
  std::vector<void*> symbols_;
  std::string failure_;
};

// A helper program of this project (built beside the program, such as halcyra-sherpa): the
// executable file_name beside the running program, else in build_dir when one is given; none
// when neither holds an executable file of that name.
std::optional<std::filesystem::path> find_own_program(std::string_view file_name,
                                                      const char* build_dir);

}  // namespace halcyra::platform
