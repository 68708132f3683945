// libFuzzer target over the request decoders of the meta service (and the
// replies that the meta service decodes from worker and reader nodes). The
// first input byte picks the message, the rest is its encoding. Whatever
// decodes must encode to exactly encoded_len bytes, and decoding that
// encoding must give the same encoding again.
//
// With NUSK_FUZZ_WRITE_SEEDS=DIR the binary writes one filled sample per
// message into DIR and exits (the seed corpus of scripts/fuzz_proto).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>

#include "components/nusk_grpc/messages/sample.hpp"

namespace {

using namespace nusk::grpc;

// A repeated field must not hold room for far more elements than it got when
// that room is more than a small multiple of the input: its reservation then
// came from something other than the elements that follow.
template <class M>
void check_reservations(const M& m, size_t input) {
  using nusk::proto::Kind;
  nusk::proto::for_each_field<M>([&](const auto& f) {
    using F = std::decay_t<decltype(f)>;
    using T = typename F::Type;
    const T& v = F::get(m);
    if constexpr (F::kind == Kind::Map) {
      if constexpr (F::map_value_kind == Kind::Message)
        for (const auto& [k, e] : v) check_reservations(e, input);
    } else if constexpr (F::repeated) {
      const size_t room = v.capacity() * sizeof(typename T::value_type);
      if (v.capacity() > 2 * v.size() + 1 && room > 4 * input + 64) std::abort();
      if constexpr (F::kind == Kind::Message)
        for (const auto& e : v) check_reservations(e, input);
    } else if constexpr (F::kind == Kind::Message && F::optional) {
      if (v) check_reservations(*v, input);
    } else if constexpr (F::kind == Kind::Message) {
      check_reservations(v, input);
    }
  });
}

template <class M>
void check(std::string_view body) {
  auto m = nusk::proto::decode<M>(body);
  if (!m) {
    if (!m.error().message().starts_with("failed to decode Protobuf message: ")) std::abort();
    return;
  }
  check_reservations(*m, body.size());
  std::string once = nusk::proto::encode(*m);
  if (once.size() != nusk::proto::encoded_len(*m)) std::abort();
  auto again = nusk::proto::decode<M>(once);
  if (!again || nusk::proto::encode(*again) != once) std::abort();
}

template <class... M>
struct List {
  static constexpr size_t size = sizeof...(M);
  static void run(size_t which, std::string_view body) {
    size_t i = 0;
    ((i++ == which ? check<M>(body) : void()), ...);
  }
  template <class Fn>
  static void each(Fn&& fn) {
    (fn(static_cast<M*>(nullptr)), ...);
  }
};

using Targets =
    List<WorkerNodeHeartbeatRequest, ReaderNodeHeartbeatRequest, CreateIndexRequest, DropIndexRequest,
         GetIndexProgressRequest, AppendDeltaFragMetaRequest, AppendBaseFragMetaRequest,
         GetShardLocalCacheRequest, DebugGetShardManifestRequest, FinishCompactFragRequest,
         GetImportStoragePrefixRequest, FinishImportPartitionUploadRequest, FinishImportPartitionBuildRequest,
         FinishImportIndexUploadRequest, AddShardResponse, CompactFragResponse, ImportWriteResponse,
         reader::WarmupShardResponse>;

void write_seeds(const char* dir) {
  size_t i = 0;
  Targets::each([&]<class M>(M*) {
    M m{};
    sample::fill(m, 0);
    std::string bytes(1, char(i));
    bytes += nusk::proto::encode(m);
    std::string path = std::string(dir) + "/seed_" + std::to_string(i++);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("NUSK_FUZZ_WRITE_SEEDS")) {
    write_seeds(dir);
    std::exit(0);
  }
  return 0;
}

extern "C" size_t nusk_fuzz_target_count() { return Targets::size; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Targets::run(data[0] % Targets::size, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
