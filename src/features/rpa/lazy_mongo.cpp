// libmongoc and libbson, loaded the first time a MongoDB node runs. These definitions stand in
// for the functions the MongoDB nodes call; without the libraries each call fails as the
// library reports failures (no URI, no client, no document), so the node gives its message.
#include <mongoc/mongoc.h>

#include "platform/libraries/lazy_forward.hpp"

namespace {

const halcyra::platform::LazyLibrary& bson() {
  static const halcyra::platform::LazyLibrary library("libbson-1.0.so.0");
  return library;
}

const halcyra::platform::LazyLibrary& mongoc() {
  static const halcyra::platform::LazyLibrary library("libmongoc-1.0.so.0");
  return library;
}

}  // namespace

extern "C" {

HALCYRA_FORWARD(bson(), bson_t*, bson_new, (void), (), nullptr)
HALCYRA_FORWARD(bson(), bson_t*, bson_new_from_json,
                (const uint8_t* data, ssize_t len, bson_error_t* error), (data, len, error),
                nullptr)
HALCYRA_FORWARD_VOID(bson(), bson_destroy, (bson_t * b), (b))
HALCYRA_FORWARD(bson(), char*, bson_as_relaxed_extended_json, (const bson_t* b, size_t* length),
                (b, length), nullptr)
HALCYRA_FORWARD_VOID(bson(), bson_free, (void* mem), (mem))
HALCYRA_FORWARD(bson(), bool, bson_append_int64,
                (bson_t * b, const char* key, int key_length, int64_t value),
                (b, key, key_length, value), false)
HALCYRA_FORWARD(bson(), bool, bson_append_oid,
                (bson_t * b, const char* key, int key_length, const bson_oid_t* oid),
                (b, key, key_length, oid), false)
HALCYRA_FORWARD(bson(), bool, bson_append_iter,
                (bson_t * b, const char* key, int key_length, const bson_iter_t* iter),
                (b, key, key_length, iter), false)
HALCYRA_FORWARD(bson(), bool, bson_concat, (bson_t * dst, const bson_t* src), (dst, src), false)
HALCYRA_FORWARD(bson(), bool, bson_iter_init_find,
                (bson_iter_t * iter, const bson_t* b, const char* key), (iter, b, key), false)
HALCYRA_FORWARD(bson(), const bson_oid_t*, bson_iter_oid, (const bson_iter_t* iter), (iter),
                nullptr)
HALCYRA_FORWARD(bson(), bson_type_t, bson_iter_type, (const bson_iter_t* iter), (iter),
                BSON_TYPE_EOD)
HALCYRA_FORWARD_VOID(bson(), bson_oid_init, (bson_oid_t * oid, bson_context_t* context),
                     (oid, context))
HALCYRA_FORWARD_VOID(bson(), bson_oid_to_string, (const bson_oid_t* oid, char str[25]), (oid, str))

HALCYRA_FORWARD_VOID(mongoc(), mongoc_init, (void), ())
HALCYRA_FORWARD(mongoc(), mongoc_uri_t*, mongoc_uri_new_with_error,
                (const char* text, bson_error_t* error), (text, error), nullptr)
HALCYRA_FORWARD_VOID(mongoc(), mongoc_uri_destroy, (mongoc_uri_t * uri), (uri))
HALCYRA_FORWARD(mongoc(), mongoc_client_t*, mongoc_client_new_from_uri_with_error,
                (const mongoc_uri_t* uri, bson_error_t* error), (uri, error), nullptr)
HALCYRA_FORWARD_VOID(mongoc(), mongoc_client_destroy, (mongoc_client_t * client), (client))
HALCYRA_FORWARD(mongoc(), mongoc_collection_t*, mongoc_client_get_collection,
                (mongoc_client_t * client, const char* db, const char* collection),
                (client, db, collection), nullptr)
HALCYRA_FORWARD_VOID(mongoc(), mongoc_collection_destroy, (mongoc_collection_t * collection),
                     (collection))
HALCYRA_FORWARD(mongoc(), mongoc_cursor_t*, mongoc_collection_find_with_opts,
                (mongoc_collection_t * collection, const bson_t* filter, const bson_t* opts,
                 const mongoc_read_prefs_t* read_prefs),
                (collection, filter, opts, read_prefs), nullptr)
HALCYRA_FORWARD(mongoc(), bool, mongoc_cursor_next, (mongoc_cursor_t * cursor, const bson_t** bson),
                (cursor, bson), false)
HALCYRA_FORWARD(mongoc(), bool, mongoc_cursor_error,
                (mongoc_cursor_t * cursor, bson_error_t* error), (cursor, error), false)
HALCYRA_FORWARD_VOID(mongoc(), mongoc_cursor_destroy, (mongoc_cursor_t * cursor), (cursor))
HALCYRA_FORWARD(mongoc(), bool, mongoc_collection_insert_one,
                (mongoc_collection_t * collection, const bson_t* document, const bson_t* opts,
                 bson_t* reply, bson_error_t* error),
                (collection, document, opts, reply, error), false)

}  // extern "C"
