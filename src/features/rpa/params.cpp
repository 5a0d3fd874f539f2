#include "features/rpa/params.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "features/rpa/credentials.hpp"
#include "features/rpa/node_kinds.hpp"
#include "features/rpa/runner.hpp"
#include "features/rpa/values.hpp"
#include "util/checked.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::rpa {

using json::Json;

namespace {

const Json* config_value(const RpaNode& node, std::string_view key) {
  const Json* value = json::find_member(node.config.value, key);
  return value && !value->is_null() ? value : nullptr;
}

std::string trimmed(std::string_view text) { return std::string(util::trim_unicode(text)); }

}  // namespace

Json rpa_raw_param(const RpaExecutionContext& context, const RpaNode& node, std::string_view key) {
  const Json* value = config_value(node, key);
  if (!value) return Json();
  if (value->is_string())
    return rpa_resolve_placeholders(value->get_ref<const std::string&>(), context.variables);
  return *value;
}

const Json& rpa_raw_param_ref(const RpaExecutionContext& context, const RpaNode& node,
                              std::string_view key, Json& storage) {
  if (const Json* value = config_value(node, key); value && value->is_string()) {
    std::string_view text = util::trim_unicode(value->get_ref<const std::string&>());
    if (text.size() > 3 && text.starts_with("${") && text.ends_with("}")) {
      std::string_view name = text.substr(2, text.size() - 3);
      if (rpa_is_identifier(name)) {
        auto found = context.variables.find(std::string(name));
        if (found != context.variables.end()) return found->second;
      }
    }
  }
  storage = rpa_raw_param(context, node, key);
  return storage;
}

Json rpa_value_param(const RpaExecutionContext& context, const RpaNode& node,
                     std::string_view key) {
  // A text holding a credential placeholder is never one whole "${path}".
  if (const Json* value = config_value(node, key);
      value && value->is_string() &&
      rpa_holds_credential_placeholder(value->get_ref<const std::string&>()))
    return Json(rpa_resolve_text(context, value->get_ref<const std::string&>()));
  return rpa_raw_param(context, node, key);
}

std::string rpa_resolve_text(const RpaExecutionContext& context, const std::string& text,
                             const RpaSecretWriter& write) {
  RpaInsertedRanges inserted;
  std::string resolved = text.find("${") == std::string::npos
                             ? text
                             : resolve_value_placeholders(text, context.variables, &inserted);
  if (resolved.find("{{credential:") == std::string::npos) return resolved;
  auto& credentials = RpaCredentials::of(context.app);
  return substitute_credentials(
      resolved,
      [&](const std::string& name) {
        std::string secret = credentials.read_secret(name);
        context.secrets->add(name, secret);
        return write ? write(secret) : secret;
      },
      &inserted);
}

std::string rpa_text_param(const RpaExecutionContext& context, const RpaNode& node,
                           std::string_view key, const RpaSecretWriter& write) {
  const Json* value = config_value(node, key);
  if (!value) return {};
  if (!value->is_string()) return json_value_to_text(*value);
  return rpa_resolve_text(context, value->get_ref<const std::string&>(), write);
}

std::string rpa_required_text_param(const RpaExecutionContext& context, const RpaNode& node,
                                    std::string_view key, std::string_view label,
                                    const RpaSecretWriter& write) {
  std::string text = trimmed(rpa_text_param(context, node, key, write));
  if (text.empty()) throw util::Error(std::string(label) + "不能为空");
  return text;
}

namespace {

ipc::Path path_setting(std::string_view key, std::string text) {
  try {
    return ipc::Path(std::move(text));
  } catch (const ipc::PathError& e) {
    throw util::Error(std::string(key) + ": " + e.what());
  }
}

}  // namespace

ipc::Path rpa_path_param(const RpaExecutionContext& context, const RpaNode& node,
                         std::string_view key) {
  const Json* value = config_value(node, key);
  if (!value) return {};
  if (!value->is_string()) return path_setting(key, json_value_to_text(*value));
  // The blanks the author typed around the setting go; what its placeholders bring in (a name
  // from a listing, a variable, another node's output) stays as it is, so it names the same
  // entry when it comes back.
  return path_setting(key,
                      rpa_resolve_text(context, trimmed(value->get_ref<const std::string&>())));
}

ipc::Path rpa_required_path_param(const RpaExecutionContext& context, const RpaNode& node,
                                  std::string_view key, std::string_view label) {
  ipc::Path path = rpa_path_param(context, node, key);
  if (util::trim_unicode(path).empty()) throw util::Error(std::string(label) + "不能为空");
  return path;
}

std::string rpa_required_untrimmed_text_param(const RpaExecutionContext& context,
                                              const RpaNode& node, std::string_view key,
                                              std::string_view label) {
  std::string text = rpa_text_param(context, node, key);
  if (util::trim_unicode(text).empty()) throw util::Error(std::string(label) + "不能为空");
  return text;
}

std::string rpa_variable_name_param(const RpaExecutionContext& context, const RpaNode& node,
                                    std::string_view key) {
  std::string name = trimmed(rpa_text_param(context, node, key));
  if (!rpa_is_identifier(name))
    throw util::Error("变量名「" + name + "」不合法，只能包含字母、数字和下划线且不能以数字开头");
  return name;
}

bool rpa_bool_param(const RpaExecutionContext& context, const RpaNode& node, std::string_view key,
                    bool fallback) {
  Json value = rpa_raw_param(context, node, key);
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) {
    std::string_view text = util::trim_unicode(value.get_ref<const std::string&>());
    return text == "1" || text == "yes" || text == "true";
  }
  return fallback;
}

struct RpaNumberReads::State {
  mutable std::mutex mutex;
  std::vector<std::string> keys;
};

namespace {

std::atomic<RpaNumberReads::State*> g_number_reads{nullptr};

void note_number_read(std::string_view key) {
  RpaNumberReads::State* reads = g_number_reads.load(std::memory_order_acquire);
  if (!reads) return;
  std::lock_guard lock(reads->mutex);
  if (std::find(reads->keys.begin(), reads->keys.end(), key) == reads->keys.end())
    reads->keys.emplace_back(key);
}

}  // namespace

RpaNumberReads::RpaNumberReads() : state_(std::make_unique<State>()) {
  State* expected = nullptr;
  if (!g_number_reads.compare_exchange_strong(expected, state_.get()))
    throw std::logic_error("RpaNumberReads: one at a time");
}

RpaNumberReads::~RpaNumberReads() { g_number_reads.store(nullptr, std::memory_order_release); }

std::vector<std::string> RpaNumberReads::keys() const {
  std::lock_guard lock(state_->mutex);
  return state_->keys;
}

double rpa_required_number_param(const RpaExecutionContext& context, const RpaNode& node,
                                 std::string_view key) {
  note_number_read(key);
  return rpa_value_as_number(rpa_raw_param(context, node, key));
}

double rpa_number_param(const RpaExecutionContext& context, const RpaNode& node,
                        std::string_view key, double fallback) {
  note_number_read(key);
  if (!config_value(node, key)) return fallback;
  Json value = rpa_raw_param(context, node, key);
  if (value.is_string() && util::trim_unicode(value.get_ref<const std::string&>()).empty())
    return fallback;
  return rpa_value_as_number(value);
}

std::int64_t rpa_round_to_int(double value) {
  return util::saturating_cast<std::int64_t>(std::round(value));
}

std::int64_t rpa_truncate_to_int(double value) {
  return util::saturating_cast<std::int64_t>(std::trunc(value));
}

std::int64_t rpa_int_param(const RpaExecutionContext& context, const RpaNode& node,
                           std::string_view key, std::int64_t fallback) {
  return rpa_round_to_int(rpa_number_param(context, node, key, static_cast<double>(fallback)));
}

std::uint8_t rpa_byte_param(const RpaExecutionContext& context, const RpaNode& node,
                            std::string_view key) {
  double x = rpa_number_param(context, node, key, 0);
  if (!(x >= 0 && x <= 255 && x == std::trunc(x)))
    throw util::Error(std::string(key) + " 必须是 0 到 255 的整数");
  return static_cast<std::uint8_t>(x);
}

Json rpa_list_param(const RpaExecutionContext& context, const RpaNode& node, std::string_view key) {
  return rpa_value_as_list(rpa_raw_param(context, node, key));
}

Json rpa_dict_param(const RpaExecutionContext& context, const RpaNode& node, std::string_view key) {
  Json value = rpa_raw_param(context, node, key);
  if (value.is_null()) return Json::object();  // absent, as blank, is no entries
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (util::trim_unicode(text).empty()) return Json::object();
    try {
      Json parsed = json::parse(text);
      if (parsed.is_object()) return parsed;
    } catch (const std::exception&) {
    }
    throw util::Error("「" + text + "」不是字典");
  }
  if (value.is_object()) return value;
  throw util::Error(json::dump(value) + " 不是字典");
}

}  // namespace halcyra::rpa
