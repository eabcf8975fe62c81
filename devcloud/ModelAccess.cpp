// Who may read or change which space.

#include "ModelInternal.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include "Checksum.h"
#include "Envelope.h"

namespace devcloud {

using namespace modelinternal;

// ---- access --------------------------------------------------------------------------------------

Status Model::access(int64_t userId, std::optional<int64_t> tuid, bool write, int64_t& space) {
    Txn t(*this);
    // An explicit |tuid| equal to the user's own id also selects the personal space: for user 7,
    // absent, 0 and 7 all give 7, while 42 goes through the checks below.
    const int64_t id = tuid && *tuid != 0 ? *tuid : userId;
    if (id == userId) {
        personalLocked(userId);
        space = id;
        return Status();
    }
    const Space* s = spaceLocked(id);
    if (!s)
        return Status::fail(kErrNoSuchSpace, "no space " + idText(id));
    // Ownership was settled above, so a space without the team flag can only belong to someone
    // else.
    if (!s->team)
        return Status::fail(kErrNotAllowed, "space " + idText(id) + " is another user's");
    auto m = s->members.find(userId);
    if (m == s->members.end())
        return Status::fail(kErrNotAllowed, "user " + idText(userId) + " is no member of " + idText(id));
    // Owner and Member both pass; a Reader is refused only when |write| is set.
    if (write && m->second == Role::Reader)
        return Status::fail(kErrNotAllowed, "a reader may not change team area " + idText(id));
    space = id;
    return Status();
}

bool Model::withSpace(int64_t space, const std::function<void(const Space&)>& fn) const {
    // The mutex is not recursive, so a call from |fn| back into a locking method would not return
    // normally.
    std::lock_guard<std::mutex> lock(m_mutex);
    const Space* s = spaceLocked(space);
    if (!s)
        return false;
    fn(*s);
    return true;
}

void Model::withUserSpaces(int64_t userId, const std::function<void(const Space&)>& fn) {
    Txn t(*this);
    fn(personalLocked(userId));
    // The map iterates in ascending id order, and the team test keeps the personal space from
    // being passed twice.
    for (const auto& s : m_spaces)
        if (s.second.team && s.second.members.count(userId))
            fn(s.second);
}

}  // namespace devcloud
