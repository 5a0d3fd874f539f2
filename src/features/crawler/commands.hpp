#pragma once

namespace halcyra::ipc {
class CommandTable;
}

namespace halcyra::crawler {

void register_crawler_commands(ipc::CommandTable& table);

}  // namespace halcyra::crawler
