// Actions a controlling peer asks this host to carry out beyond input: lock the session,
// restart the machine, and switch the capture of sound or the microphone.
#pragma once

#include <string>
#include <vector>

namespace halcyra::app {
class App;
}

namespace halcyra::remote_desktop {

// Runs the named action. Throws util::Error with the reason, "不认识的操作: " and the name for
// one it does not know.
void rd_run_action(app::App& app, const std::string& name);

// Starts the program without waiting; a watcher reports a non-zero exit as
// "remote-desktop:error". Throws util::Error "启动 <program> 失败: …".
void rd_spawn_program(app::App& app, const std::string& program,
                      const std::vector<std::string>& args);

}  // namespace halcyra::remote_desktop
