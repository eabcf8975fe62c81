#pragma once

#include "kdtvsdk/kdtvsdk_global.h"

// Library marker class; it carries no state.
class KDTVSDK_EXPORT kdtvsdk {
public:
    kdtvsdk();
    ~kdtvsdk();
    kdtvsdk(const kdtvsdk&) = default;
    kdtvsdk& operator=(const kdtvsdk& other);
};
