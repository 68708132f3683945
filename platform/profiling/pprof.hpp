#pragma once
// The sampled report as a pprof profile (profile.proto), encoded with the
// project's protobuf codec.

#include <string>

#include "platform/profiling/sampler.hpp"
#include "platform/profiling/symbols.hpp"

namespace nusk::profiling {

// Encodes the report: sample types "samples"/"count" and "cpu"/"nanoseconds",
// one location per distinct address with its functions (inlined ones first),
// the thread name as the label "thread".
std::string encode_pprof(const Report& report, Symbols& symbols);

// "thread;outermost;...;innermost count" per distinct stack: the thread name,
// or the thread id when the name is empty.
std::vector<std::string> fold_stacks(const Report& report, Symbols& symbols);

// An SVG flame graph of folded stack lines.
std::string render_flamegraph(const std::vector<std::string>& folded);

}  // namespace nusk::profiling
