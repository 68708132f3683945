// Runs the fuzz target's checks over every sample message cut at each length
// and with every byte changed, plus fixed-seed random edits, so the suite
// (and its ASan build) exercises the decoders' error paths without libFuzzer.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "components/nusk_grpc/messages/sample.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" size_t nusk_fuzz_target_count();

namespace nusk::grpc {
namespace {

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

TEST(FuzzRequests, SampleMutationsKeepTheCodecProperties) {
  std::mt19937 rng(20261215);
  for (size_t which = 0; which < nusk_fuzz_target_count(); ++which) {
    // The target picks the decoder from the first byte; every decoder gets
    // a sample of every message, so it sees its own layout and foreign ones.
    std::apply(
        [&](auto... named) {
          (
              [&] {
                using M = typename decltype(named)::type;
                M m{};
                sample::fill(m, 0);
                std::string input = std::string(1, char(which)) + proto::encode(m);
                for (size_t n = 0; n <= input.size(); ++n) run(input.substr(0, n));
                for (size_t i = 1; i < input.size(); ++i) {
                  for (uint8_t x : {uint8_t(0xFF), uint8_t(0x81)}) {
                    std::string edited = input;
                    edited[i] = char(uint8_t(edited[i]) ^ x);
                    run(edited);
                  }
                }
                for (int k = 0; k < 20; ++k) {
                  std::string edited = input;
                  for (int e = 0; e < 4; ++e) {
                    size_t at = 1 + rng() % (edited.size());
                    edited.insert(edited.begin() + std::min(at, edited.size()), char(rng()));
                  }
                  run(edited);
                }
              }(),
              ...);
        },
        sample::all_messages());
  }
}

}  // namespace
}  // namespace nusk::grpc
