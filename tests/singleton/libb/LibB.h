#pragma once

// Importer library B of the singleton tests: it only includes the owner's header and calls
// getInstance(); it never instantiates the holder itself.
#define SGTEST_LIBB_EXPORT __attribute__((visibility("default")))

namespace sgtest {
class Counted;
class Racer;
class Flaky;
class Plain;

SGTEST_LIBB_EXPORT Counted* libBCounted();
SGTEST_LIBB_EXPORT Racer* libBRacer();
SGTEST_LIBB_EXPORT Flaky* libBFlaky();
SGTEST_LIBB_EXPORT Plain* libBPlain();
// The address of the holder's getInstance as this library resolves it.
SGTEST_LIBB_EXPORT void* libBCountedGetInstanceAddress();
}  // namespace sgtest
