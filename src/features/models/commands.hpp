// The AI model catalogue commands and the retrieval-model (rag_model_) commands.
#pragma once

namespace halcyra::ipc {
class CommandTable;
}

namespace halcyra::models {

void register_models_commands(ipc::CommandTable& table);

}  // namespace halcyra::models
