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

#include "components/nusk_grpc/messages/sample.hpp"
#include "platform/proto/hex.hpp"

namespace {

using namespace nusk;
using grpc::sample::all_messages;
using grpc::sample::fill;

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
        auto m = proto::decode<M>(proto::from_hex(arg));
        if (!m) {
          std::cout << "err " << m.error().message() << std::endl;
          return;
        }
        std::cout << "ok " << proto::to_hex(proto::encode(*m), 0) << std::endl;
      } else if (cmd == "fill") {
        M m{};
        fill(m, 0);
        std::cout << "ok " << proto::to_hex(proto::encode(m), 0) << std::endl;
      } else {
        std::cout << "err unknown command " << cmd << std::endl;
      }
    });
    if (!known) std::cout << "err unknown message " << name << std::endl;
  }
  return 0;
}
