/*
 * Defines the four holders by explicit instantiation, along with the policies that create their
 * objects. Creations are counted in atomics, as first calls may come from several threads, and the
 * tests read the counts to see how often creation ran. The counts only grow, so expected numbers
 * depend on what ran earlier in the process.
 */
#include "owner/SingletonOwner.h"

#include <atomic>
#include <chrono>
#include <thread>

template class kdlib_wrapper<sgtest::Counted, sgtest::CountedCons>;
template class kdlib_wrapper<sgtest::Racer, sgtest::RacerCons>;
template class kdlib_wrapper<sgtest::Flaky, sgtest::FlakyCons>;
template class kdlib_wrapper<sgtest::Plain, defaultCons<sgtest::Plain>>;

namespace sgtest {
namespace {
std::atomic<int> g_countedCalls{0};
std::atomic<int> g_racerCalls{0};
std::atomic<int> g_flakyCalls{0};
std::atomic<int> g_flakyFailures{0};
std::atomic<int> g_plainConstructions{0};
}  // namespace

Counted* CountedCons::operator()() const {
    ++g_countedCalls;
    return new Counted();
}
int countedConsCalls() {
    return g_countedCalls.load();
}

Racer* RacerCons::operator()() const {
    ++g_racerCalls;
    // Widens the window in which other first callers arrive; correctness does not depend on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return new Racer();
}
int racerConsCalls() {
    return g_racerCalls.load();
}

Flaky* FlakyCons::operator()() const {
    ++g_flakyCalls;
    // Each null uses up one pending failure: after setFlakyFailures(1) the first call gives null
    // and the second an object.
    if (g_flakyFailures.load() > 0) {
        --g_flakyFailures;
        return nullptr;
    }
    return new Flaky();
}
void setFlakyFailures(int count) {
    g_flakyFailures = count;
}
int flakyConsCalls() {
    return g_flakyCalls.load();
}

Plain::Plain() {
    ++g_plainConstructions;
}
int Plain::constructions() {
    return g_plainConstructions.load();
}

}  // namespace sgtest
