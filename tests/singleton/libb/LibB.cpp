/*
 * Gives a second route to the same holders: their definitions stay with the owner library, so
 * callers can compare these pointers with the ones from library A.
 */
#include "libb/LibB.h"

#include "owner/SingletonOwner.h"

namespace sgtest {

Counted* libBCounted() {
    return kdlib_wrapper<Counted, CountedCons>::getInstance();
}
Racer* libBRacer() {
    return kdlib_wrapper<Racer, RacerCons>::getInstance();
}
Flaky* libBFlaky() {
    return kdlib_wrapper<Flaky, FlakyCons>::getInstance();
}
Plain* libBPlain() {
    return kdlib_wrapper<Plain, defaultCons<Plain>>::getInstance();
}

void* libBCountedGetInstanceAddress() {
    return reinterpret_cast<void*>(&kdlib_wrapper<Counted, CountedCons>::getInstance);
}

}  // namespace sgtest
