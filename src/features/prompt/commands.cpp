#include "features/prompt/commands.hpp"

#include <optional>
#include <string>

#include "db/job.hpp"
#include "db/statement.hpp"
#include "features/prompt/prompt_store.hpp"

namespace halcyra::prompt {

namespace {

using ipc::Call;
using json::Json;

// {"success": true, "data": …}
template <class T>
Json ok(const T& data) {
  Json reply = Json::object();
  reply["success"] = true;
  reply["data"] = json::encode(data);
  return reply;
}

Json ok_null() {
  Json reply = Json::object();
  reply["success"] = true;
  reply["data"] = nullptr;
  return reply;
}

// {"success": false, "error": "Not found"} for a read by id without a row.
Json not_found() {
  Json reply = Json::object();
  reply["success"] = false;
  reply["error"] = "Not found";
  return reply;
}

template <class F>
Json found_or_not(F&& read) {
  try {
    return ok(read());
  } catch (const db::QueryReturnedNoRows&) {
    return not_found();
  }
}

PromptFields read_fields(Call& call) {
  PromptFields f;
  std::tie(f.category_id, f.tags, f.content, f.is_featured, f.is_active) =
      call.args.read<std::optional<std::int64_t>, std::optional<std::string>,
                     std::optional<std::string>, std::optional<std::int64_t>,
                     std::optional<std::int64_t>>("categoryId", "tags", "content", "isFeatured",
                                                  "isActive");
  return f;
}

Json category_create(Call& call) {
  auto [name, icon] = call.args.read<std::string, std::optional<std::string>>("name", "icon");
  return db::run_database_job(
      call.app, [=](db::Connection& c) { return ok(create_category(c, name, icon)); });
}

Json category_update(Call& call) {
  auto [id, name, icon] =
      call.args.read<std::int64_t, std::optional<std::string>, std::optional<std::string>>(
          "id", "name", "icon");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return found_or_not([&] { return update_category(c, id, name, icon); });
  });
}

Json category_delete(Call& call) {
  auto id = call.args.get<std::int64_t>("id");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    delete_category(c, id);
    return ok_null();
  });
}

Json category_get_by_id(Call& call) {
  auto id = call.args.get<std::int64_t>("id");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return found_or_not([&] { return category_by_id(c, id); });
  });
}

Json category_get_with_count(Call& call) {
  return db::run_database_job(call.app,
                              [](db::Connection& c) { return ok(categories_with_count(c)); });
}

Json category_get_with_prompts(Call& call) {
  auto id = call.args.get<std::int64_t>("categoryId");
  return db::run_database_job(call.app,
                              [=](db::Connection& c) { return ok(category_with_prompts(c, id)); });
}

Json category_get_all_with_prompts(Call& call) {
  return db::run_database_job(call.app,
                              [](db::Connection& c) { return ok(all_categories_with_prompts(c)); });
}

Json category_search(Call& call) {
  auto term = call.args.get<std::optional<std::string>>("searchTerm").value_or("");
  return db::run_database_job(call.app,
                              [=](db::Connection& c) { return ok(search_categories(c, term)); });
}

Json content_create(Call& call) {
  PromptFields fields = read_fields(call);
  if (!fields.content) fields.content = call.args.get<std::string>("content");  // required
  return db::run_database_job(call.app,
                              [=](db::Connection& c) { return ok(create_prompt(c, fields)); });
}

Json content_update(Call& call) {
  auto id = call.args.get<std::int64_t>("id");
  PromptFields fields = read_fields(call);
  return db::run_database_job(call.app,
                              [=](db::Connection& c) { return ok(update_prompt(c, id, fields)); });
}

Json content_delete(Call& call) {
  auto id = call.args.get<std::int64_t>("id");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    delete_prompt(c, id);
    return ok_null();
  });
}

Json content_get_by_id(Call& call) {
  auto id = call.args.get<std::int64_t>("id");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return found_or_not([&] { return prompt_by_id(c, id); });
  });
}

Json content_search(Call& call) {
  auto term = call.args.get<std::optional<std::string>>("searchTerm").value_or("");
  return db::run_database_job(call.app,
                              [=](db::Connection& c) { return ok(search_prompts(c, term)); });
}

Json content_search_by_category(Call& call) {
  auto [term, category_id] = call.args.read<std::string, std::int64_t>("searchTerm", "categoryId");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return ok(search_prompts_in_category(c, term, category_id));
  });
}

Json content_get_active(Call& call) {
  return db::run_database_job(call.app, [](db::Connection& c) { return ok(active_prompts(c)); });
}

Json content_get_featured(Call& call) {
  auto [page, page_size, featured] =
      call.args.read<std::optional<std::int64_t>, std::optional<std::int64_t>,
                     std::optional<std::int64_t>>("page", "pageSize", "isFeatured");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return ok(featured_prompts(c, {page, page_size}, featured.value_or(1)));
  });
}

Json content_get_paginated(Call& call) {
  auto [page, page_size, term] =
      call.args.read<std::optional<std::int64_t>, std::optional<std::int64_t>,
                     std::optional<std::string>>("page", "pageSize", "searchTerm");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return ok(paginated_prompts(c, {page, page_size}, term.value_or("")));
  });
}

Json seed_agency_prompts(Call& call) {
  auto items = call.args.get<std::vector<AgencySeedItem>>("items");
  return db::run_database_job(call.app, [items = std::move(items)](db::Connection& c) {
    return ok(seed_agency(c, items));
  });
}

}  // namespace

void register_prompt_commands(ipc::CommandTable& table) {
  table.bind("prompt_category_create", category_create);
  table.bind("prompt_category_update", category_update);
  table.bind("prompt_category_delete", category_delete);
  table.bind("prompt_category_get_by_id", category_get_by_id);
  table.bind("prompt_category_get_with_count", category_get_with_count);
  table.bind("prompt_category_get_with_prompts", category_get_with_prompts);
  table.bind("prompt_category_get_all_with_prompts", category_get_all_with_prompts);
  table.bind("prompt_category_search", category_search);
  table.bind("prompt_content_create", content_create);
  table.bind("prompt_content_update", content_update);
  table.bind("prompt_content_delete", content_delete);
  table.bind("prompt_content_get_by_id", content_get_by_id);
  table.bind("prompt_content_search", content_search);
  table.bind("prompt_content_search_by_category", content_search_by_category);
  table.bind("prompt_content_get_active", content_get_active);
  table.bind("prompt_content_get_featured", content_get_featured);
  table.bind("prompt_content_get_paginated", content_get_paginated);
  table.bind("prompt_seed_agency", seed_agency_prompts);
}

}  // namespace halcyra::prompt
