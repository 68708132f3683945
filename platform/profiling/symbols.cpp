/*
 * Turns addresses of the running process into function names through a libdwfl session. A lookup
 * finds the module that holds the address, collects the functions inlined there from the DWARF
 * scopes and then adds the containing function from the symbol table. The session is a snapshot of
 * the loaded images; an address outside it triggers at most one new reading per batch. Callers
 * share the session, and a refresh replaces it, so its use after construction stays under the
 * lock.
 */
#include "platform/profiling/symbols.hpp"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace nusk::profiling {

std::string demangle(const char* name) {
  if (!name) return "";
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  // A name that is not mangled, such as main, gives a non-zero status and is returned unchanged.
  if (status == 0 && d) {
    std::string out(d);
    std::free(d);
    return out;
  }
  std::free(d);
  return name;
}

struct Symbols::Impl {
  std::mutex mu;
  Dwfl* dwfl = nullptr;
  // The session keeps a pointer to this struct, so it has to live as long as dwfl.
  Dwfl_Callbacks callbacks{};
  char* debuginfo_path = nullptr;
  size_t refreshes = 0;

  Impl() {
    callbacks.find_elf = dwfl_linux_proc_find_elf;
    callbacks.find_debuginfo = dwfl_standard_find_debuginfo;
    callbacks.debuginfo_path = &debuginfo_path;
    refresh();
  }

  // Libraries loaded later are found by reporting the process afresh.
  void refresh() {
    ++refreshes;
    // Module handles die with the old session, so they have to be looked up again after a refresh.
    if (dwfl) dwfl_end(dwfl);
    dwfl = dwfl_begin(&callbacks);
    if (!dwfl) return;
    dwfl_report_begin(dwfl);
    dwfl_linux_proc_report(dwfl, getpid());
    dwfl_report_end(dwfl, nullptr, nullptr);
  }

  std::vector<Symbol> resolve(Dwfl_Module* mod, uint64_t addr);
};

Symbols::Symbols() : impl_(new Impl()) {}

Symbols& Symbols::process() {
  // Never destroyed, so threads still running at exit can keep using it.
  static Symbols* s = new Symbols();
  return *s;
}

namespace {
std::string die_name(Dwarf_Die* die) {
  Dwarf_Attribute attr;
  const char* linkage = nullptr;
  // The integrated lookup follows the abstract origin, where an inlined copy keeps its name. The
  // linkage name comes first because it demangles to the qualified name.
  if (dwarf_attr_integrate(die, DW_AT_linkage_name, &attr) ||
      dwarf_attr_integrate(die, DW_AT_MIPS_linkage_name, &attr))
    linkage = dwarf_formstring(&attr);
  if (linkage) return demangle(linkage);
  const char* n = dwarf_diename(die);
  return n ? n : "<unknown>";
}
}  // namespace

std::vector<Symbol> Symbols::lookup(uint64_t addr) { return std::move(lookup_all({addr}).front()); }

std::vector<std::vector<Symbol>> Symbols::lookup_all(const std::vector<uint64_t>& addrs) {
  std::lock_guard lk(impl_->mu);
  std::vector<std::vector<Symbol>> out(addrs.size());
  bool refreshed = false;
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (!impl_->dwfl) break;
    Dwfl_Module* mod = dwfl_addrmodule(impl_->dwfl, addrs[i]);
    if (!mod && !refreshed) {
      // A library loaded since the last reading; more unknown addresses in
      // the same batch do not read the list again.
      refreshed = true;
      impl_->refresh();
      if (!impl_->dwfl) break;
      mod = dwfl_addrmodule(impl_->dwfl, addrs[i]);
    }
    // Results own their strings, so those resolved before a refresh stay valid after it.
    if (mod) out[i] = impl_->resolve(mod, addrs[i]);
  }
  return out;
}

std::vector<Symbol> Symbols::Impl::resolve(Dwfl_Module* mod, uint64_t addr) {
  std::vector<Symbol> out;
  Dwarf_Addr bias = 0;
  if (Dwarf_Die* cu = dwfl_module_addrdie(mod, addr, &bias)) {
    Dwarf_Die* scopes = nullptr;
    // DWARF addresses lack the load bias, hence the subtraction. Scopes come innermost first,
    // which gives the inlined functions their order; a failure returns -1 and skips the loop.
    int n = dwarf_getscopes(cu, addr - bias, &scopes);
    for (int i = 0; i < n; ++i)
      if (dwarf_tag(&scopes[i]) == DW_TAG_inlined_subroutine)
        out.push_back(Symbol{die_name(&scopes[i]), "", 0});
    std::free(scopes);
  }
  const char* name = dwfl_module_addrname(mod, addr);
  Symbol outer{name ? demangle(name) : std::string("<unknown>"), "", 0};
  if (Dwfl_Line* line = dwfl_module_getsrc(mod, addr)) {
    int lineno = 0;
    const char* file = dwfl_lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr);
    if (file) outer.file = file;
    outer.line = lineno;
  }
  // With inlined functions but no symbol, the list still ends in an unknown entry for the
  // containing function; with neither it is empty.
  if (!name && out.empty()) return out;
  out.push_back(std::move(outer));
  return out;
}

size_t Symbols::refreshes() {
  std::lock_guard lk(impl_->mu);
  return impl_->refreshes;
}

// Lists the images of the last reading, without a refresh.
std::vector<ImageRange> Symbols::images() {
  std::lock_guard lk(impl_->mu);
  std::vector<ImageRange> out;
  if (!impl_->dwfl) return out;
  auto each = [](Dwfl_Module* m, void**, const char* name, Dwarf_Addr start, void* arg) -> int {
    Dwarf_Addr end = 0;
    dwfl_module_info(m, nullptr, nullptr, &end, nullptr, nullptr, nullptr, nullptr);
    static_cast<std::vector<ImageRange>*>(arg)->push_back(ImageRange{start, end, 0, name ? name : ""});
    return DWARF_CB_OK;
  };
  dwfl_getmodules(impl_->dwfl, each, &out, 0);
  return out;
}

}  // namespace nusk::profiling
