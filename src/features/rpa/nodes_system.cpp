#include "features/rpa/nodes_system.hpp"

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "features/rpa/node_offload.hpp"
#include "features/rpa/node_results.hpp"
#include "platform/child_process.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"

namespace halcyra::rpa {

void rpa_lock_screen() {
  const std::vector<std::vector<std::string>> ways = {{"loginctl", "lock-session"},
                                                      {"xdg-screensaver", "lock"}};
  std::optional<int> last_code;
  for (const auto& argv : ways) {
    if (!platform::find_on_path(argv[0])) continue;
    platform::ChildOptions options;
    options.argv = argv;
    platform::ChildResult result;
    try {
      result = platform::run_child_to_end(options, std::nullopt);
    } catch (const std::system_error& e) {
      throw util::Error("锁定屏幕失败：" + util::os_error_text(e.code()));
    }
    if (result.exit_code == 0) return;
    last_code = result.exit_code;
  }
  if (!last_code) throw util::Error("锁定屏幕失败：program not found");
  throw util::Error("锁定屏幕失败，退出码 " + std::to_string(static_cast<std::int32_t>(*last_code)));
}

std::optional<RpaNodeOutput> rpa_system_nodes(RpaExecutionContext& context, const RpaNode& node) {
  if (node.kind == "lockScreen") {
    rpa_run_blocking(context, [] {
      rpa_lock_screen();
      return 0;
    });
    return rpa_node_output_from_message("屏幕已锁定");
  }
  return std::nullopt;
}

}  // namespace halcyra::rpa
