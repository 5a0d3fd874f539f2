// Pushing local files into a running session's device: copies, or installs for ".apk" files,
// with a progress event before and after each file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "features/adb/adb.hpp"
#include "app/app.hpp"

namespace halcyra::scrcpy {

struct SessionPushContext {
  std::string serial;
  adb::AdbServer adb_server;
  std::string push_target;
};

// Copies what a push needs out of the session registry. Throws "会话锁失败" or "投屏还没开始。".
SessionPushContext session_push_context(app::App& app, const std::string& scid);

// Answers the placed files' names joined with ", "; throws util::Error with the user's text
// (which, when some files failed, lists the placed and the failed ones).
std::string push_files_to_session(app::App& app, const std::string& scid,
                                  const std::vector<std::string>& paths,
                                  const std::optional<std::string>& target);

}  // namespace halcyra::scrcpy
