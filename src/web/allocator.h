// The allocator and the worker threads. glibc gives each thread that allocates an arena of
// its own, up to eight per core, and keeps in it what the thread frees, for the thread's next
// allocation: after a burst of worker threads, each waiting on the network and then building
// a large answer, tens of arenas each keep what their thread built, long after the threads
// have ended.
#pragma once

namespace wv {

// Bounds the allocator's arenas to a few, shared by all threads. Call it first in main: the
// bound holds for arenas made after it.
void bound_allocator_arenas();

// Gives the memory that the allocator holds free back to the system. Calls that come while
// another thread does it are folded into one more pass of that thread.
void give_back_free_memory();

}  // namespace wv
