/*
 * Defines an empty class; assignment copies nothing and returns the object.
 */
#include "kdsync/core/kdsync.h"

kdsync::kdsync() = default;

kdsync::~kdsync() = default;

kdsync& kdsync::operator=(const kdsync& /*other*/) {
    return *this;
}
