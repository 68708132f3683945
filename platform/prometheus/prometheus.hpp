#pragma once
// The metrics library: metric kinds, label vectors, registries, the text
// format and gzip. See register_new for the usual way to declare a family.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/prometheus/gzip.hpp"
#include "platform/prometheus/lazy.hpp"
#include "platform/prometheus/metric.hpp"
#include "platform/prometheus/registry.hpp"
#include "platform/prometheus/text.hpp"
#include "platform/prometheus/values.hpp"
#include "platform/prometheus/vec.hpp"

namespace nusk::prometheus {

// Builds a metric and registers a shared handle to it in the default
// registry. A failure is a programming error (a bad name or bucket list, a
// clash with a registered family): it is reported and the process aborts.
// For the initialisers of Lazy globals.
template <class M, class... Args>
std::shared_ptr<M> register_new(Args&&... args) {
  auto m = M::make(std::forward<Args>(args)...);
  if (m) {
    auto st = register_collector(*m);
    if (st) return *m;
    m = std::unexpected(st.error());
  }
  std::fprintf(stderr, "failed to register metric: %s\n", m.error().message().c_str());
  std::abort();
}

}  // namespace nusk::prometheus
