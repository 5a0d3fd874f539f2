#include "features/prompt/prompt_store.hpp"

#include <limits>
#include <map>
#include <unordered_map>

#include "db/connection.hpp"
#include "db/statement.hpp"
#include "util/error.hpp"

namespace halcyra::prompt {

namespace {

constexpr const char* kPromptColumns =
    "SELECT id, category_id, tags, content, is_featured, is_active, created_at ";
constexpr const char* kCategoryColumns =
    "SELECT c.id, c.name, c.icon, CASE WHEN c.is_system = 1 OR EXISTS (SELECT 1 FROM "
    "prompt_contents p WHERE p.category_id = c.id AND p.tags LIKE 'agency:%') THEN 1 ELSE 0 END, "
    "c.created_at ";

PromptCategory category_from_row(const db::Row& row) {
  PromptCategory c;
  c.id = row.get<std::int64_t>(0);
  c.name = row.get<std::string>(1);
  c.icon = row.get<std::optional<std::string>>(2);
  c.is_system = row.get<std::optional<std::int64_t>>(3).value_or(0) != 0;
  c.created_at = row.get<std::optional<std::string>>(4).value_or("");
  return c;
}

PromptContent content_from_row(const db::Row& row) {
  PromptContent p;
  p.id = row.get<std::int64_t>(0);
  p.category_id = row.get<std::optional<std::int64_t>>(1);
  p.tags = row.get<std::optional<std::string>>(2);
  p.content = row.get<std::string>(3);
  p.is_featured = row.get<std::optional<std::int64_t>>(4).value_or(0);
  p.is_active = row.get<std::optional<std::int64_t>>(5).value_or(0);
  p.created_at = row.get<std::optional<std::string>>(6).value_or("");
  return p;
}

template <class F, class... Args>
auto rows(db::Connection& c, const std::string& sql, F&& read, const Args&... params) {
  db::Statement statement = c.prepare(sql);
  statement.bind_all(params...);
  return statement.query_map(read);
}

template <class F, class... Args>
auto one_row(db::Connection& c, const std::string& sql, F&& read, const Args&... params) {
  db::Statement statement = c.prepare(sql);
  statement.bind_all(params...);
  return statement.query_row(read);
}

PromptCategory stored_category(db::Connection& c, std::int64_t id) {
  return one_row(
      c, "SELECT id, name, icon, is_system, created_at FROM prompt_categories WHERE id = ?1",
      category_from_row, id);
}

std::vector<PromptContent> prompts_of(db::Connection& c, std::int64_t category_id) {
  return rows(c, std::string(kPromptColumns) +
                     "FROM prompt_contents WHERE category_id = ?1 ORDER BY id DESC",
              content_from_row, category_id);
}

CategoryWithPrompts with_prompts(const PromptCategory& category,
                                 std::vector<PromptContent> prompts) {
  return {category.id, category.name, category.icon, category.is_system, category.created_at,
          std::move(prompts)};
}

std::string pattern(const std::string& term) { return "%" + term + "%"; }

// Page numbers as the library corrects them; an offset past 64 bits gives none.
struct Paging {
  std::int64_t page = 1;
  std::int64_t size = 20;
  std::optional<std::int64_t> offset;
};

Paging paging_of(const PageRequest& request) {
  Paging p;
  if (request.page && *request.page > 1) p.page = *request.page;
  if (request.page_size) p.size = *request.page_size > 1 ? *request.page_size : 1;
  if (p.page - 1 <= std::numeric_limits<std::int64_t>::max() / p.size)
    p.offset = (p.page - 1) * p.size;
  return p;
}

PaginatedPrompts page_of(const Paging& paging, std::int64_t total,
                         std::vector<PromptContent> prompts) {
  PaginatedPrompts out;
  out.prompts = std::move(prompts);
  out.total = total;
  out.page = paging.page;
  out.page_size = paging.size;
  out.total_pages = total / paging.size + (total % paging.size != 0 ? 1 : 0);
  return out;
}

}  // namespace

bool category_is_system(db::Connection& c, std::int64_t id) {
  try {
    return c.query_value<std::int64_t>(
               "SELECT CASE WHEN c.is_system = 1 OR EXISTS (SELECT 1 FROM prompt_contents p WHERE "
               "p.category_id = c.id AND p.tags LIKE 'agency:%') THEN 1 ELSE 0 END FROM "
               "prompt_categories c WHERE c.id = ?1",
               id) != 0;
  } catch (const db::SqliteError&) {
    return false;
  }
}

bool prompt_is_system(db::Connection& c, std::int64_t id) {
  try {
    auto tags = c.query_value<std::optional<std::string>>(
        "SELECT tags FROM prompt_contents WHERE id = ?1", id);
    return tags.value_or("").find("agency:") != std::string::npos;
  } catch (const db::SqliteError&) {
    return false;
  }
}

PromptCategory create_category(db::Connection& c, const std::string& name,
                               const std::optional<std::string>& icon) {
  c.execute("INSERT INTO prompt_categories (name, icon, is_system) VALUES (?1, ?2, 0)", name, icon);
  return stored_category(c, c.last_insert_rowid());
}

PromptCategory update_category(db::Connection& c, std::int64_t id,
                               const std::optional<std::string>& name,
                               const std::optional<std::string>& icon) {
  if (category_is_system(c, id)) throw util::Error("系统默认分类不允许修改");
  if (name) c.execute("UPDATE prompt_categories SET name = ?1 WHERE id = ?2", *name, id);
  if (icon) c.execute("UPDATE prompt_categories SET icon = ?1 WHERE id = ?2", *icon, id);
  return stored_category(c, id);
}

void delete_category(db::Connection& c, std::int64_t id) {
  if (category_is_system(c, id)) throw util::Error("系统默认分类不允许删除");
  c.execute("DELETE FROM prompt_categories WHERE id = ?1", id);
}

PromptCategory category_by_id(db::Connection& c, std::int64_t id) {
  return one_row(c, std::string(kCategoryColumns) + "FROM prompt_categories c WHERE c.id = ?1",
                 category_from_row, id);
}

// Every category with, from one grouped pass over the prompts, its number of prompts and
// whether one of them is a seeded agency prompt (which makes the category a system one).
constexpr const char* kCategoriesWithPromptFacts =
    "SELECT c.id, c.name, c.icon, CASE WHEN c.is_system = 1 OR COALESCE(p.agency, 0) THEN 1 "
    "ELSE 0 END, c.created_at, COALESCE(p.prompt_count, 0) FROM prompt_categories c LEFT JOIN "
    "(SELECT category_id, COUNT(*) AS prompt_count, MAX(tags LIKE 'agency:%') AS agency FROM "
    "prompt_contents GROUP BY category_id) p ON p.category_id = c.id ORDER BY c.id ASC";

std::vector<CategoryWithCount> categories_with_count(db::Connection& c) {
  return rows(c, kCategoriesWithPromptFacts, [](const db::Row& row) {
    CategoryWithCount out;
    out.id = row.get<std::int64_t>(0);
    out.name = row.get<std::string>(1);
    out.icon = row.get<std::optional<std::string>>(2);
    out.is_system = row.get<std::int64_t>(3) != 0;
    out.created_at = row.get<std::optional<std::string>>(4).value_or("");
    out.prompt_count = row.get<std::int64_t>(5);
    return out;
  });
}

CategoryWithPrompts category_with_prompts(db::Connection& c, std::int64_t id) {
  PromptCategory category = category_by_id(c, id);
  return with_prompts(category, prompts_of(c, category.id));
}

std::vector<CategoryWithPrompts> all_categories_with_prompts(db::Connection& c) {
  std::vector<CategoryWithPrompts> out;
  std::unordered_map<std::int64_t, std::size_t> position;  // category id -> its place in out
  for (const auto& category : rows(c, kCategoriesWithPromptFacts, category_from_row)) {
    position.emplace(category.id, out.size());
    out.push_back(with_prompts(category, {}));
  }
  // Every prompt in one pass, newest first, each put with its category: the order of
  // prompts_of within each category.
  db::Statement prompts =
      c.prepare(std::string(kPromptColumns) + "FROM prompt_contents ORDER BY id DESC");
  prompts.for_each([&](const db::Row& row) {
    if (row.type(1) != SQLITE_INTEGER) return;
    auto found = position.find(row.get<std::int64_t>(1));
    if (found != position.end()) out[found->second].prompts.push_back(content_from_row(row));
  });
  return out;
}

std::vector<PromptCategory> search_categories(db::Connection& c, const std::string& term) {
  return rows(c,
              std::string(kCategoryColumns) +
                  "FROM prompt_categories c WHERE c.name LIKE ?1 ORDER BY c.id ASC",
              category_from_row, pattern(term));
}

PromptContent create_prompt(db::Connection& c, const PromptFields& f) {
  c.execute(
      "INSERT INTO prompt_contents (category_id, tags, content, is_featured, is_active) VALUES "
      "(?1, ?2, ?3, ?4, ?5)",
      f.category_id, f.tags, f.content.value_or(""), f.is_featured.value_or(0),
      f.is_active.value_or(0));
  return prompt_by_id(c, c.last_insert_rowid());
}

PromptContent update_prompt(db::Connection& c, std::int64_t id, const PromptFields& f) {
  if (prompt_is_system(c, id)) throw util::Error("系统默认 Prompt 不允许修改");
  if (f.category_id)
    c.execute("UPDATE prompt_contents SET category_id = ?1 WHERE id = ?2", *f.category_id, id);
  if (f.tags) c.execute("UPDATE prompt_contents SET tags = ?1 WHERE id = ?2", *f.tags, id);
  if (f.content) c.execute("UPDATE prompt_contents SET content = ?1 WHERE id = ?2", *f.content, id);
  if (f.is_featured)
    c.execute("UPDATE prompt_contents SET is_featured = ?1 WHERE id = ?2", *f.is_featured, id);
  if (f.is_active)
    c.execute("UPDATE prompt_contents SET is_active = ?1 WHERE id = ?2", *f.is_active, id);
  return prompt_by_id(c, id);
}

void delete_prompt(db::Connection& c, std::int64_t id) {
  if (prompt_is_system(c, id)) throw util::Error("系统默认 Prompt 不允许删除");
  c.execute("DELETE FROM prompt_contents WHERE id = ?1", id);
}

PromptContent prompt_by_id(db::Connection& c, std::int64_t id) {
  return one_row(c, std::string(kPromptColumns) + "FROM prompt_contents WHERE id = ?1",
                 content_from_row, id);
}

std::vector<PromptContent> search_prompts(db::Connection& c, const std::string& term) {
  return rows(c,
              std::string(kPromptColumns) +
                  "FROM prompt_contents WHERE content LIKE ?1 OR tags LIKE ?1 ORDER BY id DESC",
              content_from_row, pattern(term));
}

std::vector<PromptContent> search_prompts_in_category(db::Connection& c, const std::string& term,
                                                      std::int64_t category_id) {
  return rows(c,
              std::string(kPromptColumns) +
                  "FROM prompt_contents WHERE category_id = ?1 AND (content LIKE ?2 OR tags LIKE "
                  "?2) ORDER BY id DESC",
              content_from_row, category_id, pattern(term));
}

std::vector<PromptContent> active_prompts(db::Connection& c) {
  return rows(
      c, std::string(kPromptColumns) + "FROM prompt_contents WHERE is_active = 1 ORDER BY id DESC",
      content_from_row);
}

PaginatedPrompts featured_prompts(db::Connection& c, const PageRequest& request,
                                  std::int64_t is_featured) {
  Paging paging = paging_of(request);
  auto total = c.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM prompt_contents WHERE is_featured = ?1", is_featured);
  std::vector<PromptContent> prompts;
  if (paging.offset)
    prompts = rows(c,
                   std::string(kPromptColumns) +
                       "FROM prompt_contents WHERE is_featured = ?1 ORDER BY id DESC LIMIT ?2 "
                       "OFFSET ?3",
                   content_from_row, is_featured, paging.size, *paging.offset);
  return page_of(paging, total, std::move(prompts));
}

PaginatedPrompts paginated_prompts(db::Connection& c, const PageRequest& request,
                                   const std::string& term) {
  Paging paging = paging_of(request);
  const std::string like = pattern(term);
  auto total = c.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM prompt_contents WHERE content LIKE ?1 OR tags LIKE ?1", like);
  std::vector<PromptContent> prompts;
  if (paging.offset)
    prompts = rows(c,
                   std::string(kPromptColumns) +
                       "FROM prompt_contents WHERE content LIKE ?1 OR tags LIKE ?1 ORDER BY id "
                       "DESC LIMIT ?2 OFFSET ?3",
                   content_from_row, like, paging.size, *paging.offset);
  return page_of(paging, total, std::move(prompts));
}

std::vector<AgencySeedRow> seed_agency(db::Connection& c,
                                       const std::vector<AgencySeedItem>& items) {
  return c.transaction([&] {
    std::map<std::string, std::int64_t> categories;
    {
      db::Statement all = c.prepare("SELECT id, name FROM prompt_categories");
      all.for_each([&](const db::Row& row) {
        categories.emplace(row.get<std::string>(1), row.get<std::int64_t>(0));
      });
    }
    std::map<std::string, std::int64_t> seeded;
    {
      db::Statement agency =
          c.prepare("SELECT id, tags FROM prompt_contents WHERE tags LIKE 'agency:%'");
      agency.for_each([&](const db::Row& row) {
        if (auto tags = row.get<std::optional<std::string>>(1))
          seeded[*tags] = row.get<std::int64_t>(0);
      });
    }
    std::vector<AgencySeedRow> out;
    out.reserve(items.size());
    for (const auto& item : items) {
      const std::string tag = "agency:" + item.slug;
      std::int64_t category_id = 0;
      if (auto found = categories.find(item.category); found != categories.end()) {
        category_id = found->second;
        try {
          c.execute("UPDATE prompt_categories SET is_system = 1 WHERE id = ?1", category_id);
        } catch (const db::SqliteError&) {
          // The category is used as it is.
        }
      } else {
        c.execute("INSERT INTO prompt_categories (name, icon, is_system) VALUES (?1, NULL, 1)",
                  item.category);
        category_id = c.last_insert_rowid();
        categories.emplace(item.category, category_id);
      }
      std::int64_t prompt_id = 0;
      if (auto found = seeded.find(tag); found != seeded.end()) {
        prompt_id = found->second;
      } else {
        c.execute(
            "INSERT INTO prompt_contents (category_id, tags, content, is_featured, is_active) "
            "VALUES (?1, ?2, ?3, 0, 1)",
            category_id, tag, item.content);
        prompt_id = c.last_insert_rowid();
        seeded.emplace(tag, prompt_id);
      }
      out.push_back({item.slug, prompt_id});
    }
    return out;
  });
}

}  // namespace halcyra::prompt
