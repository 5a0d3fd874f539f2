// Whether the test runs in a sanitizer build (`HALCYRA_SANITIZE`, `make test SANITIZE=1`), for
// the few tests whose measure the sanitizer's own costs make meaningless: resident sizes and
// allocator counts (its shadow memory and the quarantine of freed blocks), limits on the
// address space (the shadow reserves terabytes of it), bounds on time or on a flood's rate
// (every access checked). Such a test skips there with its reason:
//   if (testing::running_under_sanitizer()) GTEST_SKIP() << "resident sizes mean nothing ...";
// Everything else runs under the sanitizer as it runs elsewhere.
#pragma once

namespace halcyra::testing {

constexpr bool running_under_sanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

}  // namespace halcyra::testing
