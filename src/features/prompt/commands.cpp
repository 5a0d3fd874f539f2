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

using OptInt = std::optional<std::int64_t>;
using OptText = std::optional<std::string>;

Json category_create(Call& call, const std::string& name, const OptText& icon) {
  return db::run_database_job(
      call.app, [=](db::Connection& c) { return ok(create_category(c, name, icon)); });
}

Json category_update(Call& call, std::int64_t id, const OptText& name, const OptText& icon) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return found_or_not([&] { return update_category(c, id, name, icon); });
  });
}

Json category_delete(Call& call, std::int64_t id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    delete_category(c, id);
    return ok_null();
  });
}

Json category_get_by_id(Call& call, std::int64_t id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return found_or_not([&] { return category_by_id(c, id); });
  });
}

Json category_get_with_count(Call& call) {
  return db::run_database_job(call.app,
                              [](db::Connection& c) { return ok(categories_with_count(c)); });
}

Json category_get_with_prompts(Call& call, std::int64_t id) {
  return db::run_database_job(call.app,
                              [=](db::Connection& c) { return ok(category_with_prompts(c, id)); });
}

Json category_get_all_with_prompts(Call& call) {
  return db::run_database_job(call.app,
                              [](db::Connection& c) { return ok(all_categories_with_prompts(c)); });
}

Json category_search(Call& call, const OptText& search_term) {
  auto term = search_term.value_or("");
  return db::run_database_job(call.app,
                              [=](db::Connection& c) { return ok(search_categories(c, term)); });
}

// A prompt's fields are read from the call's top-level keys "categoryId", "tags", "content",
// "isFeatured" and "isActive", in that order.
Json content_create(Call& call, OptInt category_id, OptText tags, std::string content,
                    OptInt featured, OptInt active) {
  PromptFields fields{category_id, std::move(tags), std::move(content), featured, active};
  return db::run_database_job(call.app,
                              [=](db::Connection& c) { return ok(create_prompt(c, fields)); });
}

Json content_update(Call& call, std::int64_t id, OptInt category_id, OptText tags, OptText content,
                    OptInt featured, OptInt active) {
  PromptFields fields{category_id, std::move(tags), std::move(content), featured, active};
  return db::run_database_job(call.app,
                              [=](db::Connection& c) { return ok(update_prompt(c, id, fields)); });
}

Json content_delete(Call& call, std::int64_t id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    delete_prompt(c, id);
    return ok_null();
  });
}

Json content_get_by_id(Call& call, std::int64_t id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return found_or_not([&] { return prompt_by_id(c, id); });
  });
}

Json content_search(Call& call, const OptText& search_term) {
  auto term = search_term.value_or("");
  return db::run_database_job(call.app,
                              [=](db::Connection& c) { return ok(search_prompts(c, term)); });
}

Json content_search_by_category(Call& call, const std::string& term, std::int64_t category_id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return ok(search_prompts_in_category(c, term, category_id));
  });
}

Json content_get_active(Call& call) {
  return db::run_database_job(call.app, [](db::Connection& c) { return ok(active_prompts(c)); });
}

Json content_get_featured(Call& call, OptInt page, OptInt page_size, OptInt featured) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return ok(featured_prompts(c, {page, page_size}, featured.value_or(1)));
  });
}

Json content_get_paginated(Call& call, OptInt page, OptInt page_size, const OptText& term) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return ok(paginated_prompts(c, {page, page_size}, term.value_or("")));
  });
}

Json seed_agency_prompts(Call& call, std::vector<AgencySeedItem> items) {
  return db::run_database_job(call.app, [items = std::move(items)](db::Connection& c) {
    return ok(seed_agency(c, items));
  });
}

}  // namespace

void register_prompt_commands(ipc::CommandTable& table) {
  table.bind("prompt_category_create", ipc::reads<std::string, OptText>("name", "icon"),
             category_create);
  table.bind("prompt_category_update",
             ipc::reads<std::int64_t, OptText, OptText>("id", "name", "icon"), category_update);
  table.bind("prompt_category_delete", ipc::reads<std::int64_t>("id"), category_delete);
  table.bind("prompt_category_get_by_id", ipc::reads<std::int64_t>("id"), category_get_by_id);
  table.bind("prompt_category_get_with_count", ipc::reads<>(), category_get_with_count);
  table.bind("prompt_category_get_with_prompts", ipc::reads<std::int64_t>("categoryId"),
             category_get_with_prompts);
  table.bind("prompt_category_get_all_with_prompts", ipc::reads<>(), category_get_all_with_prompts);
  table.bind("prompt_category_search", ipc::reads<OptText>("searchTerm"), category_search);
  table.bind("prompt_content_create",
             ipc::reads<OptInt, OptText, std::string, OptInt, OptInt>(
                 "categoryId", "tags", "content", "isFeatured", "isActive"),
             content_create);
  table.bind("prompt_content_update",
             ipc::reads<std::int64_t, OptInt, OptText, OptText, OptInt, OptInt>(
                 "id", "categoryId", "tags", "content", "isFeatured", "isActive"),
             content_update);
  table.bind("prompt_content_delete", ipc::reads<std::int64_t>("id"), content_delete);
  table.bind("prompt_content_get_by_id", ipc::reads<std::int64_t>("id"), content_get_by_id);
  table.bind("prompt_content_search", ipc::reads<OptText>("searchTerm"), content_search);
  table.bind("prompt_content_search_by_category",
             ipc::reads<std::string, std::int64_t>("searchTerm", "categoryId"),
             content_search_by_category);
  table.bind("prompt_content_get_active", ipc::reads<>(), content_get_active);
  table.bind("prompt_content_get_featured",
             ipc::reads<OptInt, OptInt, OptInt>("page", "pageSize", "isFeatured"),
             content_get_featured);
  table.bind("prompt_content_get_paginated",
             ipc::reads<OptInt, OptInt, OptText>("page", "pageSize", "searchTerm"),
             content_get_paginated);
  table.bind("prompt_seed_agency", ipc::reads<std::vector<AgencySeedItem>>("items"),
             seed_agency_prompts);
}

}  // namespace halcyra::prompt
