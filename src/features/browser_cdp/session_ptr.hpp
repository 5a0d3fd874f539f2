// The owning handle of a tab session, usable where the session's type is not complete (a run
// context keeps one without pulling the DevTools client into every file).
#pragma once

#include <memory>

namespace halcyra::browser_cdp {

class CdpSession;
struct CdpSessionDeleter {
  void operator()(CdpSession* session) const noexcept;
};
using CdpSessionPtr = std::unique_ptr<CdpSession, CdpSessionDeleter>;

}  // namespace halcyra::browser_cdp
