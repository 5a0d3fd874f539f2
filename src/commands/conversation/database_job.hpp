// The conversation, message and chat-item commands run their database work through the shared
// database job.
#pragma once

#include "db/job.hpp"

namespace halcyra::commands {

using db::run_database_job;

}  // namespace halcyra::commands
