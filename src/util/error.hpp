// The one error of fallible domain functions.
//
// A domain function (parsing, files, processes, SQL, protocols) that can fail throws
// util::Error whose text is final: the text the user sees, byte for byte. It returns its
// plain result otherwise: no failure records, no optional with an error out-parameter, no
// errno integers. A command that answers failures inside its result (an envelope such as
// {"success":false,"error":...}) catches util::Error once, where it builds that result;
// every other command lets it pass, and the invoke wrapper rejects with its text.
//
//   std::string read_text(const std::filesystem::path& path) {
//     std::ifstream in(path);
//     if (!in) throw util::Error("无法读取文件: " + path.string());
//     ...
//   }
//
// app::CommandError is the same error seen from a command body.
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

namespace halcyra::util {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An operating-system failure as Error "MESSAGE (os error N)", optionally behind a prefix.
[[noreturn]] void throw_os_error(int error_number, const std::string& prefix = "");
[[noreturn]] void throw_os_error(const std::error_code& code, const std::string& prefix = "");

}  // namespace halcyra::util
