// The device console's shell: one command on one device through adb, answered with what it
// printed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "features/adb/adb.hpp"
#include "features/scrcpy_link/reply.hpp"

namespace halcyra::scrcpy_link {

// Success on exit code 0 with message the printed text (or default_message when blank);
// otherwise a failure with the printed text (or "失败，退出码 …").
LinkReply reply_from_output(const adb::AdbRun& run, const std::string& default_message);

// The reply of a finished shell run: output always the printed text.
LinkReply shell_reply(const adb::AdbRun& run);

LinkReply run_link_shell(app::App& app, const std::string& serial, const std::string& command,
                         const std::optional<std::string>& host,
                         const std::optional<std::uint16_t>& port);

}  // namespace halcyra::scrcpy_link
