#pragma once

// Importer library A of the singleton tests: it only includes the owner's header and calls
// getInstance(); it never instantiates the holder itself.
#define SGTEST_LIBA_EXPORT __attribute__((visibility("default")))

namespace sgtest {
class Counted;
class Racer;
class Flaky;
class Plain;

SGTEST_LIBA_EXPORT Counted* libACounted();
SGTEST_LIBA_EXPORT Racer* libARacer();
SGTEST_LIBA_EXPORT Flaky* libAFlaky();
SGTEST_LIBA_EXPORT Plain* libAPlain();
// The address of the holder's getInstance as this library resolves it.
SGTEST_LIBA_EXPORT void* libACountedGetInstanceAddress();
}  // namespace sgtest
