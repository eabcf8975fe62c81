#include "platform/sys/FreeMemory.h"

#include <malloc.h>

namespace kdsys {

void returnFreeMemory() {
    ::malloc_trim(0);
}

}  // namespace kdsys
