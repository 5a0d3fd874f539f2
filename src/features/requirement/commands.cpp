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

Json create_requirement_command(Call& call, OptInt parent_id, OptInt tab_id, OptText tab_name,
                                std::string project_id, OptText project_name, std::string subject,
                                OptText description, OptText complexity, OptText code_summary,
                                OptText attachments, OptText status, OptText conversation_id,
                                OptText task_id, OptInt is_draft, OptText metadata,
                                OptText owner) {
  NewRequirement fields;
  fields.parent_id = parent_id;
  fields.tab_id = tab_id;
  fields.tab_name = std::move(tab_name);
  fields.project_name = std::move(project_name);
  fields.subject = std::move(subject);
  fields.description = std::move(description);
  fields.complexity = std::move(complexity);
  fields.code_summary = std::move(code_summary);
  fields.attachments = std::move(attachments);
  fields.status = std::move(status);
  fields.conversation_id = std::move(conversation_id);
  fields.task_id = std::move(task_id);
  fields.is_draft = is_draft;
  fields.metadata = std::move(metadata);
  fields.owner = std::move(owner);
  fields.project_id = std::string(util::trim_unicode(project_id));
  if (fields.project_id.empty())
    throw app::CommandError("project_id 不能为空，禁止创建无项目归属的 Planning 数据");
  return db::run_database_job(call.app, [fields = std::move(fields)](db::Connection& c) {
    return data_reply(json::encode(create_requirement(c, fields)));
  });
}

Json list_requirements_command(Call& call, const OptText& project_id, const OptInt& tab_id,
                               const OptText& status) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return data_reply(json::raw_json(list_requirements_json(c, project_id, tab_id, status)));
  });
}

Json list_draft_requirements_command(Call& call, const std::string& project_id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return data_reply(json::raw_json(list_draft_requirements_json(c, project_id)));
  });
}

Json list_archived_requirements_command(Call& call, const std::string& project_id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return data_reply(json::raw_json(list_archived_requirements_json(c, project_id)));
  });
}

Json get_requirement_command(Call& call, std::int64_t id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return data_reply(json::encode(get_requirement(c, id)));
  });
}

Json update_requirement_command(Call& call, std::int64_t id, OptText subject,
                                OptText description, OptText status, OptText complexity,
                                OptInt tab_id, OptText tab_name, OptText project_id,
                                OptText project_name, OptText code_summary, OptText attachments,
                                OptText conversation_id, OptText task_id, OptInt is_draft,
                                OptInt parent_id, std::optional<bool> clear_parent, OptText owner,
                                OptText blocks, OptText blocked_by, OptText metadata,
                                OptText archived_at, std::optional<bool> clear_archived) {
  RequirementUpdate u;
  u.id = id;
  u.subject = std::move(subject);
  u.description = std::move(description);
  u.status = std::move(status);
  u.complexity = std::move(complexity);
  u.tab_id = tab_id;
  u.tab_name = std::move(tab_name);
  u.project_id = std::move(project_id);
  u.project_name = std::move(project_name);
  u.code_summary = std::move(code_summary);
  u.attachments = std::move(attachments);
  u.conversation_id = std::move(conversation_id);
  u.task_id = std::move(task_id);
  u.is_draft = is_draft;
  u.parent_id = parent_id;
  u.clear_parent = clear_parent.value_or(false);
  u.owner = std::move(owner);
  u.blocks = std::move(blocks);
  u.blocked_by = std::move(blocked_by);
  u.metadata = std::move(metadata);
  u.archived_at = std::move(archived_at);
  u.clear_archived = clear_archived.value_or(false);
  return db::run_database_job(call.app, [u = std::move(u)](db::Connection& c) {
    return data_reply(json::encode(update_requirement(c, u)));
  });
}

Json batch_update_requirements_command(Call& call, Ids ids, OptText status, OptInt tab_id,
                                       OptText tab_name, OptText complexity) {
  BatchUpdate u{std::move(ids), std::move(status), tab_id, std::move(tab_name),
                std::move(complexity)};
  if (u.ids.empty()) return json::encode(UpdatedCountReply{true, 0});
  return db::run_database_job(call.app, [u = std::move(u)](db::Connection& c) {
    return json::encode(UpdatedCountReply{true, batch_update_requirements(c, u)});
  });
}

Json batch_queue_requirements_command(Call& call, Ids ids) {
  if (ids.empty()) return json::encode(EnqueuedCountReply{true, 0});
  return db::run_database_job(call.app, [ids = std::move(ids)](db::Connection& c) {
    return json::encode(EnqueuedCountReply{true, batch_queue_requirements(c, ids)});
  });
}

Json cancel_requirements_command(Call& call, Ids ids) {
  return db::run_database_job(call.app, [ids = std::move(ids)](db::Connection& c) {
    return json::encode(CancelledCountReply{true, cancel_requirements(c, ids)});
  });
}

Json delete_requirement_command(Call& call, std::int64_t id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    delete_requirement(c, id);
    return app::write_success_error_reply(app::ErrorReply::ok());
  });
}

Json export_requirements_command(Call& call, const Ids& ids) {
  if (ids.empty())
    return app::write_success_error_reply(app::ErrorReply::fail("请选择要导出的需求"));
  auto folder = app::run_blocking(call.app, [] { return project::choose_folder(); });
  if (!folder) return json::encode(ExportCancelledReply{});
  auto requirements = db::run_database_job(
      call.app, [&](db::Connection& c) { return read_requirements_to_export(c, ids); });
  auto files = app::run_blocking(
      call.app, [&] { return write_requirement_files(*folder, requirements); });
  auto count = static_cast<std::int64_t>(files.size());
  return json::encode(ExportDoneReply{true, count, std::move(files), *folder});
}

}  // namespace

void register_requirement_commands(ipc::CommandTable& table) {
  table.bind("create_requirement",
             ipc::reads<OptInt, OptInt, OptText, std::string, OptText, std::string, OptText, OptText,
                        OptText, OptText, OptText, OptText, OptText, OptInt, OptText, OptText>(
                 "parentId", "tabId", "tabName", "projectId", "projectName", "subject",
                 "description", "complexity", "codeSummary", "attachments", "status",
                 "conversationId", "taskId", "isDraft", "metadata", "owner"),
             create_requirement_command);
  table.bind("list_requirements",
             ipc::reads<OptText, OptInt, OptText>("projectId", "tabId", "status"),
             list_requirements_command);
  table.bind("list_draft_requirements", ipc::reads<std::string>("projectId"),
             list_draft_requirements_command);
  table.bind("list_archived_requirements", ipc::reads<std::string>("projectId"),
             list_archived_requirements_command);
  table.bind("get_requirement", ipc::reads<std::int64_t>("id"), get_requirement_command);
  table.bind("update_requirement",
             ipc::reads<std::int64_t, OptText, OptText, OptText, OptText, OptInt, OptText, OptText,
                        OptText, OptText, OptText, OptText, OptText, OptInt, OptInt,
                        std::optional<bool>, OptText, OptText, OptText, OptText, OptText,
                        std::optional<bool>>(
                 "id", "subject", "description", "status", "complexity", "tabId", "tabName",
                 "projectId", "projectName", "codeSummary", "attachments", "conversationId",
                 "taskId", "isDraft", "parentId", "clearParent", "owner", "blocks", "blockedBy",
                 "metadata", "archivedAt", "clearArchived"),
             update_requirement_command);
  table.bind("batch_update_requirements",
             ipc::reads<Ids, OptText, OptInt, OptText, OptText>("ids", "status", "tabId",
                                                                "tabName", "complexity"),
             batch_update_requirements_command);
  table.bind("batch_queue_requirements", ipc::reads<Ids>("ids"), batch_queue_requirements_command);
  table.bind("cancel_requirements", ipc::reads<Ids>("ids"), cancel_requirements_command);
  table.bind("delete_requirement", ipc::reads<std::int64_t>("id"), delete_requirement_command);
  table.bind("export_requirements", ipc::reads<Ids>("ids"), export_requirements_command);
}

}  // namespace halcyra::requirement
