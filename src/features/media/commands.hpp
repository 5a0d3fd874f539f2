#pragma once

#include "ipc/command_table.hpp"

namespace halcyra::media {

// The video engine (video_engine_*), the screenshots (take_screenshot, the store, settings,
// permission and export commands); fills the screenshot shortcuts' capture slot.
void register_media_commands(ipc::CommandTable& table);

}  // namespace halcyra::media
