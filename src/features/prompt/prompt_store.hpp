// The prompt library: categories and prompts in the main database (tables prompt_categories
// and prompt_contents), their records, and the rule that system rows are read-only. A
// category is a system one when its stored flag is 1 or a prompt in it has tags starting
// "agency:" (any letter case); a prompt is one when its tags contain "agency:" anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace halcyra::db {
class Connection;
}

namespace halcyra::prompt {

struct PromptCategory {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> icon;
  bool is_system = false;
  std::string created_at;
};

struct PromptContent {
  std::int64_t id = 0;
  std::optional<std::int64_t> category_id;
  std::optional<std::string> tags;
  std::string content;
  std::int64_t is_featured = 0;
  std::int64_t is_active = 0;
  std::string created_at;
};

struct CategoryWithCount {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> icon;
  bool is_system = false;
  std::string created_at;
  std::int64_t prompt_count = 0;
};

struct CategoryWithPrompts {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> icon;
  bool is_system = false;
  std::string created_at;
  std::vector<PromptContent> prompts;
};

struct PaginatedPrompts {
  std::vector<PromptContent> prompts;
  std::int64_t total = 0;
  std::int64_t page = 1;
  std::int64_t page_size = 20;
  std::int64_t total_pages = 0;
};

struct AgencySeedItem {
  std::string slug;
  std::string category;
  std::string content;
};

struct AgencySeedRow {
  std::string slug;
  std::int64_t promptId = 0;
};

// What a prompt change carries; absent fields keep their stored values.
struct PromptFields {
  std::optional<std::int64_t> category_id;
  std::optional<std::string> tags;
  std::optional<std::string> content;
  std::optional<std::int64_t> is_featured;
  std::optional<std::int64_t> is_active;
};

// The system tests; a query that cannot run (no such row included) answers false.
bool category_is_system(db::Connection& c, std::int64_t id);
bool prompt_is_system(db::Connection& c, std::int64_t id);

// Categories. The reads by id throw db::QueryReturnedNoRows when there is no row; update and
// delete refuse system categories ("系统默认分类不允许修改", "系统默认分类不允许删除").
PromptCategory create_category(db::Connection& c, const std::string& name,
                               const std::optional<std::string>& icon);
PromptCategory update_category(db::Connection& c, std::int64_t id,
                               const std::optional<std::string>& name,
                               const std::optional<std::string>& icon);
void delete_category(db::Connection& c, std::int64_t id);
PromptCategory category_by_id(db::Connection& c, std::int64_t id);
std::vector<CategoryWithCount> categories_with_count(db::Connection& c);
CategoryWithPrompts category_with_prompts(db::Connection& c, std::int64_t id);
std::vector<CategoryWithPrompts> all_categories_with_prompts(db::Connection& c);
std::vector<PromptCategory> search_categories(db::Connection& c, const std::string& term);

// Prompts; update and delete refuse system prompts ("系统默认 Prompt 不允许修改", "… 删除").
PromptContent create_prompt(db::Connection& c, const PromptFields& fields);
PromptContent update_prompt(db::Connection& c, std::int64_t id, const PromptFields& fields);
void delete_prompt(db::Connection& c, std::int64_t id);
PromptContent prompt_by_id(db::Connection& c, std::int64_t id);
std::vector<PromptContent> search_prompts(db::Connection& c, const std::string& term);
std::vector<PromptContent> search_prompts_in_category(db::Connection& c, const std::string& term,
                                                      std::int64_t category_id);
std::vector<PromptContent> active_prompts(db::Connection& c);

// Page 1 and 20 a page unless asked otherwise (values below 1 count as 1); a page whose
// offset lies past what 64 bits hold is empty.
struct PageRequest {
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> page_size;
};
PaginatedPrompts featured_prompts(db::Connection& c, const PageRequest& paging,
                                  std::int64_t is_featured);
PaginatedPrompts paginated_prompts(db::Connection& c, const PageRequest& paging,
                                   const std::string& term);

// Places each item, once, as a read-only prompt tagged "agency:" + slug in a system category
// of its name, in one transaction; answers the prompt id per item, in order.
std::vector<AgencySeedRow> seed_agency(db::Connection& c, const std::vector<AgencySeedItem>& items);

}  // namespace halcyra::prompt

HALCYRA_RECORD(halcyra::prompt::PromptCategory, "PromptCategory", field("id", &T::id),
               field("name", &T::name), field("icon", &T::icon), field("is_system", &T::is_system),
               field("created_at", &T::created_at));
HALCYRA_RECORD(halcyra::prompt::PromptContent, "PromptContent", field("id", &T::id),
               field("category_id", &T::category_id), field("tags", &T::tags),
               field("content", &T::content), field("is_featured", &T::is_featured),
               field("is_active", &T::is_active), field("created_at", &T::created_at));
HALCYRA_RECORD(halcyra::prompt::CategoryWithCount, "CategoryWithCount", field("id", &T::id),
               field("name", &T::name), field("icon", &T::icon), field("is_system", &T::is_system),
               field("created_at", &T::created_at), field("prompt_count", &T::prompt_count));
HALCYRA_RECORD(halcyra::prompt::CategoryWithPrompts, "CategoryWithPrompts", field("id", &T::id),
               field("name", &T::name), field("icon", &T::icon), field("is_system", &T::is_system),
               field("created_at", &T::created_at), field("prompts", &T::prompts));
HALCYRA_RECORD(halcyra::prompt::PaginatedPrompts, "PaginatedPrompts",
               field("prompts", &T::prompts), field("total", &T::total), field("page", &T::page),
               field("page_size", &T::page_size), field("total_pages", &T::total_pages));
HALCYRA_RECORD(halcyra::prompt::AgencySeedItem, "AgencySeedItem", field("slug", &T::slug),
               field("category", &T::category), field("content", &T::content));
HALCYRA_RECORD(halcyra::prompt::AgencySeedRow, "AgencySeedRow", field("slug", &T::slug),
               field("promptId", &T::promptId));
