// The device console's shell: one command on one device through adb, answered with what it
// printed. Also the replies every device command makes of a finished adb run, and the check
// that a device is attached before work that adb would not refuse on its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "features/adb/adb.hpp"
#include "features/scrcpy_link/reply.hpp"
#include "features/scrcpy_link/wireless.hpp"

namespace halcyra::scrcpy_link {

// Whether a run ended well as far as a reply goes: exit code 0, or stopped only because its
// output passed what a reply shows; never a run stopped at its time limit.
bool run_ended_well(const adb::AdbRun& run);

// A run that did not end well as a failure: the printed text (adb's own "error: device 'X'
// not found" for a device that is not attached), or "失败，退出码 …" when it printed nothing.
LinkReply failed_run_reply(const adb::AdbRun& run);

// Success on exit code 0 with message the printed text (or default_message when blank);
// otherwise failed_run_reply.
LinkReply reply_from_output(const adb::AdbRun& run, const std::string& default_message);

// adb's own word on whether the device is attached: "adb -s SERIAL get-state", one question
// to the adb server (no round trip to the device). Nothing when adb answers a state, else
// adb's text ("error: device 'X' not found", "error: device offline", its start failure).
// Never throws. For work that adb would not refuse at once for a missing device: one that
// waits for it ("- waiting for device -") or one started without waiting for its end.
std::optional<std::string> device_absent_text(const std::filesystem::path& adb,
                                              const adb::AdbServer& server,
                                              const std::string& serial);
// The same through the console's adb; throws util::Error with that text.
void require_device_attached(app::App& app, const AdbTarget& target, const std::string& serial);

// The reply of a finished shell run: output always the printed text.
LinkReply shell_reply(const adb::AdbRun& run);

LinkReply run_link_shell(app::App& app, const std::string& serial, const std::string& command,
                         const std::optional<std::string>& host,
                         const std::optional<std::uint16_t>& port);

}  // namespace halcyra::scrcpy_link
