// The hash of the reader's index of an object's members. Keyed per process from the system's
// random source (SipHash-1-3, as Python, Rust and Perl key theirs), so that no document can be
// written whose keys all fall on one place of the index: keys chosen against a fixed, public
// function would make reading a large object quadratic.
#pragma once

#include <cstdint>
#include <string_view>

namespace halcyra::json {

std::uint64_t member_key_hash(std::string_view key);

}  // namespace halcyra::json
