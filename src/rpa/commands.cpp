#include "rpa/commands.hpp"

#include "app/app.hpp"
#include "ipc/command_table.hpp"
#include "rpa/credentials.hpp"
#include "rpa/graph_check.hpp"
#include "rpa/workflow.hpp"
#include "util/error.hpp"

namespace halcyra::rpa {

namespace {

using ipc::Call;
using json::Json;

Json get_workflow(Call& call) {
  return json::encode(rpa_get_workflow(call.app, call.args.get<std::string>("id")));
}

Json list_workflows(Call& call) { return json::encode(rpa_list_workflows(call.app)); }

Json delete_workflow(Call& call) {
  rpa_delete_workflow(call.app, call.args.get<std::string>("id"));
  return Json();
}

Json check_workflow(Call& call) {
  if (auto failure = rpa_check_workflow(call.args.get<RpaWorkflow>("workflow")))
    throw util::Error(*failure);
  return Json();
}

Json list_credentials(Call& call) { return json::encode(RpaCredentials::of(call.app).list()); }

Json set_credential(Call& call) {
  RpaCredentials::of(call.app).set(call.args.get<std::string>("name"),
                                   call.args.get<std::string>("secret"));
  return Json();
}

Json delete_credential(Call& call) {
  RpaCredentials::of(call.app).remove(call.args.get<std::string>("name"));
  return Json();
}

}  // namespace

void register_rpa_commands(ipc::CommandTable& table) {
  table.bind("rpa_get_workflow", get_workflow);
  table.bind("rpa_list_workflows", list_workflows);
  table.bind("rpa_delete_workflow", delete_workflow);
  table.bind("rpa_check_workflow", check_workflow);
  table.bind("rpa_list_credentials", list_credentials);
  table.bind("rpa_set_credential", set_credential);
  table.bind("rpa_delete_credential", delete_credential);
}

}  // namespace halcyra::rpa
