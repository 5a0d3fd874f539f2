#pragma once

#include "ipc/command_table.hpp"

namespace halcyra::i18n {

// get_system_language, get_i18n_settings, save_i18n_settings.
void register_i18n_commands(ipc::CommandTable& table);

}  // namespace halcyra::i18n
