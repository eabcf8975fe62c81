#pragma once

// What the process's heap holds free after a large piece of work (a pass over a large tree, the
// tasks of a first sync) goes back to the system. The C library keeps freed memory for later
// allocations, in every thread's arena, and gives back only what lies at the top of the heap:
// after a peak, the client would keep most of it resident while idle.

#include "platform/platform_global.h"

namespace kdsys {

// Gives every page that the heap's arenas hold free back to the system (malloc_trim). Costs a
// walk over the free memory: call it once a piece of work has ended, not in a loop.
KDPLATFORM_EXPORT void returnFreeMemory();

// Has every thread of the process allocate from one heap arena, before any other thread starts.
// Each thread that allocates at a busy moment otherwise gets an arena of its own, and what a large
// piece of work left in the arenas of the passes' and transfers' threads stays resident in
// partly used pages that returnFreeMemory cannot give back: with 40,000 files about 25 MB more
// while the client idles. The client's threads mostly wait on the disk and the network, and each
// keeps a small cache of its own, so they seldom wait for the one arena.
KDPLATFORM_EXPORT void useOneHeapArena();

}  // namespace kdsys
