// The kinds of the system family built so far: locking the workstation (loginctl
// lock-session, else xdg-screensaver lock), where an application is installed (appPath) and
// asking it to quit (quitApp), and files through the clipboard (clipboardFile puts one on it,
// clipboardFiles lists the copied ones, pasteClipboard copies them into a folder). The
// family's other kinds answer that they are not built yet.
#pragma once

#include <optional>

#include "features/rpa/runner.hpp"

namespace halcyra::rpa {

std::optional<RpaNodeOutput> rpa_system_nodes(RpaExecutionContext& context, const RpaNode& node);

// Locks the session: "锁定屏幕失败：program not found" when neither program is installed,
// "锁定屏幕失败，退出码 N" when the last one tried fails.
void rpa_lock_screen();

}  // namespace halcyra::rpa
