#include "kdsync/sync/passes/HeldRemovals.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QVariant>

#include <algorithm>

#include "kddb/IDBAccessor.h"
#include "kdsync/sync/analyze/PathRanges.h"
#include "kdutils/LeanTrees.h"
#include "kdutils/PathRules.h"
#include "platform/base/clock.h"
#include "platform/log/kdLog.h"

namespace {

constexpr const char* kCategory = "kdsync";

qint64 monotonicMs() {
    return kdclock::monotonicMs();
}

bool readRecordedFiles(IDBAccessor* db, qint64 spaceId, std::vector<std::string>& files) {
    kd::RecordedTree tree;
    if (!db || db->getRecordedPaths(spaceId, tree) != 0) {
        return false;
    }
    files.reserve(tree.files.size());
    for (const kd::RecordedTree::Entry& e : tree.files) {
        files.emplace_back(tree.path(e), e.pathLength);
    }
    return true;
}

RecordedFilesOf recordedFilesIn(IDBAccessor* db) {
    return [db](qint64 spaceId, std::vector<std::string>& files) {
        return readRecordedFiles(db, spaceId, files);
    };
}

// The entries stored under |key| (none when there is no value or it cannot be read).
QJsonArray readStored(IDBAccessor* db, const QString& key) {
    QVariant value;
    if (!db || db->getValue(key, value) != 0) {
        return QJsonArray();
    }
    return QJsonDocument::fromJson(value.toString().toUtf8()).array();
}

// Stores |entries| under |key|; a failure is logged as |what| (the text of a failed save).
void store(IDBAccessor* db, const QString& key, const QJsonArray& entries, const QString& what) {
    if (!db) {
        return;
    }
    const int r = db->setValue(key, QString::fromUtf8(QJsonDocument(entries).toJson(QJsonDocument::Compact)));
    if (r != 0) {
        kdLog::logText(kCategory, kdLog::KD_WARN, QStringLiteral("%1，错误值：%2").arg(what).arg(r));
    }
}

qint64 maxRemoveWaitFromEnvironment() {
    bool ok = false;
    const qint64 ms = qEnvironmentVariable("TERVIO_REMOVE_MAX_WAIT_MS").toLongLong(&ok);
    return ok && ms >= 0 ? ms : HeldRemovals::kMaxRemoveWaitMs;
}

bool isMoveOrRename(const UploadTaskDesc& d) {
    return d.type == UpMoveFile || d.type == UpRenameFile || d.type == UpMoveDir || d.type == UpRenameDir;
}

// The paths of |removes| (folders ending in '/'), sorted.
std::vector<std::wstring> removePaths(const UploadTaskList& removes) {
    std::vector<std::wstring> paths;
    paths.reserve(removes.size());
    for (const UploadTaskDesc& d : removes) {
        paths.push_back(d.getRemovePartPath());
    }
    std::sort(paths.begin(), paths.end(), kd::PathLess());
    return paths;
}

}  // namespace

HeldRemovals::HeldRemovals(const MassRemovalRule& rule, std::function<qint64()> clock)
    : m_rule(rule),
      m_clock(clock ? std::move(clock) : std::function<qint64()>(monotonicMs)),
      m_maxWaitMs(maxRemoveWaitFromEnvironment()) {}

QString HeldRemovals::storeKey(qint64 userId) {
    return QStringLiteral("heldRemovals/%1").arg(userId);
}

QString HeldRemovals::runKey(qint64 userId) {
    return QStringLiteral("removalRuns/%1").arg(userId);
}

void HeldRemovals::load(IDBAccessor* db) {
    const qint64 user = db ? db->getCurrentUserId() : 0;
    if (user == m_user) {
        return;
    }
    // Another user's state is not carried over.
    m_user = user;
    m_held.clear();
    m_runRemoved.clear();
    m_runLastAt.clear();
    m_runStartAt.clear();
    m_allowed.clear();
    m_restore.clear();
    m_waiting.clear();
    loadRun(db);
    for (const QJsonValue& v : readStored(db, storeKey(user))) {
        const QJsonObject o = v.toObject();
        const qint64 space = o.value(QStringLiteral("space")).toVariant().toLongLong();
        if (space == 0) {
            continue;
        }
        Held& held = m_held[space];
        held.recordedFiles = o.value(QStringLiteral("recorded")).toVariant().toLongLong();
        held.removedFiles = o.value(QStringLiteral("removed")).toVariant().toLongLong();
        held.earlierFiles = o.value(QStringLiteral("earlier")).toVariant().toLongLong();
    }
    if (!m_held.empty()) {
        kdLog::logText(kCategory, kdLog::KD_INFO,
                       QStringLiteral("上次运行时暂缓的云端删除仍然暂缓（%1个空间）").arg(m_held.size()));
    }
}

void HeldRemovals::save(IDBAccessor* db) {
    QJsonArray spaces;
    for (const auto& entry : m_held) {
        spaces.append(QJsonObject{{QStringLiteral("space"), QString::number(entry.first)},
                                  {QStringLiteral("recorded"), QString::number(entry.second.recordedFiles)},
                                  {QStringLiteral("removed"), QString::number(entry.second.removedFiles)},
                                  {QStringLiteral("earlier"), QString::number(entry.second.earlierFiles)}});
    }
    store(db, storeKey(m_user), spaces, QStringLiteral("保存暂缓的云端删除失败"));
}

// The runs as {"space", "at": the wall-clock time of their latest removes, "since": that of
// their first (none: "at"), "removed": the recorded files their removes covered}; read into the
// monotonic clock of this run of the client.
void HeldRemovals::loadRun(IDBAccessor* db) {
    const qint64 now = m_clock();
    const qint64 wallNow = kdclock::systemMs();
    for (const QJsonValue& v : readStored(db, runKey(m_user))) {
        const QJsonObject o = v.toObject();
        const qint64 space = o.value(QStringLiteral("space")).toVariant().toLongLong();
        const qint64 at = o.value(QStringLiteral("at")).toVariant().toLongLong();
        const qint64 since = o.value(QStringLiteral("since")).toVariant().toLongLong();
        if (space == 0) {
            continue;
        }
        std::set<std::string>& removed = m_runRemoved[space];
        for (const QJsonValue& path : o.value(QStringLiteral("removed")).toArray()) {
            removed.insert(path.toString().toStdString());
        }
        // A wall clock set back since counts as no time gone: the run goes on.
        m_runLastAt[space] = now - std::max<qint64>(0, wallNow - at);
        m_runStartAt[space] = now - std::max<qint64>(0, wallNow - (since > 0 ? std::min(since, at) : at));
    }
    if (!m_runRemoved.empty()) {
        kdLog::logText(kCategory, kdLog::KD_INFO,
                       QStringLiteral("上次运行时的连续删除仍在计数（%1个空间）").arg(m_runRemoved.size()));
    }
}

void HeldRemovals::saveRun(IDBAccessor* db) {
    const qint64 now = m_clock();
    const qint64 wallNow = kdclock::systemMs();
    QJsonArray runs;
    for (const auto& entry : m_runLastAt) {
        QJsonArray removed;
        for (const std::string& path : m_runRemoved[entry.first]) {
            removed.append(QString::fromStdString(path));
        }
        const auto start = m_runStartAt.find(entry.first);
        const qint64 since = start == m_runStartAt.end() ? entry.second : start->second;
        runs.append(QJsonObject{{QStringLiteral("space"), QString::number(entry.first)},
                                {QStringLiteral("at"), QString::number(wallNow - (now - entry.second))},
                                {QStringLiteral("since"), QString::number(wallNow - (now - since))},
                                {QStringLiteral("removed"), removed}});
    }
    store(db, runKey(m_user), runs, QStringLiteral("保存连续删除的记录失败"));
}

bool HeldRemovals::endRuns(qint64 now) {
    bool ended = false;
    for (auto it = m_runLastAt.begin(); it != m_runLastAt.end();) {
        const auto start = m_runStartAt.find(it->first);
        if (now - it->second > kRunGapMs ||
            (start != m_runStartAt.end() && now - start->second > kRunMaxMs)) {
            m_runRemoved.erase(it->first);
            m_runStartAt.erase(it->first);
            it = m_runLastAt.erase(it);
            ended = true;
        } else {
            ++it;
        }
    }
    return ended;
}

std::vector<bool> HeldRemovals::waitForQuiet(const UploadTaskList& removes, bool settled, qint64 now) {
    std::vector<bool> waits(removes.size(), false);
    if (settled || removes.empty()) {
        m_waiting.clear();
        return waits;
    }
    std::map<std::pair<qint64, std::wstring>, qint64> found;
    for (const UploadTaskDesc& d : removes) {
        std::pair<qint64, std::wstring> key(d.groupId, d.getRemovePartPath());
        const auto before = m_waiting.find(key);
        found.emplace(std::move(key), before == m_waiting.end() ? now : before->second);
    }
    // Nothing removed since the pass before, which also ran while the folder changed: the
    // deletes have ended.
    const bool ended = std::includes(m_waiting.begin(), m_waiting.end(), found.begin(), found.end(),
                                     [](const auto& a, const auto& b) { return a.first < b.first; });
    m_waiting = std::move(found);
    if (ended) {
        return waits;
    }
    size_t waiting = 0;
    for (size_t i = 0; i < removes.size(); ++i) {
        const UploadTaskDesc& d = removes[i];
        waits[i] = now - m_waiting.at({d.groupId, d.getRemovePartPath()}) < m_maxWaitMs;
        waiting += waits[i] ? 1 : 0;
    }
    if (waiting != 0) {
        kdLog::logText(kCategory, kdLog::KD_INFO,
                       QStringLiteral("同步目录仍在变动，其中的%1项删除等目录静止后再同步（最多等待%2秒）")
                           .arg(waiting)
                           .arg(m_maxWaitMs / 1000));
    }
    return waits;
}

bool HeldRemovals::isAllowed(const UploadTaskDesc& d) const {
    const auto space = m_allowed.find(d.groupId);
    return isRemoval(d) && space != m_allowed.end() && isAtOrBelowAny(d.getRemovePartPath(), space->second);
}

std::vector<SpaceRemovals> HeldRemovals::hold(UploadTaskList& descs, IDBAccessor* db, bool settled) {
    load(db);
    const qint64 now = m_clock();
    m_released.clear();
    m_restored = false;
    bool runChanged = endRuns(now);
    // The removes of held spaces stay held whatever their share; the others are judged with the
    // run they belong to. The removes the user allowed go once and are not judged. What goes on
    // keeps its order in the pass: a remove that came before an upload still goes first.
    enum class Fate : char { Kept, StillHeld, Judged, Waits };
    std::vector<Fate> fates;
    fates.reserve(descs.size());
    UploadTaskList found;
    for (const UploadTaskDesc& d : descs) {
        if (!isRemoval(d) || isAllowed(d)) {
            fates.push_back(Fate::Kept);
        } else if (m_held.count(d.groupId) != 0) {
            fates.push_back(Fate::StillHeld);
        } else {
            fates.push_back(Fate::Judged);
            found.push_back(d);
        }
    }
    m_allowed.clear();
    // Of a pass taken while the folder still changes, the removes that have not waited their
    // longest wait stay out.
    const std::vector<bool> waits = waitForQuiet(found, settled, now);
    found.clear();
    const bool someWait = std::find(waits.begin(), waits.end(), true) != waits.end();
    m_removesWait = someWait;
    UploadTaskList going;
    std::set<qint64> goingSpaces;
    for (size_t i = 0, j = 0; i < descs.size(); ++i) {
        if (fates[i] == Fate::Judged && waits[j++]) {
            fates[i] = Fate::Waits;
        } else if (fates[i] == Fate::Judged) {
            going.push_back(descs[i]);
            goingSpaces.insert(descs[i].groupId);
        }
    }
    // Judged as one with their run: every remove found in a space where some go, the waiting
    // ones too; what the pass moves or renames out of a removed folder is not removed with it.
    UploadTaskList judged;
    for (size_t i = 0; i < descs.size(); ++i) {
        if ((fates[i] == Fate::Judged || fates[i] == Fate::Waits) &&
            goingSpaces.count(descs[i].groupId) != 0) {
            judged.push_back(descs[i]);
        }
    }
    if (!judged.empty()) {
        for (const UploadTaskDesc& d : descs) {
            if (isMoveOrRename(d)) {
                judged.push_back(d);
                going.push_back(d);
            }
        }
    }
    // The recorded files that the removes which go cover, by space, when some others wait.
    std::map<qint64, std::vector<std::string>> goingPaths;
    if (someWait && !judged.empty()) {
        for (SpaceRemovals& s : judgeRemovals(going, recordedFilesIn(db), m_rule, m_runRemoved)) {
            goingPaths[s.spaceId] = std::move(s.passPaths);
        }
    }
    bool changed = false;
    std::vector<SpaceRemovals> fresh;
    std::map<qint64, UploadTaskList> newlyHeld;
    std::vector<qint64> uncounted;
    for (SpaceRemovals& s : judgeRemovals(judged, recordedFilesIn(db), m_rule, m_runRemoved)) {
        if (!s.held) {
            const std::vector<std::string>& paths = someWait ? goingPaths[s.spaceId] : s.passPaths;
            m_runRemoved[s.spaceId].insert(paths.begin(), paths.end());
            m_runLastAt[s.spaceId] = now;
            m_runStartAt.emplace(s.spaceId, now);
            runChanged = true;
            continue;
        }
        if (s.recordedFiles < 0) {
            // Not counted: held for this pass without asking; the next pass judges again.
            kdLog::logText(kCategory, kdLog::KD_WARN,
                           QStringLiteral("读取空间%1的同步记录失败，本次不同步其中的删除").arg(s.spaceId));
            uncounted.push_back(s.spaceId);
            continue;
        }
        kdLog::logText(kCategory, kdLog::KD_WARN,
                       QStringLiteral("本地删除了空间%1的%2个已同步文件中的%3个，暂不在云端删除，等待确认")
                           .arg(s.spaceId)
                           .arg(s.recordedFiles)
                           .arg(s.removedFiles));
        Held& held = m_held[s.spaceId];
        held.recordedFiles = s.recordedFiles;
        held.removedFiles = s.removedFiles;
        held.earlierFiles = s.removedFiles - s.passFiles;
        held.told = true;
        fresh.push_back(s);
        newlyHeld.emplace(s.spaceId, UploadTaskList());
        m_runRemoved.erase(s.spaceId);
        m_runLastAt.erase(s.spaceId);
        m_runStartAt.erase(s.spaceId);
        runChanged = true;
        changed = true;
    }
    if (runChanged) {
        // Before the removes go: a restart after them still knows the run.
        saveRun(db);
    }
    UploadTaskList kept;
    kept.reserve(descs.size());
    std::map<qint64, UploadTaskList> stillHeld;
    for (size_t i = 0; i < descs.size(); ++i) {
        UploadTaskDesc& d = descs[i];
        const qint64 space = d.groupId;
        if (fates[i] == Fate::Kept) {
            kept.push_back(std::move(d));
        } else if (fates[i] == Fate::StillHeld) {
            stillHeld[space].push_back(std::move(d));
        } else if (newlyHeld.count(space) != 0) {
            newlyHeld[space].push_back(std::move(d));
        } else if (fates[i] == Fate::Judged &&
                   std::find(uncounted.begin(), uncounted.end(), space) == uncounted.end()) {
            kept.push_back(std::move(d));
        }
    }
    for (auto& entry : newlyHeld) {
        Held& held = m_held[entry.first];
        held.latest = std::move(entry.second);
        held.toldPaths = removePaths(held.latest);
    }
    // The spaces held before this pass: what was put back leaves the held set; a space with
    // nothing missing any more is held no longer. The answer "keep" is carried out with what this
    // pass found missing, by a pass of the quiet folder (a build that writes the files again may
    // still be under way) or once it has waited the longest wait, and not while the pass moves
    // something out of a held folder (its records go with the move first).
    for (auto it = m_held.begin(); it != m_held.end();) {
        const qint64 space = it->first;
        if (newlyHeld.count(space) != 0) {
            ++it;
            continue;
        }
        UploadTaskList& removes = stillHeld[space];
        const auto keep = m_restore.find(space);
        if (keep != m_restore.end()) {
            const std::vector<std::wstring> heldPaths = removePaths(removes);
            const bool moving = std::any_of(kept.begin(), kept.end(), [&](const UploadTaskDesc& d) {
                return d.groupId == space && isMoveOrRename(d) &&
                       isAtOrBelowAny(d.getRemovePartPath(), heldPaths);
            });
            if (db && (settled || now - keep->second >= m_maxWaitMs) && !moving) {
                restore(space, removes, db);
                m_restore.erase(keep);
                m_released.push_back(space);
                it = m_held.erase(it);
                changed = true;
                continue;
            }
            m_removesWait = true;
            it->second.latest = std::move(removes);
            ++it;
            continue;
        }
        if (removes.empty()) {
            kdLog::logText(kCategory, kdLog::KD_INFO,
                           QStringLiteral("空间%1暂缓删除的文件已全部放回，不再暂缓").arg(space));
            m_released.push_back(space);
            it = m_held.erase(it);
            changed = true;
            continue;
        }
        Held& held = it->second;
        const bool sameRemoves = removePaths(held.latest) == removePaths(removes);
        held.latest = std::move(removes);
        // Held still after a restart, or with more files removed: the user is told again, with
        // the share as it is now. Files put back lower the count without a word.
        const qint64 toldRemoved = held.removedFiles;
        const bool recounted = !sameRemoves || !held.told ? recount(space, held, db) : false;
        if ((recounted && held.removedFiles > toldRemoved) || !held.told) {
            held.told = true;
            held.toldPaths = removePaths(held.latest);
            SpaceRemovals told;
            told.spaceId = space;
            told.recordedFiles = held.recordedFiles;
            told.removedFiles = held.removedFiles;
            told.passFiles = held.removedFiles - held.earlierFiles;
            fresh.push_back(std::move(told));
            changed = true;
        }
        ++it;
    }
    if (changed) {
        save(db);
    }
    descs.swap(kept);
    return fresh;
}

bool HeldRemovals::recount(qint64 spaceId, Held& held, IDBAccessor* db) {
    // Counted whatever their number: the space is held already.
    const MassRemovalRule countEvery{0, m_rule.percent};
    for (const SpaceRemovals& s : judgeRemovals(held.latest, recordedFilesIn(db), countEvery, {})) {
        if (s.spaceId != spaceId || s.recordedFiles < 0) {
            continue;  // not counted: what the user was told stands
        }
        const qint64 recorded = held.earlierFiles + s.recordedFiles;
        const qint64 removed = held.earlierFiles + s.passFiles;
        if (removed == held.removedFiles && recorded == held.recordedFiles) {
            return false;
        }
        if (held.told) {
            kdLog::logText(kCategory, kdLog::KD_WARN,
                           QStringLiteral("空间%1暂缓的云端删除现为%2个已同步文件中的%3个，等待确认")
                               .arg(spaceId)
                               .arg(recorded)
                               .arg(removed));
        }
        held.recordedFiles = recorded;
        held.removedFiles = removed;
        return true;
    }
    return false;
}

void HeldRemovals::restore(qint64 spaceId, const UploadTaskList& removes, IDBAccessor* db) {
    kdLog::logText(kCategory, kdLog::KD_INFO,
                   QStringLiteral("从云端恢复空间%1仍缺少的%2项").arg(spaceId).arg(removes.size()));
    for (const UploadTaskDesc& d : removes) {
        // Without its record, a file the service still holds is new to the server pass, which
        // downloads it; nothing is removed on either side.
        const int r = d.type == UpDelDir
                          ? db->removeRecordsUnderPath(d.folder.absPath)
                          : db->deleteFileRecord(d.file.id, 0, d.file.version, d.file.absPath, 0);
        if (r != 0) {
            kdLog::logText(kCategory, kdLog::KD_WARN, QStringLiteral("清除同步记录失败，错误值：%1").arg(r));
        }
        m_restored = true;
    }
}

void HeldRemovals::answer(qint64 spaceId, bool removeOnService, IDBAccessor* db) {
    load(db);
    const auto held = m_held.find(spaceId);
    if (held == m_held.end() || !held->second.told) {
        return;  // nothing held, or nothing the user was told of in this run of the client
    }
    if (m_runRemoved.erase(spaceId) + m_runLastAt.erase(spaceId) + m_runStartAt.erase(spaceId) != 0) {
        saveRun(db);
    }
    if (removeOnService) {
        kdLog::logText(kCategory, kdLog::KD_INFO,
                       QStringLiteral("用户确认在云端也删除空间%1的%2项")
                           .arg(spaceId)
                           .arg(held->second.toldPaths.size()));
        m_allowed[spaceId] = held->second.toldPaths;
        m_restore.erase(spaceId);
        m_held.erase(held);
        save(db);
        return;
    }
    kdLog::logText(kCategory, kdLog::KD_INFO,
                   QStringLiteral("用户选择保留云端文件，从云端恢复空间%1中仍缺少的文件").arg(spaceId));
    m_allowed.erase(spaceId);
    m_restore.emplace(spaceId, m_clock());
}
