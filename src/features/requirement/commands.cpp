#include "features/requirement/commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/envelopes.hpp"
#include "app/errors.hpp"
#include "db/job.hpp"
#include "features/project/folders.hpp"
#include "features/requirement/export.hpp"
#include "features/requirement/replies.hpp"
#include "features/requirement/store.hpp"
#include "util/text.hpp"

namespace halcyra::requirement {

namespace {

using ipc::Call;
using json::Json;
using OptText = std::optional<std::string>;
using OptInt = std::optional<std::int64_t>;
using Ids = std::vector<std::int64_t>;

Json data_reply(Json data) { return json::encode(DataReply{true, std::move(data)}); }

Json create_requirement_command(Call& call) {
  NewRequirement fields;
  fields.parent_id = call.args.get<OptInt>("parentId");
  fields.tab_id = call.args.get<OptInt>("tabId");
  fields.tab_name = call.args.get<OptText>("tabName");
  auto project_id = call.args.get<OptText>("projectId");
  fields.project_name = call.args.get<OptText>("projectName");
  fields.subject = call.args.get<std::string>("subject");
  fields.description = call.args.get<OptText>("description");
  fields.complexity = call.args.get<OptText>("complexity");
  fields.code_summary = call.args.get<OptText>("codeSummary");
  fields.attachments = call.args.get<OptText>("attachments");
  fields.status = call.args.get<OptText>("status");
  fields.conversation_id = call.args.get<OptText>("conversationId");
  fields.task_id = call.args.get<OptText>("taskId");
  fields.is_draft = call.args.get<OptInt>("isDraft");
  fields.metadata = call.args.get<OptText>("metadata");
  fields.owner = call.args.get<OptText>("owner");
  if (project_id) fields.project_id = std::string(util::trim_unicode(*project_id));
  if (fields.project_id.empty())
    throw app::CommandError("project_id 不能为空，禁止创建无项目归属的 Planning 数据");
  return db::run_database_job(call.app, [fields = std::move(fields)](db::Connection& c) {
    return data_reply(json::encode(create_requirement(c, fields)));
  });
}

Json list_requirements_command(Call& call) {
  auto project_id = call.args.get<OptText>("projectId");
  auto tab_id = call.args.get<OptInt>("tabId");
  auto status = call.args.get<OptText>("status");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return data_reply(json::raw_json(list_requirements_json(c, project_id, tab_id, status)));
  });
}

Json list_draft_requirements_command(Call& call) {
  auto project_id = call.args.get<std::string>("projectId");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return data_reply(json::raw_json(list_draft_requirements_json(c, project_id)));
  });
}

Json list_archived_requirements_command(Call& call) {
  auto project_id = call.args.get<std::string>("projectId");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return data_reply(json::raw_json(list_archived_requirements_json(c, project_id)));
  });
}

Json get_requirement_command(Call& call) {
  auto id = call.args.get<std::int64_t>("id");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return data_reply(json::encode(get_requirement(c, id)));
  });
}

Json update_requirement_command(Call& call) {
  RequirementUpdate u;
  u.id = call.args.get<std::int64_t>("id");
  u.subject = call.args.get<OptText>("subject");
  u.description = call.args.get<OptText>("description");
  u.status = call.args.get<OptText>("status");
  u.complexity = call.args.get<OptText>("complexity");
  u.tab_id = call.args.get<OptInt>("tabId");
  u.tab_name = call.args.get<OptText>("tabName");
  u.project_id = call.args.get<OptText>("projectId");
  u.project_name = call.args.get<OptText>("projectName");
  u.code_summary = call.args.get<OptText>("codeSummary");
  u.attachments = call.args.get<OptText>("attachments");
  u.conversation_id = call.args.get<OptText>("conversationId");
  u.task_id = call.args.get<OptText>("taskId");
  u.is_draft = call.args.get<OptInt>("isDraft");
  u.parent_id = call.args.get<OptInt>("parentId");
  u.clear_parent = call.args.get<std::optional<bool>>("clearParent").value_or(false);
  u.owner = call.args.get<OptText>("owner");
  u.blocks = call.args.get<OptText>("blocks");
  u.blocked_by = call.args.get<OptText>("blockedBy");
  u.metadata = call.args.get<OptText>("metadata");
  u.archived_at = call.args.get<OptText>("archivedAt");
  u.clear_archived = call.args.get<std::optional<bool>>("clearArchived").value_or(false);
  return db::run_database_job(call.app, [u = std::move(u)](db::Connection& c) {
    return data_reply(json::encode(update_requirement(c, u)));
  });
}

Json batch_update_requirements_command(Call& call) {
  BatchUpdate u;
  u.ids = call.args.get<Ids>("ids");
  u.status = call.args.get<OptText>("status");
  u.tab_id = call.args.get<OptInt>("tabId");
  u.tab_name = call.args.get<OptText>("tabName");
  u.complexity = call.args.get<OptText>("complexity");
  if (u.ids.empty()) return json::encode(UpdatedCountReply{true, 0});
  return db::run_database_job(call.app, [u = std::move(u)](db::Connection& c) {
    return json::encode(UpdatedCountReply{true, batch_update_requirements(c, u)});
  });
}

Json batch_queue_requirements_command(Call& call) {
  auto ids = call.args.get<Ids>("ids");
  if (ids.empty()) return json::encode(EnqueuedCountReply{true, 0});
  return db::run_database_job(call.app, [ids = std::move(ids)](db::Connection& c) {
    return json::encode(EnqueuedCountReply{true, batch_queue_requirements(c, ids)});
  });
}

Json cancel_requirements_command(Call& call) {
  auto ids = call.args.get<Ids>("ids");
  return db::run_database_job(call.app, [ids = std::move(ids)](db::Connection& c) {
    return json::encode(CancelledCountReply{true, cancel_requirements(c, ids)});
  });
}

Json delete_requirement_command(Call& call) {
  auto id = call.args.get<std::int64_t>("id");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    delete_requirement(c, id);
    return app::write_success_error_reply(app::ErrorReply::ok());
  });
}

Json export_requirements_command(Call& call) {
  auto ids = call.args.get<Ids>("ids");
  if (ids.empty())
    return app::write_success_error_reply(app::ErrorReply::fail("请选择要导出的需求"));
  auto folder = app::run_blocking(call.app, [] { return project::pick_folder(); });
  if (!folder) return json::encode(ExportCancelledReply{});
  auto files = db::run_database_job(call.app, [&](db::Connection& c) {
    return export_requirements_to(c, *folder, ids);
  });
  auto count = static_cast<std::int64_t>(files.size());
  return json::encode(ExportDoneReply{true, count, std::move(files), *folder});
}

}  // namespace

void register_requirement_commands(ipc::CommandTable& table) {
  table.bind("create_requirement", create_requirement_command);
  table.bind("list_requirements", list_requirements_command);
  table.bind("list_draft_requirements", list_draft_requirements_command);
  table.bind("list_archived_requirements", list_archived_requirements_command);
  table.bind("get_requirement", get_requirement_command);
  table.bind("update_requirement", update_requirement_command);
  table.bind("batch_update_requirements", batch_update_requirements_command);
  table.bind("batch_queue_requirements", batch_queue_requirements_command);
  table.bind("cancel_requirements", cancel_requirements_command);
  table.bind("delete_requirement", delete_requirement_command);
  table.bind("export_requirements", export_requirements_command);
}

}  // namespace halcyra::requirement
