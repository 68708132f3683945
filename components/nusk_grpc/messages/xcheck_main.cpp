// Helper of the cross-check against the Python protobuf library
// (xcheck_test.py). Reads commands from stdin, one per line:
//   fields              the field table of every message: "msg tag name kind card"
//   rt NAME HEX         decode HEX as NAME and encode it again: "ok HEX" or "err TEXT"
//   fill NAME           encode NAME filled by the shared fill rule: "ok HEX"
// NAME is the full protobuf name (nusk.FragMeta, reader.WarmupShardRequest).

#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>

#include "components/nusk_grpc/messages/messages.hpp"

namespace {

using namespace nusk;
using proto::Kind;

template <class T>
struct Named {
  std::string_view package;
  using type = T;
};

// Every message of the three services.
auto all_messages() {
  using namespace nusk::grpc;
  return std::tuple{
      Named<KeyRange>{"nusk"},
      Named<ShardManifestHeader>{"nusk"},
      Named<IndexSegment>{"nusk"},
      Named<FragProperty>{"nusk"},
      Named<FragMeta>{"nusk"},
      Named<S3Location>{"nusk"},
      Named<ColumnInfo>{"nusk"},
      Named<ParserInfo>{"nusk"},
      Named<IndexInfo>{"nusk"},
      Named<TableInfo>{"nusk"},
      Named<AddShardRequest>{"nusk"},
      Named<AddShardResponse>{"nusk"},
      Named<CompactFragRequest>{"nusk"},
      Named<CompactFragResponse>{"nusk"},
      Named<ImportWriteRequest>{"nusk"},
      Named<ImportWriteResponse>{"nusk"},
      Named<WorkerNodeStatus>{"nusk"},
      Named<WorkerNodeShardStatus>{"nusk"},
      Named<WorkerNodeCompactionStatus>{"nusk"},
      Named<ImportWriteStatus>{"nusk"},
      Named<WorkerNodeHeartbeatRequest>{"nusk"},
      Named<WorkerNodeHeartbeatResponse>{"nusk"},
      Named<ReaderNodeStatus>{"nusk"},
      Named<ReaderNodeHeartbeatRequest>{"nusk"},
      Named<ReaderNodeHeartbeatResponse>{"nusk"},
      Named<CreateIndexRequest>{"nusk"},
      Named<CreateIndexResponse>{"nusk"},
      Named<DropIndexRequest>{"nusk"},
      Named<DropIndexResponse>{"nusk"},
      Named<GetIndexProgressRequest>{"nusk"},
      Named<GetIndexProgressResponse>{"nusk"},
      Named<AppendDeltaFragMetaRequest>{"nusk"},
      Named<AppendBaseFragMetaRequest>{"nusk"},
      Named<AppendFragMetaResponse>{"nusk"},
      Named<GetShardLocalCacheRequest>{"nusk"},
      Named<ShardLocalCacheInfo>{"nusk"},
      Named<GetShardLocalCacheResponse>{"nusk"},
      Named<DebugGetShardManifestRequest>{"nusk"},
      Named<DebugGetShardManifestResponse>{"nusk"},
      Named<FinishCompactFragRequest>{"nusk"},
      Named<FinishCompactFragResponse>{"nusk"},
      Named<GetImportStoragePrefixRequest>{"nusk"},
      Named<GetImportStoragePrefixResponse>{"nusk"},
      Named<FinishImportPartitionUploadRequest>{"nusk"},
      Named<FinishImportPartitionBuildRequest>{"nusk"},
      Named<FinishImportIndexUploadRequest>{"nusk"},
      Named<FinishImportResponse>{"nusk"},
      Named<reader::WarmupShardRequest>{"reader"},
      Named<reader::WarmupShardResponse>{"reader"},
  };
}

std::string to_hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string from_hex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// The fill rule, mirrored by xcheck_test.py: values derive from the tag n.
constexpr int kFillDepth = 3;

template <Kind K, class T>
void fill_scalar(T& v, uint32_t n, int second) {
  if constexpr (K == Kind::String) {
    v = second ? "x" : "s" + std::to_string(n) + "-\xc3\xa9";
  } else if constexpr (K == Kind::Bytes) {
    v = std::string("\x00\xff", 2) + char(n + second);
  } else if constexpr (K == Kind::Bool) {
    v = true;
  } else if constexpr (K == Kind::Enum) {
    v = static_cast<T>(second ? 2 : (n % 2 ? 7 : 1));
  } else if constexpr (K == Kind::Double || K == Kind::Float) {
    v = T(n + 0.25 + second);
  } else if constexpr (K == Kind::UInt32 || K == Kind::Fixed32) {
    v = T(4000000000u - n - second);
  } else if constexpr (K == Kind::UInt64 || K == Kind::Fixed64) {
    v = T(std::numeric_limits<uint64_t>::max() - n - second);
  } else {
    v = T(-int64_t(n * 1000 + 7 + second));
  }
}

template <class M>
void fill(M& m, int depth);

template <class F, class M>
void fill_field(M& m, int depth) {
  using T = typename F::Type;
  constexpr Kind K = F::kind;
  auto& v = F::get(m);
  uint32_t n = F::tag;
  if constexpr (K == Kind::Map) {
    v["k1"] = "v1";
    v["k2"] = "v2";
  } else if constexpr (K == Kind::Message) {
    if constexpr (F::repeated) {
      v.emplace_back();
      if (depth < kFillDepth) fill(v.back(), depth + 1);
      v.emplace_back();
    } else if constexpr (F::optional) {
      v.emplace();
      if (depth < kFillDepth) fill(*v, depth + 1);
    } else {
      if (depth < kFillDepth) fill(v, depth + 1);
    }
  } else if constexpr (F::repeated) {
    v.resize(2);
    fill_scalar<K>(v[0], n, 0);
    fill_scalar<K>(v[1], n, 1);
  } else if constexpr (F::optional) {
    v.emplace();
    fill_scalar<K>(*v, n, 0);
  } else {
    (void)sizeof(T);
    fill_scalar<K>(v, n, 0);
  }
}

template <class M>
void fill(M& m, int depth) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    (fill_field<std::tuple_element_t<I, proto::detail::FieldTuple<M>>>(m, depth), ...);
  }
  (std::make_index_sequence<proto::detail::field_count<M>>{});
}

template <class Fn>
bool with_message(std::string_view full_name, Fn&& fn) {
  bool found = false;
  std::apply(
      [&](auto... named) {
        ((!found && std::string(named.package) + "." + std::string(decltype(named)::type::proto_name) ==
                        full_name
              ? (found = true, fn(static_cast<typename decltype(named)::type*>(nullptr)), 0)
              : 0),
         ...);
      },
      all_messages());
  return found;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, name, arg;
    in >> cmd >> name >> arg;
    if (cmd == "fields") {
      std::apply(
          [&](auto... named) {
            (
                [&] {
                  using M = typename decltype(named)::type;
                  proto::for_each_field<M>([&](const auto& f) {
                    using F = std::decay_t<decltype(f)>;
                    const char* card = F::repeated ? "repeated" : F::optional ? "optional" : "singular";
                    std::cout << named.package << "." << M::proto_name << " " << f.tag << " " << f.name << " "
                              << proto::kind_name(f.kind) << " " << card << "\n";
                  });
                }(),
                ...);
          },
          all_messages());
      std::cout << "end" << std::endl;
      continue;
    }
    bool known = with_message(name, [&]<class M>(M*) {
      if (cmd == "rt") {
        auto m = proto::decode<M>(from_hex(arg));
        if (!m) {
          std::cout << "err " << m.error().message() << std::endl;
          return;
        }
        std::cout << "ok " << to_hex(proto::encode(*m)) << std::endl;
      } else if (cmd == "fill") {
        M m{};
        fill(m, 0);
        std::cout << "ok " << to_hex(proto::encode(m)) << std::endl;
      } else {
        std::cout << "err unknown command " << cmd << std::endl;
      }
    });
    if (!known) std::cout << "err unknown message " << name << std::endl;
  }
  return 0;
}
