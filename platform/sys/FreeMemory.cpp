/*
 * Thin wrappers over two glibc heap calls, malloc_trim and mallopt.
 */
#include "platform/sys/FreeMemory.h"

#include <malloc.h>

namespace kdsys {

void returnFreeMemory() {
    ::malloc_trim(0);
}

void useOneHeapArena() {
    ::mallopt(M_ARENA_MAX, 1);
}

}  // namespace kdsys
