#include "kdsync/sync/model/LocalFailure.h"

#include <cerrno>

#include "platform/base/FileHandle.h"

namespace localfailure {

namespace {

thread_local int t_noted = 0;

// An answer that tells why the operation could not be done at all, rather than one that follows
// from an earlier failure or from the way it was tried.
bool isCause(int err) {
    switch (err) {
        case EACCES:
        case EPERM:
        case EROFS:
        case ENOSPC:
        case EDQUOT:
        case EBUSY:
        case ETXTBSY:
            return true;
        default:
            return false;
    }
}

}  // namespace

void note(int err) {
    if (err == 0 || err == ESTALE) {
        return;
    }
    if (t_noted == 0 || (isCause(err) && !isCause(t_noted))) {
        t_noted = err;
    }
}

void noteUnreadable(const QString& path) {
    kdfs::FileHandle file;
    if (!file.open(path, kdfs::AccessRead, kdfs::Disposition::OpenExisting,
                   kdfs::OpenNonBlocking | kdfs::OpenNoFollow)) {
        note(file.lastErrno());
    }
}

int take() {
    const int err = t_noted;
    t_noted = 0;
    return err;
}

}  // namespace localfailure
