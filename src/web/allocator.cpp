#include "web/allocator.h"

#include <malloc.h>

#include <atomic>

namespace wv {
namespace {

// The main thread's arena and one for every other thread. The worker threads mostly wait on
// the network; what they compute between waits is short, so they seldom meet in the
// allocator, and one shared arena keeps what a burst freed in one place, where the next
// burst reuses it.
constexpr int kArenas = 2;

}  // namespace

void bound_allocator_arenas() {
  mallopt(M_ARENA_MAX, kArenas);
}

void give_back_free_memory() {
  static std::atomic<unsigned> asked{0};
  // The first caller trims; those that ask meanwhile leave it one more pass.
  if (asked.fetch_add(1, std::memory_order_acq_rel) != 0) return;
  unsigned seen = 1;
  do {
    malloc_trim(0);
  } while (!asked.compare_exchange_strong(seen, 0, std::memory_order_acq_rel));
}

}  // namespace wv
