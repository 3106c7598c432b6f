// The page module's bytes, built alongside this layer (see CMakeLists.txt) and carried in the
// program's read-only data.
#include "web/detail/page_module_place.h"

asm(".pushsection .rodata.wv_page_module, \"a\", @progbits\n"
    ".balign 16\n"
    ".globl wv_page_module_begin\n"
    ".hidden wv_page_module_begin\n"
    "wv_page_module_begin:\n"
    ".incbin \"" WV_PAGE_MODULE_FILE
    "\"\n"
    ".globl wv_page_module_end\n"
    ".hidden wv_page_module_end\n"
    "wv_page_module_end:\n"
    ".popsection\n");

extern "C" const char wv_page_module_begin[];
extern "C" const char wv_page_module_end[];

namespace wv {

std::string_view page_module_bytes() {
  return {wv_page_module_begin,
          static_cast<std::size_t>(wv_page_module_end - wv_page_module_begin)};
}

}  // namespace wv
