/*
 * Passes on getInstance() results and its address as seen from this library; the extern template
 * declarations in the owner's header leave the definitions to the owner.
 */
#include "liba/LibA.h"

#include "owner/SingletonOwner.h"

namespace sgtest {

Counted* libACounted() {
    return kdlib_wrapper<Counted, CountedCons>::getInstance();
}
Racer* libARacer() {
    return kdlib_wrapper<Racer, RacerCons>::getInstance();
}
Flaky* libAFlaky() {
    return kdlib_wrapper<Flaky, FlakyCons>::getInstance();
}
Plain* libAPlain() {
    return kdlib_wrapper<Plain, defaultCons<Plain>>::getInstance();
}

void* libACountedGetInstanceAddress() {
    return reinterpret_cast<void*>(&kdlib_wrapper<Counted, CountedCons>::getInstance);
}

}  // namespace sgtest
