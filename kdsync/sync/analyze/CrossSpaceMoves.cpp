#include "kdsync/sync/analyze/CrossSpaceMoves.h"

#include <vector>

#include "kdsync/sync/analyze/MoveRenameDetector.h"
#include "kdutils/PathRules.h"

namespace {

// A new item of some space as the pairing sees it.
struct Arrival {
    qint64 space = 0;
    bool folder = false;
    std::wstring name;
    qint64 size = 0;
    qint64 ctime = 0;
    qint64 mtime = 0;
    bool refused = false;
    std::wstring path;
    FileIdentity identity;

    // Whether this new file may be the removed file |del|, moved (mayBeSameFile).
    bool mayBe(const UploadTaskDesc& del) const {
        FileMetaInfo seen;
        seen.size = size;
        seen.ctime = ctime;
        seen.mtime = mtime;
        seen.identity = identity;
        return mayBeSameFile(del.file, seen);
    }
};

Arrival fileArrival(qint64 space, const FileMetaInfo& f, bool refused) {
    return Arrival{space,     false,     getFileName(f.absPath), f.size, f.ctime, f.mtime, refused,
                   f.absPath, f.identity};
}

Arrival folderArrival(qint64 space, const FolderMetaInfo& f, bool refused) {
    return Arrival{space, true, getFileName(f.absPath), 0, 0, 0, refused, f.absPath, FileIdentity()};
}

// Whether |a| may be the item |del| became within its own space, renamed or moved: a file that
// may be the same (mayBeSameFile), or a folder in the same parent folder or of the same name (as
// the move and rename detection pairs them).
bool isSameSpacePartner(const UploadTaskDesc& del, const Arrival& a) {
    if (a.space != del.groupId || a.folder != (del.type == UpDelDir))
        return false;
    if (a.folder)
        return COpForest::getOpType(del.getRemovePartPath(), a.path) >= 0;
    return a.mayBe(del);
}

// The arrival in another space that |del| may have become, or the refused item of its own space;
// null when there is none.
const Arrival* partnerOf(const UploadTaskDesc& del, const std::vector<Arrival>& arrivals) {
    const bool folder = del.type == UpDelDir;
    const std::wstring name = getFileName(del.getRemovePartPath());
    const Arrival* found = nullptr;
    // Renamed or moved within its space to a name the service refuses, unless an add of this
    // pass there is the item's new place.
    const Arrival* refusedHere = nullptr;
    bool addedHere = false;
    for (const Arrival& a : arrivals) {
        if (isSameSpacePartner(del, a)) {
            addedHere = addedHere || !a.refused;
            refusedHere = a.refused ? &a : refusedHere;
        }
    }
    if (refusedHere && !addedHere)
        return refusedHere;
    for (const Arrival& a : arrivals) {
        if (a.space == del.groupId || a.folder != folder || a.name != name)
            continue;
        if (!folder && !a.mayBe(del))
            continue;
        if (!a.refused)
            return &a;  // an add of this pass decides first
        found = &a;
    }
    return found;
}

}  // namespace

HeldDeletes holdDeletesOfMovedItems(UploadTaskList& descs, const FolderList& refusedFolders,
                                    const FileList& refusedFiles,
                                    const std::function<qint64(const std::wstring&)>& spaceOf) {
    HeldDeletes held;
    std::vector<Arrival> arrivals;
    for (const UploadTaskDesc& d : descs) {
        if (d.type == UpAddFile)
            arrivals.push_back(fileArrival(d.groupId, d.file, false));
        else if (d.type == UpAddDir)
            arrivals.push_back(folderArrival(d.groupId, d.folder, false));
    }
    for (const auto& f : refusedFolders)
        arrivals.push_back(folderArrival(spaceOf(f->absPath), *f, true));
    for (const auto& f : refusedFiles)
        arrivals.push_back(fileArrival(spaceOf(f->absPath), *f, true));
    if (arrivals.empty())
        return held;

    UploadTaskList kept;
    kept.reserve(descs.size());
    for (UploadTaskDesc& d : descs) {
        const Arrival* partner = d.type == UpDelFile || d.type == UpDelDir ? partnerOf(d, arrivals) : nullptr;
        if (!partner) {
            kept.push_back(std::move(d));
            continue;
        }
        ++held.count;
        held.waitsForAdd = held.waitsForAdd || !partner->refused;
    }
    descs.swap(kept);
    return held;
}
