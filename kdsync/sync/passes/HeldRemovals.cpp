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

}  // namespace

HeldRemovals::HeldRemovals(const MassRemovalRule& rule, std::function<qint64()> clock)
    : m_rule(rule), m_clock(clock ? std::move(clock) : std::function<qint64()>(monotonicMs)) {}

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
                                  {QStringLiteral("removed"), QString::number(entry.second.removedFiles)}});
    }
    store(db, storeKey(m_user), spaces, QStringLiteral("保存暂缓的云端删除失败"));
}

// The runs as {"space", "at": the wall-clock time of their latest removes, "removed": the
// recorded files their removes covered}; read into the monotonic clock of this run of the client.
void HeldRemovals::loadRun(IDBAccessor* db) {
    const qint64 now = m_clock();
    const qint64 wallNow = kdclock::systemMs();
    for (const QJsonValue& v : readStored(db, runKey(m_user))) {
        const QJsonObject o = v.toObject();
        const qint64 space = o.value(QStringLiteral("space")).toVariant().toLongLong();
        const qint64 at = o.value(QStringLiteral("at")).toVariant().toLongLong();
        if (space == 0) {
            continue;
        }
        std::set<std::string>& removed = m_runRemoved[space];
        for (const QJsonValue& path : o.value(QStringLiteral("removed")).toArray()) {
            removed.insert(path.toString().toStdString());
        }
        // A wall clock set back since counts as no time gone: the run goes on.
        m_runLastAt[space] = now - std::max<qint64>(0, wallNow - at);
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
        runs.append(QJsonObject{{QStringLiteral("space"), QString::number(entry.first)},
                                {QStringLiteral("at"), QString::number(wallNow - (now - entry.second))},
                                {QStringLiteral("removed"), removed}});
    }
    store(db, runKey(m_user), runs, QStringLiteral("保存连续删除的记录失败"));
}

bool HeldRemovals::endRuns(qint64 now) {
    bool ended = false;
    for (auto it = m_runLastAt.begin(); it != m_runLastAt.end();) {
        if (now - it->second > kRunGapMs) {
            m_runRemoved.erase(it->first);
            it = m_runLastAt.erase(it);
            ended = true;
        } else {
            ++it;
        }
    }
    return ended;
}

bool HeldRemovals::waitForQuiet(const UploadTaskList& removes, bool settled) {
    if (settled || removes.empty()) {
        m_waiting.clear();
        return false;
    }
    std::set<std::pair<qint64, std::wstring>> found;
    for (const UploadTaskDesc& d : removes) {
        found.emplace(d.groupId, d.getRemovePartPath());
    }
    // Nothing removed since the pass before, which also ran while the folder changed: the
    // deletes have ended.
    const bool ended = std::includes(m_waiting.begin(), m_waiting.end(), found.begin(), found.end());
    m_waiting = std::move(found);
    if (ended) {
        return false;
    }
    kdLog::logText(kCategory, kdLog::KD_INFO,
                   QStringLiteral("同步目录仍在变动，其中的%1项删除等目录静止后再同步").arg(removes.size()));
    return true;
}

bool HeldRemovals::isAllowed(const UploadTaskDesc& d) const {
    const auto space = m_allowed.find(d.groupId);
    return isRemoval(d) && space != m_allowed.end() && isAtOrBelowAny(d.getRemovePartPath(), space->second);
}

std::vector<SpaceRemovals> HeldRemovals::hold(UploadTaskList& descs, IDBAccessor* db, bool settled) {
    load(db);
    const qint64 now = m_clock();
    bool runChanged = endRuns(now);
    // The removes of held spaces stay held whatever their share; the others are judged with the
    // run they belong to. The removes the user allowed go once and are not judged. What goes on
    // keeps its order in the pass: a remove that came before an upload still goes first.
    enum class Fate : char { Kept, StillHeld, Judged };
    std::vector<Fate> fates;
    fates.reserve(descs.size());
    UploadTaskList judged;
    for (const UploadTaskDesc& d : descs) {
        if (!isRemoval(d) || isAllowed(d)) {
            fates.push_back(Fate::Kept);
        } else if (m_held.count(d.groupId) != 0) {
            fates.push_back(Fate::StillHeld);
        } else {
            fates.push_back(Fate::Judged);
            judged.push_back(d);
        }
    }
    m_allowed.clear();
    m_removesWait = waitForQuiet(judged, settled);
    if (!m_removesWait) {
        // What the pass moves or renames out of a removed folder is not removed with it.
        for (const UploadTaskDesc& d : descs) {
            if (d.type == UpMoveFile || d.type == UpRenameFile || d.type == UpMoveDir ||
                d.type == UpRenameDir) {
                judged.push_back(d);
            }
        }
    } else {
        judged.clear();
    }
    bool changed = false;
    std::vector<SpaceRemovals> fresh;
    std::map<qint64, UploadTaskList> newlyHeld;
    std::vector<qint64> uncounted;
    for (const SpaceRemovals& s : judgeRemovals(judged, recordedFilesIn(db), m_rule, m_runRemoved)) {
        if (!s.held) {
            m_runRemoved[s.spaceId].insert(s.passPaths.begin(), s.passPaths.end());
            m_runLastAt[s.spaceId] = now;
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
        held.told = true;
        fresh.push_back(s);
        newlyHeld.emplace(s.spaceId, UploadTaskList());
        m_runRemoved.erase(s.spaceId);
        m_runLastAt.erase(s.spaceId);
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
        } else if (!m_removesWait &&
                   std::find(uncounted.begin(), uncounted.end(), space) == uncounted.end()) {
            kept.push_back(std::move(d));
        }
    }
    for (auto& entry : newlyHeld) {
        m_held[entry.first].latest = std::move(entry.second);
    }
    // The spaces held before this pass: what was put back leaves the held set; a space with
    // nothing missing any more is held no longer. A space whose "keep" waits to be carried out
    // stays held until it is.
    for (auto it = m_held.begin(); it != m_held.end();) {
        if (newlyHeld.count(it->first) != 0) {
            ++it;
            continue;
        }
        UploadTaskList& removes = stillHeld[it->first];
        if (removes.empty() && m_restore.count(it->first) == 0) {
            kdLog::logText(kCategory, kdLog::KD_INFO,
                           QStringLiteral("空间%1暂缓删除的文件已全部放回，不再暂缓").arg(it->first));
            it = m_held.erase(it);
            changed = true;
            continue;
        }
        Held& held = it->second;
        held.latest = std::move(removes);
        if (!held.told) {
            // Held still after a restart: the user is told again, with the share as it is now.
            for (const SpaceRemovals& s : judgeRemovals(held.latest, recordedFilesIn(db), m_rule, {})) {
                if (s.recordedFiles > 0) {
                    held.recordedFiles = s.recordedFiles;
                    held.removedFiles = s.passFiles;
                }
            }
            held.told = true;
            fresh.push_back(
                SpaceRemovals{it->first, held.recordedFiles, held.removedFiles, held.removedFiles, {}, true});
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

void HeldRemovals::answer(qint64 spaceId, bool removeOnService, IDBAccessor* db) {
    load(db);
    const auto held = m_held.find(spaceId);
    if (held == m_held.end() || !held->second.told) {
        return;  // nothing held, or nothing the user was told of in this run of the client
    }
    if (m_runRemoved.erase(spaceId) + m_runLastAt.erase(spaceId) != 0) {
        saveRun(db);
    }
    if (removeOnService) {
        kdLog::logText(
            kCategory, kdLog::KD_INFO,
            QStringLiteral("用户确认在云端也删除空间%1的%2项").arg(spaceId).arg(held->second.latest.size()));
        std::vector<std::wstring>& paths = m_allowed[spaceId];
        for (const UploadTaskDesc& d : held->second.latest) {
            paths.push_back(d.getRemovePartPath());
        }
        std::sort(paths.begin(), paths.end(), kd::PathLess());
        m_restore.erase(spaceId);
        m_held.erase(held);
        save(db);
        return;
    }
    kdLog::logText(kCategory, kdLog::KD_INFO,
                   QStringLiteral("用户选择保留云端文件，从云端恢复空间%1的%2项")
                       .arg(spaceId)
                       .arg(held->second.latest.size()));
    m_allowed.erase(spaceId);
    m_restore[spaceId] = held->second.latest;
}

bool HeldRemovals::applyAnswers(IDBAccessor* db) {
    if (m_restore.empty() || !db) {
        return false;
    }
    for (const auto& entry : m_restore) {
        for (const UploadTaskDesc& d : entry.second) {
            // Without its record, a file the service still holds is new to the server pass, which
            // downloads it; nothing is removed on either side.
            const int r = d.type == UpDelDir
                              ? db->removeRecordsUnderPath(d.folder.absPath)
                              : db->deleteFileRecord(d.file.id, 0, d.file.version, d.file.absPath, 0);
            if (r != 0) {
                kdLog::logText(kCategory, kdLog::KD_WARN,
                               QStringLiteral("清除同步记录失败，错误值：%1").arg(r));
            }
        }
        m_held.erase(entry.first);
    }
    m_restore.clear();
    save(db);
    return true;
}
