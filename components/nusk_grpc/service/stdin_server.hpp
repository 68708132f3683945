#pragma once
// For test and benchmark binaries: serves a MetaService on a free port of
// 127.0.0.1, prints the port on standard output and serves until standard
// input closes, then drains. Returns the process exit status.

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "components/nusk_grpc/service/meta_grpc_server.hpp"

namespace nusk::grpc {

inline int serve_until_stdin_closes(std::shared_ptr<MetaService> service, size_t threads = 0) {
  rt::Runtime runtime(threads);
  const boost::asio::ip::tcp::endpoint any_port(boost::asio::ip::address_v4::loopback(), 0);
  auto server = MetaGrpcServer::bind(runtime, any_port, std::move(service));
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  std::printf("%u\n", (*server)->local_endpoint().port());
  std::fflush(stdout);
  auto [tx, rx] = rt::oneshot<rt::Unit>();
  auto* s = server->get();
  auto serving = [s, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
    co_await s->serve(std::move(rx));
  };
  std::thread waiter([&tx] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    tx.send();
  });
  runtime.block_on(serving());
  waiter.join();
  return 0;
}

}  // namespace nusk::grpc
