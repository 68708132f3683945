#pragma once
// The election and discovery code reads and waits on the process's one time
// source (rt::TimeSource), which its owner hands in; these are the text forms
// of durations and instants in its log lines.

#include <chrono>
#include <string>

#include "platform/runtime/time.hpp"

namespace nusk::service_discovery {

using rt::MonoTime;
using rt::TimeRef;
using rt::TimeSource;
using rt::WallTime;
using Nanos = std::chrono::nanoseconds;

// A duration as seconds with the fraction's trailing zeros dropped, followed
// by "s": 3.333333333s, 1.25s, 10s.
std::string secs_text(Nanos d);
// A wall-clock time as seconds and nanoseconds since the Unix epoch, in the
// same form: 1700000000.5s.
std::string wall_text(WallTime t);

}  // namespace nusk::service_discovery
