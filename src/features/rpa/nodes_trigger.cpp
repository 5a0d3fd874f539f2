#include "features/rpa/nodes_trigger.hpp"

#include "features/rpa/node_results.hpp"
#include "features/rpa/params.hpp"
#include "features/rpa/trigger_store.hpp"
#include "features/rpa/values.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::rpa {

namespace {

PersistedTrigger record_of(PersistedTrigger::Kind kind, const std::string& workflow_id,
                           const RpaSecretMask& secrets) {
  PersistedTrigger record;
  record.kind = kind;
  record.workflow_id = secrets.mask(workflow_id);
  return record;
}

// The token parameter as the trigger record keeps it: its variables substituted and, trimmed,
// each credential it names as its placeholder, so the secret stays sealed in the credential
// store (read from there again when the trigger is armed), whatever its length and whatever
// stands beside it; resolving and trimming it gives the token armed.
std::string recorded_token(const RpaExecutionContext& context, const RpaNode& node) {
  const json::Json* value = json::find_member(node.config.value, "token");
  if (!value || !value->is_string()) return rpa_text_param(context, node, "token");
  RpaInsertedRanges inserted;
  std::string resolved = resolve_value_placeholders(value->get_ref<const std::string&>(),
                                                    context.variables, &inserted);
  std::string kept = substitute_credentials(
      resolved, [](const std::string& name) { return "{{credential:" + name + "}}"; }, &inserted);
  return std::string(util::trim_unicode(kept));
}

}  // namespace

void rpa_arm_interval_node(app::App& app, const std::string& workflow_id, std::uint64_t seconds,
                           const RpaSecretMask& secrets) {
  RpaTriggerServices::of(app).required()->arm_interval(app, workflow_id, seconds);
  PersistedTrigger record = record_of(PersistedTrigger::Kind::kInterval, workflow_id, secrets);
  record.seconds = seconds;
  rpa_trigger_add(app, record);
}

void rpa_arm_cron_node(app::App& app, const std::string& workflow_id, const std::string& expression,
                       const RpaSecretMask& secrets) {
  RpaTriggerServices::of(app).required()->arm_cron(app, workflow_id, expression);
  PersistedTrigger record = record_of(PersistedTrigger::Kind::kCron, workflow_id, secrets);
  record.expression = secrets.mask(expression);
  rpa_trigger_add(app, record);
}

std::uint16_t rpa_arm_webhook_node(app::App& app, const std::string& workflow_id,
                                   std::uint16_t port, const std::string& token,
                                   const std::string& recorded_token,
                                   const RpaSecretMask& secrets) {
  std::uint16_t listening =
      RpaTriggerServices::of(app).required()->start_webhook(app, workflow_id, port, token);
  PersistedTrigger record = record_of(PersistedTrigger::Kind::kWebhook, workflow_id, secrets);
  record.port = port;  // the port asked for, not the one answered
  record.token = secrets.mask(recorded_token);
  rpa_trigger_add(app, record);
  return listening;
}

RpaNodeOutput rpa_trigger_nodes(RpaExecutionContext& context, const RpaNode& node) {
  std::string workflow_id = rpa_required_text_param(context, node, "workflowId", "子流程 ID");
  const std::string& kind = node.kind;
  if (kind == "armCronTrigger") {
    std::string expression = rpa_required_text_param(context, node, "expression", "Cron 表达式");
    rpa_arm_cron_node(context.app, workflow_id, expression, *context.secrets);
    return rpa_node_output_from_message("已注册 Cron 触发：" + expression + " -> " + workflow_id);
  }
  if (kind == "armHotkeyTrigger") {
    std::string keys = rpa_required_text_param(context, node, "keys", "热键");
    PersistedTrigger record =
        record_of(PersistedTrigger::Kind::kHotkey, workflow_id, *context.secrets);
    record.keys = context.secrets->mask(keys);  // as written; normalised again whenever used
    RpaTriggerServices::of(context.app).required()->arm_hotkey(context.app, workflow_id, keys,
                                                               record);
    return rpa_node_output_from_message("已注册热键触发：" + keys + " -> " + workflow_id);
  }
  if (kind == "armWebhookTrigger") {
    std::int64_t port = rpa_int_param(context, node, "port", 17890);
    if (port < 1024 || port > 65535) throw util::Error("端口必须在 1024 到 65535");
    std::string token(util::trim_unicode(rpa_text_param(context, node, "token")));
    if (token.empty()) throw util::Error("令牌不能为空");
    std::uint16_t listening =
        rpa_arm_webhook_node(context.app, workflow_id, static_cast<std::uint16_t>(port), token,
                             recorded_token(context, node), *context.secrets);
    return rpa_node_output_from_message("已启动本机 Webhook：127.0.0.1:" + std::to_string(listening) +
                                        "/rpa/trigger -> " + workflow_id);
  }
  // armIntervalTrigger: below one second is refused by the timer service; a negative count
  // is handed over as 0 so it is refused the same way.
  std::int64_t seconds = rpa_int_param(context, node, "seconds", 60);
  std::uint64_t whole = seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
  rpa_arm_interval_node(context.app, workflow_id, whole, *context.secrets);
  return rpa_node_output_from_message("已注册定时触发：每 " + std::to_string(whole) + " 秒运行 " +
                                      workflow_id);
}

}  // namespace halcyra::rpa
