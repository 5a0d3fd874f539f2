// ICU's converters, loaded when a response body in a legacy character set is first decoded
// rather than at every start (with their 30 MB data library). These definitions stand in for
// the ICU functions the HTTP client calls; without the library a converter fails to open, and
// the client then keeps the bytes as UTF-8, as for a character set ICU does not know.
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <unicode/uvernum.h>

#include "platform/libraries/lazy_library.hpp"

namespace {

const halcyra::platform::LazyLibrary& icu_library() {
  static const halcyra::platform::LazyLibrary library(
      "libicuuc.so." HALCYRA_LAZY_NAME(U_ICU_VERSION_MAJOR_NUM));
  return library;
}

}  // namespace

extern "C" {

UConverter* ucnv_open(const char* name, UErrorCode* status) {
  auto f = HALCYRA_LAZY_FUNCTION(icu_library(), ucnv_open);
  if (f) return f(name, status);
  if (status && U_SUCCESS(*status)) *status = U_FILE_ACCESS_ERROR;
  return nullptr;
}

// The rest run only on a converter ucnv_open gave, so the library is there.
void ucnv_close(UConverter* converter) {
  HALCYRA_LAZY_FUNCTION(icu_library(), ucnv_close)(converter);
}

int32_t ucnv_toUChars(UConverter* converter, UChar* dest, int32_t capacity, const char* source,
                      int32_t length, UErrorCode* status) {
  return HALCYRA_LAZY_FUNCTION(icu_library(), ucnv_toUChars)(converter, dest, capacity, source,
                                                             length, status);
}

char* u_strToUTF8WithSub(char* dest, int32_t capacity, int32_t* length, const UChar* source,
                         int32_t source_length, UChar32 substitute, int32_t* substitutions,
                         UErrorCode* status) {
  return HALCYRA_LAZY_FUNCTION(icu_library(), u_strToUTF8WithSub)(dest, capacity, length, source,
                                                          source_length, substitute,
                                                          substitutions, status);
}

}  // extern "C"

// Full case mapping of workflow text nodes. The UTF-8 reader comes first in every use, so it
// alone answers for a missing library.
extern "C" {

UChar* u_strFromUTF8WithSub(UChar* dest, int32_t capacity, int32_t* length, const char* source,
                            int32_t source_length, UChar32 substitute, int32_t* substitutions,
                            UErrorCode* status) {
  auto f = HALCYRA_LAZY_FUNCTION(icu_library(), u_strFromUTF8WithSub);
  if (f) return f(dest, capacity, length, source, source_length, substitute, substitutions, status);
  if (status && U_SUCCESS(*status)) *status = U_FILE_ACCESS_ERROR;
  return nullptr;
}

int32_t u_strToUpper(UChar* dest, int32_t capacity, const UChar* source, int32_t source_length,
                     const char* locale, UErrorCode* status) {
  return HALCYRA_LAZY_FUNCTION(icu_library(), u_strToUpper)(dest, capacity, source, source_length,
                                                            locale, status);
}

int32_t u_strToLower(UChar* dest, int32_t capacity, const UChar* source, int32_t source_length,
                     const char* locale, UErrorCode* status) {
  return HALCYRA_LAZY_FUNCTION(icu_library(), u_strToLower)(dest, capacity, source, source_length,
                                                            locale, status);
}

void ucnv_setToUCallBack(UConverter* converter, UConverterToUCallback action, const void* context,
                         UConverterToUCallback* old_action, const void** old_context,
                         UErrorCode* status) {
  HALCYRA_LAZY_FUNCTION(icu_library(), ucnv_setToUCallBack)(converter, action, context, old_action,
                                                            old_context, status);
}

void ucnv_setFromUCallBack(UConverter* converter, UConverterFromUCallback action,
                           const void* context, UConverterFromUCallback* old_action,
                           const void** old_context, UErrorCode* status) {
  HALCYRA_LAZY_FUNCTION(icu_library(), ucnv_setFromUCallBack)(converter, action, context,
                                                              old_action, old_context, status);
}

int32_t ucnv_fromUChars(UConverter* converter, char* dest, int32_t capacity, const UChar* source,
                        int32_t length, UErrorCode* status) {
  return HALCYRA_LAZY_FUNCTION(icu_library(), ucnv_fromUChars)(converter, dest, capacity, source,
                                                               length, status);
}

// The stop actions are ICU's own functions: a converter's callback calls them inside ICU.
void UCNV_TO_U_CALLBACK_STOP(const void* context, UConverterToUnicodeArgs* args,
                             const char* units, int32_t length, UConverterCallbackReason reason,
                             UErrorCode* status) {
  HALCYRA_LAZY_FUNCTION(icu_library(), UCNV_TO_U_CALLBACK_STOP)(context, args, units, length,
                                                                reason, status);
}

void UCNV_FROM_U_CALLBACK_STOP(const void* context, UConverterFromUnicodeArgs* args,
                               const UChar* units, int32_t length, UChar32 code_point,
                               UConverterCallbackReason reason, UErrorCode* status) {
  HALCYRA_LAZY_FUNCTION(icu_library(), UCNV_FROM_U_CALLBACK_STOP)(context, args, units, length,
                                                                  code_point, reason, status);
}

// Character properties (workflow text nodes); without the library no character has one.
UBool u_hasBinaryProperty(UChar32 c, UProperty which) {
  auto f = HALCYRA_LAZY_FUNCTION(icu_library(), u_hasBinaryProperty);
  return f ? f(c, which) : false;
}

int8_t u_charType(UChar32 c) {
  auto f = HALCYRA_LAZY_FUNCTION(icu_library(), u_charType);
  return f ? f(c) : static_cast<int8_t>(U_UNASSIGNED);
}

}  // extern "C"
