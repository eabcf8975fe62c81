#pragma once

#include "kdutils/kdlib_wrapper.h"

// Owner library of the singleton tests: it instantiates and exports the holders of its types,
// exactly as a real owner library does.
#define SGTEST_OWNER_EXPORT __attribute__((visibility("default")))

namespace sgtest {

// Held through a counting creation policy.
class SGTEST_OWNER_EXPORT Counted {
public:
    int value = 42;
};
struct SGTEST_OWNER_EXPORT CountedCons {
    Counted* operator()() const;
};
SGTEST_OWNER_EXPORT int countedConsCalls();

// Held through a policy that takes its time, so that racing first calls overlap.
class SGTEST_OWNER_EXPORT Racer {
public:
    int value = 7;
};
struct SGTEST_OWNER_EXPORT RacerCons {
    Racer* operator()() const;
};
SGTEST_OWNER_EXPORT int racerConsCalls();

// Held through a policy that creates nothing while failures are pending.
class SGTEST_OWNER_EXPORT Flaky {
public:
    int value = 3;
};
struct SGTEST_OWNER_EXPORT FlakyCons {
    Flaky* operator()() const;
};
SGTEST_OWNER_EXPORT void setFlakyFailures(int count);
SGTEST_OWNER_EXPORT int flakyConsCalls();

// Held through defaultCons; counts its constructions.
class SGTEST_OWNER_EXPORT Plain {
public:
    Plain();
    static int constructions();
};

}  // namespace sgtest

extern template class SGTEST_OWNER_EXPORT kdlib_wrapper<sgtest::Counted, sgtest::CountedCons>;
extern template class SGTEST_OWNER_EXPORT kdlib_wrapper<sgtest::Racer, sgtest::RacerCons>;
extern template class SGTEST_OWNER_EXPORT kdlib_wrapper<sgtest::Flaky, sgtest::FlakyCons>;
extern template class SGTEST_OWNER_EXPORT kdlib_wrapper<sgtest::Plain, defaultCons<sgtest::Plain>>;
