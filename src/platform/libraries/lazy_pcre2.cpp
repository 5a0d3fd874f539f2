// PCRE2 (8-bit), loaded the first time a regular expression is compiled rather than at every
// start. These definitions stand in for the functions util::Regex calls (the header renames
// each to its _8 form; the names are looked up as renamed). Without the library, compiling
// answers null and the error message says the library could not be loaded, so a pattern fails
// as a bad pattern does, with that reason.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstring>

#include "platform/libraries/lazy_forward.hpp"

HALCYRA_LAZY_LIBRARY("libpcre2-8.so.0")

namespace {

constexpr char kNotLoaded[] = "libpcre2-8.so.0 could not be loaded";

}  // namespace

extern "C" {

pcre2_code* pcre2_compile(PCRE2_SPTR pattern, PCRE2_SIZE length, uint32_t options,
                          int* error_code, PCRE2_SIZE* error_offset,
                          pcre2_compile_context* context) {
  if (auto f = HALCYRA_LAZY_FUNCTION(lib(), pcre2_compile))
    return f(pattern, length, options, error_code, error_offset, context);
  if (error_code) *error_code = PCRE2_ERROR_NULL;
  if (error_offset) *error_offset = 0;
  return nullptr;
}

// Without the library, the message of every code says that it could not be loaded.
int pcre2_get_error_message(int code, PCRE2_UCHAR* buffer, PCRE2_SIZE size) {
  if (auto f = HALCYRA_LAZY_FUNCTION(lib(), pcre2_get_error_message)) return f(code, buffer, size);
  if (size == 0) return PCRE2_ERROR_NOMEMORY;
  const std::size_t n = std::min(size - 1, sizeof kNotLoaded - 1);
  std::memcpy(buffer, kNotLoaded, n);
  buffer[n] = 0;
  return n < sizeof kNotLoaded - 1 ? PCRE2_ERROR_NOMEMORY : static_cast<int>(n);
}

FWD_VOID(pcre2_code_free, (pcre2_code * code), (code))
FWD(int, pcre2_jit_compile, (pcre2_code * code, uint32_t options), (code, options),
    PCRE2_ERROR_JIT_BADOPTION)
FWD(pcre2_jit_stack*, pcre2_jit_stack_create,
    (PCRE2_SIZE start, PCRE2_SIZE max, pcre2_general_context* context), (start, max, context),
    nullptr)
FWD_VOID(pcre2_jit_stack_assign,
         (pcre2_match_context * context, pcre2_jit_callback callback, void* data),
         (context, callback, data))
FWD_VOID(pcre2_jit_stack_free, (pcre2_jit_stack * stack), (stack))
FWD(pcre2_match_context*, pcre2_match_context_create, (pcre2_general_context * context),
    (context), nullptr)
FWD_VOID(pcre2_match_context_free, (pcre2_match_context * context), (context))
FWD(int, pcre2_set_match_limit, (pcre2_match_context * context, uint32_t limit),
    (context, limit), PCRE2_ERROR_NULL)
FWD(int, pcre2_set_depth_limit, (pcre2_match_context * context, uint32_t limit),
    (context, limit), PCRE2_ERROR_NULL)
FWD(pcre2_match_data*, pcre2_match_data_create_from_pattern,
    (const pcre2_code* code, pcre2_general_context* context), (code, context), nullptr)
FWD_VOID(pcre2_match_data_free, (pcre2_match_data * data), (data))
FWD(int, pcre2_match,
    (const pcre2_code* code, PCRE2_SPTR subject, PCRE2_SIZE length, PCRE2_SIZE start,
     uint32_t options, pcre2_match_data* data, pcre2_match_context* context),
    (code, subject, length, start, options, data, context), PCRE2_ERROR_NULL)
FWD(uint32_t, pcre2_get_ovector_count, (pcre2_match_data * data), (data), 0)
FWD(PCRE2_SIZE*, pcre2_get_ovector_pointer, (pcre2_match_data * data), (data), nullptr)
FWD(int, pcre2_substring_number_from_name, (const pcre2_code* code, PCRE2_SPTR name),
    (code, name), PCRE2_ERROR_NOSUBSTRING)

}  // extern "C"
