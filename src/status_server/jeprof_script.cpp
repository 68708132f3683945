/*
 * Embeds the file named by NUSK_JEPROF_PATH at build time and exposes it as a view, empty when the
 * macro is undefined.
 */
#include "src/status_server/jeprof_script.hpp"

#ifdef NUSK_JEPROF_PATH
// The script's bytes, placed in the read-only data of the program.
#define NUSK_STR2(x) #x
// The extra level expands the macro before # quotes it.
#define NUSK_STR(x) NUSK_STR2(x)
asm(".section .rodata\n"
    ".global nusk_jeprof_script_begin\n"
    "nusk_jeprof_script_begin:\n"
    ".incbin \"" NUSK_STR(NUSK_JEPROF_PATH) "\"\n"
    ".global nusk_jeprof_script_end\n"
    "nusk_jeprof_script_end:\n"
    ".previous\n");
extern "C" const char nusk_jeprof_script_begin[];
extern "C" const char nusk_jeprof_script_end[];
#endif

namespace nusk::status_server {

std::string_view jeprof_script() {
#ifdef NUSK_JEPROF_PATH
  // The labels give the length, as .incbin adds no terminator.
  return std::string_view(nusk_jeprof_script_begin,
                          static_cast<size_t>(nusk_jeprof_script_end - nusk_jeprof_script_begin));
#else
  return {};
#endif
}

}  // namespace nusk::status_server
