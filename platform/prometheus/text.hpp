#pragma once
// The Prometheus text exposition format, version 0.0.4.

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/prometheus/metric.hpp"

namespace nusk::prometheus {

inline constexpr std::string_view kTextFormat = "text/plain; version=0.0.4";

// Appends the families to out. A family that cannot be encoded (a bad name, no
// series, a series without the value of its family's type) fails the call;
// the families before it stay in out, nothing of the failing one is written.
Status encode_text(const std::vector<MetricFamily>& families, std::string& out);
Status encode_text(const MetricFamily& family, std::string& out);

// Shortest text that reads back as the same double; "+Inf", "-Inf", "NaN".
std::string format_double(double v);

}  // namespace nusk::prometheus
