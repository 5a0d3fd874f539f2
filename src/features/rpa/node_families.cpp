#include "features/rpa/node_families.hpp"

#include <utility>

#include "app/app.hpp"

namespace halcyra::rpa {

RpaNodeFamilies& RpaNodeFamilies::of(app::App& app) { return app.state_or_make<RpaNodeFamilies>(); }

void RpaNodeFamilies::install(int list, RpaNodeFamily family) {
  std::lock_guard lock(mutex_);
  families_[list] = std::move(family);
}

RpaNodeFamily RpaNodeFamilies::find(int list) {
  std::lock_guard lock(mutex_);
  auto it = families_.find(list);
  return it == families_.end() ? RpaNodeFamily{} : it->second;
}

}  // namespace halcyra::rpa
