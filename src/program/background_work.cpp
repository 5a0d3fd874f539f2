#include "program/background_work.hpp"

#include <array>
#include <cstdint>

#include "features/cleanup/scan.hpp"
#include "features/models/rag_download.hpp"
#include "features/office/libreoffice_download.hpp"
#include "features/speech/hub_download.hpp"

namespace halcyra::program {

namespace {

using json::Json;

std::string text_member(const Json& value, const char* key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool true_member(const Json& value, const char* key) {
  if (!value.is_object()) return false;
  auto it = value.find(key);
  return it != value.end() && it->is_boolean() && it->get<bool>();
}

// A workflow run: its "finished" execution event, "completed" when it succeeded. A run that
// was queued behind another is known by its workflow only, as the first run of that workflow
// that finishes after the one running now.
std::optional<BackgroundWork> workflow_run(const Json& args, const Json& answer) {
  std::string running = text_member(answer, "executionId");
  std::string phase = text_member(answer, "phase");
  std::string workflow = text_member(args, "id");
  BackgroundWork work;
  work.event = "rpa:execution-event";
  work.cancel_command = "rpa_stop_execution";
  if (phase == "running" && !running.empty()) {
    work.end_of = [running](const Json& event) -> std::optional<WorkEnd> {
      if (text_member(event, "executionId") != running || text_member(event, "kind") != "finished")
        return std::nullopt;
      bool completed = text_member(event, "phase") == "completed";
      return WorkEnd{completed, completed ? std::string() : text_member(event, "message")};
    };
    return work;
  }
  if (workflow.empty()) return std::nullopt;
  work.end_of = [running, workflow](const Json& event) -> std::optional<WorkEnd> {
    if (text_member(event, "workflowId") != workflow || text_member(event, "kind") != "finished" ||
        text_member(event, "executionId") == running)
      return std::nullopt;
    bool completed = text_member(event, "phase") == "completed";
    return WorkEnd{completed, completed ? std::string() : text_member(event, "message")};
  };
  return work;
}

// A disk scan: the progress event of its generation that says it is no longer scanning. A
// scan started after it (another caller's) replaces it, and its result is never published.
std::optional<BackgroundWork> cleanup_scan(const Json&, const Json& answer) {
  if (!answer.is_object() || !answer.contains("generation") ||
      !answer["generation"].is_number_unsigned())
    return std::nullopt;
  std::uint64_t generation = answer["generation"].get<std::uint64_t>();
  BackgroundWork work;
  work.event = cleanup::kProgressEvent;
  work.cancel_command = "cleanup_cancel_scan";
  work.end_of = [generation](const Json& event) -> std::optional<WorkEnd> {
    if (!event.is_object() || !event.contains("generation") ||
        !event["generation"].is_number_unsigned())
      return std::nullopt;
    std::uint64_t seen = event["generation"].get<std::uint64_t>();
    if (seen > generation) return WorkEnd{false, "the scan was replaced by a newer one"};
    if (seen != generation || true_member(event, "scanning") || !true_member(event, "finished"))
      return std::nullopt;
    bool ready = true_member(event, "ready");
    std::string message = text_member(event, "message");
    if (!ready && message.empty()) message = "the scan ended without a result";
    return WorkEnd{ready, ready ? std::string() : message};
  };
  return work;
}

// A download task: the event of its task id whose type is "done", "cancelled" or "error".
std::optional<BackgroundWork> download(const Json& answer, const char* event,
                                       const char* cancel_command) {
  std::string task = text_member(answer, "taskId");
  if (task.empty() || !true_member(answer, "success")) return std::nullopt;
  BackgroundWork work;
  work.event = event;
  work.cancel_command = cancel_command;
  work.cancel_args = Json{{"taskId", task}};
  work.end_of = [task](const Json& progress) -> std::optional<WorkEnd> {
    if (text_member(progress, "taskId") != task) return std::nullopt;
    std::string type = text_member(progress, "type");
    if (type == "done") return WorkEnd{true, {}};
    if (type != "cancelled" && type != "error") return std::nullopt;
    std::string message = text_member(progress, "message");
    return WorkEnd{false, message.empty() ? "the download ended: " + type : message};
  };
  return work;
}

struct Rule {
  std::string_view command;
  std::optional<BackgroundWork> (*of)(const Json& args, const Json& answer);
};

constexpr std::array kRules = {
    Rule{"rpa_run_workflow", workflow_run},
    Rule{"rpa_run_workflow_from_node", workflow_run},
    Rule{"cleanup_start_scan", cleanup_scan},
    Rule{"senseVoiceStartDownload",
         [](const Json&, const Json& answer) {
           return download(answer, speech::kSpeechDownloadEvent, "senseVoiceCancelDownload");
         }},
    Rule{"translationModelStartDownload",
         [](const Json&, const Json& answer) {
           return download(answer, speech::kTranslationDownloadEvent,
                           "translationModelCancelDownload");
         }},
    Rule{"rag_model_start_download",
         [](const Json&, const Json& answer) {
           return download(answer, models::kDownloadProgressEvent, "rag_model_cancel_download");
         }},
    Rule{"officeFileStartLibreOfficeDownload",
         [](const Json&, const Json& answer) {
           return download(answer, office::kLibreOfficeProgressEvent,
                           "officeFileCancelLibreOfficeDownload");
         }},
};

struct SessionRule {
  std::string_view command;
  SessionWork work;
  std::string_view stop_command;  // "" : the process's end stops it
  std::string_view key;           // the argument the stop command is given, as the start had it
};

constexpr std::array kSessionRules = {
    SessionRule{"ssh_forward_start", SessionWork::kept_until_interrupt, "ssh_forward_stop", "id"},
    SessionRule{"log_watch", SessionWork::kept_until_interrupt, "log_stop_watching", "filePath"},
    SessionRule{"db_client_set_connection_credential", SessionWork::ends_with_call, "", ""},
};

const SessionRule* session_rule(std::string_view command) {
  for (const SessionRule& rule : kSessionRules)
    if (rule.command == command) return &rule;
  return nullptr;
}

}  // namespace

SessionWork session_work(std::string_view command) {
  const SessionRule* rule = session_rule(command);
  return rule ? rule->work : SessionWork::none;
}

std::string ends_with_call_text(std::string_view command, const std::string& data_dir) {
  return std::string(command) +
         " keeps its value for the running back end's later calls, and no back end runs on the "
         "data folder " + data_dir +
         ": run in this process, it would end with the call. Start one (`ferrowind serve "
         "--data-dir " + data_dir +
         "`): later `invoke`s go to it over its bridge and find the value there. Nothing was run.";
}

std::optional<BackgroundWork> kept_session_work(std::string_view command, const Json& args) {
  const SessionRule* rule = session_rule(command);
  if (!rule || rule->work != SessionWork::kept_until_interrupt) return std::nullopt;
  BackgroundWork work;
  work.ends_with_interrupt = true;
  work.end_of = [](const Json&) -> std::optional<WorkEnd> { return std::nullopt; };
  if (!rule->stop_command.empty() && args.is_object() && args.contains(rule->key)) {
    work.cancel_command = std::string(rule->stop_command);
    work.cancel_args = Json{{std::string(rule->key), args[std::string(rule->key)]}};
  }
  return work;
}

bool starts_background_work(std::string_view command) {
  for (const Rule& rule : kRules)
    if (rule.command == command) return true;
  return false;
}

std::optional<BackgroundWork> background_work_of(std::string_view command, const Json& args,
                                                 const Json& answer) {
  for (const Rule& rule : kRules)
    if (rule.command == command) return rule.of(args, answer);
  return std::nullopt;
}

}  // namespace halcyra::program
