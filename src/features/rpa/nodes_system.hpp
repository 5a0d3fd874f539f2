// The kinds of the system family built so far: locking the workstation (loginctl
// lock-session, else xdg-screensaver lock), where an application is installed (appPath) and
// asking it to quit (quitApp), and files through the clipboard (clipboardFile puts one on it,
// clipboardFiles lists the copied ones, pasteClipboard copies them into a folder). The
// family's other kinds answer that they are not built yet.
#pragma once

#include <chrono>
#include <optional>

#include "features/rpa/runner.hpp"

namespace halcyra::rpa {

std::optional<RpaNodeOutput> rpa_system_nodes(RpaExecutionContext& context, const RpaNode& node);

// How long a locking program may run when the node gives no shorter limit, and how long one
// asked to end (SIGTERM) has before its tree is killed.
inline constexpr std::chrono::milliseconds kLockScreenLimit{std::chrono::seconds(60)};
inline constexpr std::chrono::milliseconds kLockScreenEndGrace{1000};

// Locks the session: "锁定屏幕失败：program not found" when neither program is installed;
// when every program tried fails, "锁定屏幕失败：" and each one's "NAME：words" ("NAME 退出码 N"
// when it said nothing), loginctl's first, joined by "；". stop_fd (the node's stop: its limit, the run's stop;
// platform::StopFd) ends the running program as kLockScreenLimit does, SIGTERM first and its
// tree killed after kLockScreenEndGrace: platform::ChildStoppedError with what it said, for the
// node's limit to quote; util::Error "锁定屏幕失败：NAME 运行超过 N 秒未完成，已终止：…" at the
// limit.
void rpa_lock_screen(int stop_fd = -1);

}  // namespace halcyra::rpa
