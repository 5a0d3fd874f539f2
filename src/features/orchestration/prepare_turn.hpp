// The turn preparation: builds the turn and records it in the session registry.
#pragma once

#include "features/orchestration/turn/turn.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::orchestration {

// The process's store of static prompt sections.
halcyra::orchestration::SectionStore& section_store(app::App& app);

halcyra::orchestration::PreparedTurn prepare_turn(
    app::App& app, const halcyra::orchestration::OrchestrationPrepareTurnParams& params);

// The turn of a conversation that may outgrow the model's window: read states restored from the
// history, the history projected against the window, the file context added.
halcyra::orchestration::PreparedTurnWithCompaction prepare_turn_with_compaction(
    app::App& app,
    const halcyra::orchestration::OrchestrationPrepareTurnWithCompactionParams& params);

}  // namespace halcyra::orchestration
