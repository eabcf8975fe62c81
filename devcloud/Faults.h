#pragma once

// Scripted faults, matched per command number ("t" on /clouddrive) or per path, applied a number of
// times. Replacing faults answer instead of the handler; modifying faults change the handler's reply.

#include <json/json.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace devcloud {

struct Fault {
    int id = 0;
    int command = -1;   // matches /clouddrive requests with this "t"; -1: not by command
    std::string path;   // matches this path; empty: not by path
    int remaining = 1;  // -1: until cleared
    int64_t after = 0;  // matching requests still let through untouched before the fault applies
    // replacing
    std::optional<int> status;
    std::optional<std::string> e;
    std::optional<std::string> t;
    bool omitT = false;
    std::optional<std::string> body;
    // modifying
    int64_t delayMs = 0;
    bool hang = false;
    int64_t cutAfter = -1;
    int64_t truncateTo = -1;
    int64_t padTo = -1;

    bool replaces() const { return status || e || body; }
    Json::Value toJson() const;
};

class FaultTable {
public:
    // Adds a fault from its JSON description; 0 and |err| on a bad description.
    int add(const Json::Value& spec, std::string& err);
    // The first fault that matches, with its count taken; nullopt when none.
    std::optional<Fault> take(int command, const std::string& path);
    Json::Value list() const;
    void clear();

    // Waits |ms| milliseconds (forever with ms < 0) or until stop(); false when stopped.
    bool wait(int64_t ms);
    void stop();

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_stopCond;
    bool m_stopping = false;
    int m_nextId = 1;
    std::vector<Fault> m_faults;
};

}  // namespace devcloud
