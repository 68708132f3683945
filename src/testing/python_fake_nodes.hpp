#pragma once
// The Python grpcio fake of the worker and reader node services
// (src/worker/fake_nodes.py), run as a child process: an independent gRPC
// implementation for the wire tests of the node clients and of what calls
// them. The process ends when the object goes (its standard input closes).

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace nusk::testing {

class PythonFakeNodes {
 public:
  // Starts the fake and waits (up to 10 s) for the port it listens on.
  PythonFakeNodes() {
    char tmpl[] = "/tmp/nusk-fake-port-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) return;
    close(fd);
    std::remove(tmpl);
    std::string cmd = std::string("/usr/bin/python3 ") + NUSK_FAKE_NODES + " " + NUSK_PROTO_DIR + " " + tmpl;
    proc_ = popen(cmd.c_str(), "w");
    for (int i = 0; i < 1000 && port_ == 0 && proc_; ++i) {
      std::ifstream in(tmpl);
      if (!(in >> port_)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::remove(tmpl);
  }
  ~PythonFakeNodes() {
    if (proc_) pclose(proc_);
  }
  PythonFakeNodes(const PythonFakeNodes&) = delete;
  PythonFakeNodes& operator=(const PythonFakeNodes&) = delete;

  // 0 when the fake did not start.
  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  FILE* proc_ = nullptr;
  int port_ = 0;
};

}  // namespace nusk::testing
