// The MongoDB nodes (mongoFind, mongoInsert) on libmongoc, loaded on first use
// (lazy_mongo.cpp). Each node makes its own client from the connection text and drops it at
// its end; the client's blocking calls run on the blocking pool.
#include "features/rpa/nodes_mongo.hpp"

#include <mongoc/mongoc.h>

#include <memory>
#include <mutex>
#include <utility>

#include "app/out_of_memory.hpp"
#include "features/rpa/node_offload.hpp"
#include "features/rpa/node_results.hpp"
#include "features/rpa/params.hpp"
#include "features/rpa/values.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::rpa {

using json::Json;

namespace {

// An owned document (bson_t carries an alignment that a smart pointer's argument would drop).
class Bson {
 public:
  Bson() = default;
  explicit Bson(bson_t* doc) : doc_(doc) {}
  Bson(Bson&& other) noexcept : doc_(std::exchange(other.doc_, nullptr)) {}
  Bson& operator=(Bson&& other) noexcept {
    std::swap(doc_, other.doc_);
    return *this;
  }
  ~Bson() {
    if (doc_) bson_destroy(doc_);
  }
  bson_t* get() const { return doc_; }
  explicit operator bool() const { return doc_ != nullptr; }

 private:
  bson_t* doc_ = nullptr;
};

struct MongoClient {
  mongoc_client_t* client = nullptr;
  mongoc_collection_t* collection = nullptr;
  ~MongoClient() {
    if (collection) mongoc_collection_destroy(collection);
    if (client) mongoc_client_destroy(client);
  }
};

// A document from JSON text (extended JSON forms understood); the prefix before the cause.
Bson document_from_json(const std::string& text, const std::string& prefix) {
  bson_error_t error{};
  Bson doc(bson_new_from_json(reinterpret_cast<const std::uint8_t*>(text.data()),
                              static_cast<ssize_t>(text.size()), &error));
  if (!doc) throw util::Error(prefix + error.message);
  return doc;
}

// Only objects make documents; the cause names what the value was instead.
void require_object(const Json& value, const std::string& prefix) {
  if (value.is_object()) return;
  const char* kind = value.is_array()     ? "Array"
                     : value.is_string()  ? "String"
                     : value.is_boolean() ? "Boolean"
                     : value.is_number()  ? "Number"
                                          : "Null";
  throw util::Error(prefix + "Could not be serialized to Document, got " + kind + " instead");
}

Json document_to_json(const bson_t* doc) {
  std::size_t length = 0;
  char* text = bson_as_relaxed_extended_json(doc, &length);
  if (!text) return nullptr;
  std::string owned(text, length);
  bson_free(text);
  try {
    return json::parse(owned);
  } catch (const std::exception& failure) {
    if (app::is_out_of_memory(failure)) throw;  // answered with the out-of-memory text
    return nullptr;
  }
}

void open_collection(MongoClient& mongo, const std::string& connection, const std::string& database,
                     const std::string& collection) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { mongoc_init(); });
  bson_error_t error{};
  mongoc_uri_t* uri = mongoc_uri_new_with_error(connection.c_str(), &error);
  if (!uri) throw util::Error(std::string("MongoDB 地址不合法：") + error.message);
  mongo.client = mongoc_client_new_from_uri_with_error(uri, &error);
  mongoc_uri_destroy(uri);
  if (!mongo.client) throw util::Error(std::string("MongoDB 客户端失败：") + error.message);
  mongo.collection =
      mongoc_client_get_collection(mongo.client, database.c_str(), collection.c_str());
  if (!mongo.collection) throw util::Error("MongoDB 客户端失败：无法打开集合");
}

Json find(const std::string& connection, const std::string& database, const std::string& collection,
          const std::string& query, std::int64_t limit) {
  Bson filter(bson_new());
  if (!util::trim_unicode(query).empty()) {
    Json parsed;
    try {
      parsed = json::parse(query);
    } catch (const std::exception& e) {
      throw util::Error(std::string("query 必须是 JSON：") + app::failure_text(e));
    }
    require_object(parsed, "query 转换失败：");
    filter = document_from_json(json::dump(parsed), "query 转换失败：");
  }
  MongoClient mongo;
  open_collection(mongo, connection, database, collection);
  Bson options(bson_new());
  bson_append_int64(options.get(), "limit", -1, limit);
  mongoc_cursor_t* cursor =
      mongoc_collection_find_with_opts(mongo.collection, filter.get(), options.get(), nullptr);
  std::unique_ptr<mongoc_cursor_t, void (*)(mongoc_cursor_t*)> owned(cursor, mongoc_cursor_destroy);
  Json documents = Json::array();
  const bson_t* doc = nullptr;
  bool first = true;
  while (mongoc_cursor_next(cursor, &doc)) {
    first = false;
    documents.push_back(document_to_json(doc));
  }
  bson_error_t error{};
  if (mongoc_cursor_error(cursor, &error))
    throw util::Error(std::string(first ? "MongoDB 查询失败：" : "读取 MongoDB 结果失败：") + error.message);
  return documents;
}

std::string insert(const std::string& connection, const std::string& database,
                   const std::string& collection, const Json& data) {
  Bson doc;
  if (data.is_string()) {
    Json parsed;
    try {
      parsed = json::parse(data.get_ref<const std::string&>());
    } catch (const std::exception& e) {
      throw util::Error(std::string("data 必须是 JSON 对象：") + app::failure_text(e));
    }
    require_object(parsed, "插入数据必须是对象：");
    doc = document_from_json(json::dump(parsed), "插入数据必须是对象：");
  } else if (data.is_object()) {
    doc = document_from_json(json::dump(data), "插入数据必须是对象：");
  } else {
    throw util::Error("data 必须是 JSON 对象");
  }
  // The client reports no id of its own: a document without one gets a fresh object id first.
  std::string shown;
  bson_iter_t iter;
  if (bson_iter_init_find(&iter, doc.get(), "_id")) {
    if (BSON_ITER_HOLDS_OID(&iter)) {
      char hex[25];
      bson_oid_to_string(bson_iter_oid(&iter), hex);
      shown = std::string("ObjectId(\"") + hex + "\")";
    } else {
      Bson only(bson_new());
      bson_append_iter(only.get(), "_id", -1, &iter);
      Json value = document_to_json(only.get());
      shown = value.is_object() && value.contains("_id") ? json_value_to_text(value["_id"]) : "";
    }
  } else {
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    Bson with_id(bson_new());
    bson_append_oid(with_id.get(), "_id", -1, &oid);
    bson_concat(with_id.get(), doc.get());
    doc = std::move(with_id);
    char hex[25];
    bson_oid_to_string(&oid, hex);
    shown = std::string("ObjectId(\"") + hex + "\")";
  }
  MongoClient mongo;
  open_collection(mongo, connection, database, collection);
  bson_error_t error{};
  if (!mongoc_collection_insert_one(mongo.collection, doc.get(), nullptr, nullptr, &error))
    throw util::Error(std::string("MongoDB 插入失败：") + error.message);
  return shown;
}

}  // namespace

std::optional<RpaNodeOutput> rpa_mongo_nodes(RpaExecutionContext& context, const RpaNode& node) {
  const std::string& kind = node.kind;
  if (kind != "mongoFind" && kind != "mongoInsert") return std::nullopt;
  std::string connection = rpa_required_text_param(context, node, "connection", "连接地址");
  if (connection.rfind("mongodb://", 0) != 0 && connection.rfind("mongodb+srv://", 0) != 0)
    throw util::Error("MongoDB 连接地址必须以 mongodb:// 或 mongodb+srv:// 开头");
  std::string database = rpa_required_text_param(context, node, "database", "数据库");
  std::string collection = rpa_required_text_param(context, node, "collection", "集合");
  if (kind == "mongoFind") {
    std::string query = rpa_text_param(context, node, "query");
    std::int64_t limit =
        std::clamp<std::int64_t>(rpa_int_param(context, node, "limit", 20), 1, 500);
    Json documents = rpa_run_blocking(
        context, [=] { return find(connection, database, collection, query, limit); });
    return rpa_write_output(context, node, std::move(documents));
  }
  Json data = rpa_raw_param(context, node, "data");
  std::string id =
      rpa_run_blocking(context, [=] { return insert(connection, database, collection, data); });
  return rpa_write_output(context, node, id);
}

}  // namespace halcyra::rpa
