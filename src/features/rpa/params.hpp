// The node parameter readers: every node body reads its `config` through these, which look the
// key up (absent and null alike), resolve "${path}" placeholders against the run's variables
// and, for the text readers, "{{credential:name}}" placeholders, convert the value and apply
// the body's default. A failure is util::Error with the user's text; nothing is written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "features/rpa/workflow.hpp"
#include "ipc/path_arguments.hpp"
#include "json/json.hpp"

namespace halcyra::rpa {

struct RpaExecutionContext;

// Credential placeholders ("{{credential:name}}") are resolved by the text readers only; every
// secret read is remembered in the run's RpaSecretMask, through which whatever the run writes
// shows the placeholder again.

// Absent: null. A string that is, trimmed, one whole "${path}" gives that value with its own
// type; any other string its interpolated text; other values are copied unchanged.
json::Json rpa_raw_param(const RpaExecutionContext& context, const RpaNode& node,
                         std::string_view key);
// rpa_raw_param without a copy where it can: a parameter that is, trimmed, one whole
// "${name}" of a run variable answers that variable itself; anything else is read into
// storage, which the answer then refers to. Same values and failures as rpa_raw_param.
const json::Json& rpa_raw_param_ref(const RpaExecutionContext& context, const RpaNode& node,
                                    std::string_view key, json::Json& storage);
// rpa_raw_param for a value that is usually text (a variable's new value, what is turned into
// JSON): a string holding a credential placeholder is resolved as rpa_text_param resolves it.
json::Json rpa_value_param(const RpaExecutionContext& context, const RpaNode& node,
                           std::string_view key);
// How a secret goes into the text it was read for; none puts it in as it is.
using RpaSecretWriter = std::function<std::string(const std::string& secret)>;
// A string with its variables substituted, then the credential placeholders of the parameter's
// own text (not those inside inserted variable values) replaced by their secrets; other values
// as their display text. Fails with the credential store's text when a secret cannot be read.
std::string rpa_text_param(const RpaExecutionContext& context, const RpaNode& node,
                           std::string_view key, const RpaSecretWriter& write = {});
// The same resolution of a text that is not a parameter of its own (a header value).
std::string rpa_resolve_text(const RpaExecutionContext& context, const std::string& text,
                             const RpaSecretWriter& write = {});
// Trimmed text; "<label>不能为空" when nothing is left.
std::string rpa_required_text_param(const RpaExecutionContext& context, const RpaNode& node,
                                    std::string_view key, std::string_view label,
                                    const RpaSecretWriter& write = {});
// A setting naming a file or folder, into the path type of the commands' arguments: the
// setting's own text is trimmed as typed and then resolved as rpa_text_param resolves it, and
// what its placeholders bring in is kept exactly ("${name}" holding "d.txt " is "d.txt ", never
// "d.txt"). A NUL in it (in its own text or in a variable put into it) fails with
// "KEY: a path cannot contain a NUL character (\u0000)". Every path setting is read so
// (scripts/check-path-args refuses a path-named setting read as text, and a text setting
// handed to rpa_expand_home_path).
ipc::Path rpa_path_param(const RpaExecutionContext& context, const RpaNode& node,
                         std::string_view key);
// The same; "<label>不能为空" when the resolved path is blank.
ipc::Path rpa_required_path_param(const RpaExecutionContext& context, const RpaNode& node,
                                  std::string_view key, std::string_view label);
// Like rpa_required_text_param but answers the text untrimmed (the inputs of AI prompts).
std::string rpa_required_untrimmed_text_param(const RpaExecutionContext& context,
                                              const RpaNode& node, std::string_view key,
                                              std::string_view label);
// Trimmed text that must be an identifier.
std::string rpa_variable_name_param(const RpaExecutionContext& context, const RpaNode& node,
                                    std::string_view key);
// "1", "yes", "true" (exactly, after trimming) are true, other texts false; numbers are true
// unless zero; lists, objects and absent keys give the fallback.
bool rpa_bool_param(const RpaExecutionContext& context, const RpaNode& node, std::string_view key,
                    bool fallback);
// Blank text gives the fallback; otherwise the loose number reading of the raw value.
double rpa_number_param(const RpaExecutionContext& context, const RpaNode& node,
                        std::string_view key, double fallback);
// The loose number reading of the raw value, with no fallback: absent is "null 不是数字".
double rpa_required_number_param(const RpaExecutionContext& context, const RpaNode& node,
                                 std::string_view key);
// rpa_number_param rounded half away from zero; NaN gives 0, the signed 64-bit ends saturate.
std::int64_t rpa_int_param(const RpaExecutionContext& context, const RpaNode& node,
                           std::string_view key, std::int64_t fallback);
// A whole number 0..255 (absent 0); "<key> 必须是 0 到 255 的整数".
std::uint8_t rpa_byte_param(const RpaExecutionContext& context, const RpaNode& node,
                            std::string_view key);
json::Json rpa_list_param(const RpaExecutionContext& context, const RpaNode& node,
                          std::string_view key);
// An object, or blank text or an absent setting as {}; text must hold a JSON object.
json::Json rpa_dict_param(const RpaExecutionContext& context, const RpaNode& node,
                          std::string_view key);

// A number rounded half away from zero, NaN 0, saturated to the signed 64-bit range.
std::int64_t rpa_round_to_int(double value);
// A number truncated toward zero, NaN 0, saturated to the signed 64-bit range.
std::int64_t rpa_truncate_to_int(double value);

// The keys the number readers above are asked for while one lives (on any thread), in the
// order first asked: how the suite learns which settings of a node kind are numbers, to give
// each of them its extremes. One at a time.
class RpaNumberReads {
 public:
  RpaNumberReads();
  ~RpaNumberReads();
  RpaNumberReads(const RpaNumberReads&) = delete;
  RpaNumberReads& operator=(const RpaNumberReads&) = delete;
  std::vector<std::string> keys() const;
  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace halcyra::rpa
