/*
 * Defines a stateless class whose assignment has nothing to copy.
 */
#include "kdtvsdk/kdtvsdk.h"

kdtvsdk::kdtvsdk() {}

kdtvsdk::~kdtvsdk() {}

kdtvsdk& kdtvsdk::operator=(const kdtvsdk&) {
    return *this;
}
