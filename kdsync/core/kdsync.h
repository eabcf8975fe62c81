#pragma once

#include "kdsync/kdsync_global.h"

// The library's module class; it has no members.
class KDSYNC_EXPORT kdsync {
public:
    kdsync();
    ~kdsync();
    kdsync(const kdsync&) = default;
    kdsync& operator=(const kdsync& other);
};
