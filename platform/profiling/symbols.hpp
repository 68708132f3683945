#pragma once
// Symbols of the running process from the executable's and the loaded
// libraries' symbol and debugging tables (libdw). One process-wide table,
// built on first use; lookups are serialised by its lock.

#include <cstdint>
#include <string>
#include <vector>

namespace nusk::profiling {

struct Symbol {
  std::string name;  // demangled; "<unknown>" when the address has none
  std::string file;  // source file, when the debugging information has it
  int line = 0;
};

struct ImageRange {
  uint64_t start = 0, limit = 0, offset = 0;
  std::string path;
};

class Symbols {
 public:
  static Symbols& process();

  // The symbols for the address: the functions inlined at it, innermost
  // first, then the function that contains it. Empty when the address lies
  // in no loaded image or no symbol covers it.
  std::vector<Symbol> lookup(uint64_t addr);
  // lookup() of each address under one hold of the lock; the list of loaded
  // images is read afresh at most once for the whole batch.
  std::vector<std::vector<Symbol>> lookup_all(const std::vector<uint64_t>& addrs);

  // How often the list of loaded images has been read (for tests).
  size_t refreshes();

  // The loaded images with their mapped ranges.
  std::vector<ImageRange> images();

 private:
  Symbols();
  struct Impl;
  Impl* impl_;
};

// The demangled form of a symbol name, or the name itself.
std::string demangle(const char* name);

}  // namespace nusk::profiling
