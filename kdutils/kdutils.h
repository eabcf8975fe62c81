#pragma once

#include "kdutils/kdutils_global.h"

// The library's module class; it has no members.
class KDUTILS_EXPORT kdutils {
public:
    kdutils();
    ~kdutils();
    kdutils(const kdutils&) = default;
    kdutils& operator=(const kdutils& other);
};
