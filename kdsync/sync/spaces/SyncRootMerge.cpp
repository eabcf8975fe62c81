/*
 * Keeps one number per user in the database for the merge the sync folder still needs:
 * noteMergeFor picks it from the folder's standing, and noteMerge stores it unless a weightier one
 * is pending.
 */
#include "kdsync/sync/spaces/SyncRootMerge.h"

#include <QString>
#include <QVariant>

#include "kddb/IDBAccessor.h"
#include "kdsync/sync/spaces/SyncRootIdentity.h"
#include "kdutils/kdErrorCode.h"

namespace {

QString key(qint64 userId) {
    return QStringLiteral("syncRootMerge/%1").arg(userId);
}

}  // namespace

namespace kdrootid {

SyncRootMerge pendingMerge(IDBAccessor* db, qint64 userId) {
    if (!db) {
        return SyncRootMerge::NoIdentity;
    }
    QVariant value;
    const int r = db->getValue(key(userId), value);
    if (r == KD_RECORD_NOT_FOUND) {
        return SyncRootMerge::None;
    }
    bool ok = false;
    const int n = value.toInt(&ok);
    // A failed read, a non-number or a value outside 0 to 2 must not pass for None, which would
    // let ordinary comparing resume.
    if (r != 0 || !ok || n < 0 || n > int(SyncRootMerge::OlderCopy)) {
        return SyncRootMerge::NoIdentity;
    }
    return SyncRootMerge(n);
}

int noteMerge(IDBAccessor* db, qint64 userId, SyncRootMerge merge) {
    if (!db) {
        return KD_DB_FAILED;
    }
    // A noted 2 survives a 1, with success returned; an unreadable note reads as 1, so a new 1
    // overwrites it.
    if (merge != SyncRootMerge::None && int(pendingMerge(db, userId)) > int(merge)) {
        return 0;
    }
    return db->setValue(key(userId), int(merge));
}

int noteMergeFor(IDBAccessor* db, qint64 userId, SyncRootStanding standing) {
    if (standing == SyncRootStanding::OlderCopy) {
        return noteMerge(db, userId, SyncRootMerge::OlderCopy);
    }
    if (standing != SyncRootStanding::Adoptable) {
        return 0;
    }
    bool synced = true;
    // Without a database this stays true, so noteMerge reports KD_DB_FAILED rather than 0.
    if (db && db->hasSyncedEntries(userId, synced) != 0) {
        synced = true;  // not known: as if there were records
    }
    return synced ? noteMerge(db, userId, SyncRootMerge::NoIdentity) : 0;
}

}  // namespace kdrootid
