#pragma once
// A sampling CPU profiler of the whole process: SIGPROF at a fixed rate of
// consumed CPU time, each sample the interrupted thread's name, id and call
// stack. The signal handler only copies into a fixed ring; a collector thread
// folds the ring into counts. One sampler runs at a time.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/base/error.hpp"

namespace nusk::profiling {

inline constexpr int kMaxFrequency = 1000;

struct SamplerOptions {
  int frequency = 99;  // samples per second of CPU time, 1..kMaxFrequency
  // A loaded image whose path contains one of these is not sampled: a sample
  // interrupted inside it is dropped.
  std::vector<std::string> blocklist;
};

struct StackKey {
  std::string thread_name;
  int64_t thread_id = 0;
  std::vector<uint64_t> frames;  // innermost first: the interrupted address, then return addresses
  auto operator<=>(const StackKey&) const = default;
};

struct Report {
  std::map<StackKey, uint64_t> counts;
  int frequency = 0;
  int64_t duration_nanos = 0;  // filled in by the caller, who keeps the time
  int64_t time_nanos = 0;      // wall-clock start, likewise
  uint64_t dropped = 0;        // samples lost to a full ring
};

class Sampler {
 public:
  static Result<std::unique_ptr<Sampler>> start(SamplerOptions options);
  ~Sampler();
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  // Stops sampling (idempotent) and returns what was sampled.
  Report stop();

 private:
  struct Impl;
  explicit Sampler(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nusk::profiling
