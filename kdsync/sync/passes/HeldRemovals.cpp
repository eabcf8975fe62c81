#include "kdsync/sync/passes/HeldRemovals.h"

#include <QString>

#include <algorithm>

#include "kddb/IDBAccessor.h"
#include "kdutils/LeanTrees.h"
#include "platform/log/kdLog.h"

namespace {

constexpr const char* kCategory = "kdsync";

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

}  // namespace

std::vector<SpaceRemovals> HeldRemovals::hold(UploadTaskList& descs, IDBAccessor* db) {
    const auto allowed = [this](const UploadTaskDesc& d) {
        const auto space = m_allowed.find(d.groupId);
        return isRemoval(d) && space != m_allowed.end() && space->second.count(d.getRemovePartPath()) != 0;
    };
    // The removes the user allowed go once and are not judged again.
    UploadTaskList judged;
    for (const UploadTaskDesc& d : descs) {
        if (!allowed(d)) {
            judged.push_back(d);
        }
    }
    const std::vector<SpaceRemovals> found = findMassRemovals(
        judged,
        [db](qint64 spaceId, std::vector<std::string>& files) {
            return readRecordedFiles(db, spaceId, files);
        },
        m_rule);
    std::map<qint64, UploadTaskList> taken;
    const auto isHeldSpace = [&found](qint64 spaceId) {
        return std::any_of(found.begin(), found.end(),
                           [spaceId](const SpaceRemovals& s) { return s.spaceId == spaceId; });
    };
    UploadTaskList kept;
    kept.reserve(descs.size());
    for (UploadTaskDesc& d : descs) {
        if (isRemoval(d) && isHeldSpace(d.groupId) && !allowed(d)) {
            taken[d.groupId].push_back(std::move(d));
        } else {
            kept.push_back(std::move(d));
        }
    }
    descs.swap(kept);
    m_allowed.clear();

    std::vector<SpaceRemovals> fresh;
    std::map<qint64, Held> now;
    for (const SpaceRemovals& s : found) {
        UploadTaskList& removes = taken[s.spaceId];
        if (s.recordedFiles < 0) {
            // Not counted: held for this pass without asking; the next pass judges again.
            kdLog::logText(kCategory, kdLog::KD_WARN,
                           QStringLiteral("读取空间%1的同步记录失败，本次不同步其中的删除").arg(s.spaceId));
            const auto before = m_held.find(s.spaceId);
            if (before != m_held.end()) {
                now.emplace(s.spaceId, before->second);
            }
            continue;
        }
        const auto before = m_held.find(s.spaceId);
        if (before == m_held.end()) {
            kdLog::logText(
                kCategory, kdLog::KD_WARN,
                QStringLiteral("本地删除了空间%1的%2个已同步文件中的%3个，暂不在云端删除，等待确认")
                    .arg(s.spaceId)
                    .arg(s.recordedFiles)
                    .arg(s.removedFiles));
            fresh.push_back(s);
            now.emplace(s.spaceId, Held{removes, removes});
        } else {
            Held held = before->second;
            held.latest = removes;
            now.emplace(s.spaceId, std::move(held));
        }
    }
    // A space whose "keep" waits to be carried out stays held until it is.
    for (const auto& entry : m_restore) {
        const auto before = m_held.find(entry.first);
        if (before != m_held.end() && now.count(entry.first) == 0) {
            now.emplace(entry.first, before->second);
        }
    }
    m_held.swap(now);
    return fresh;
}

void HeldRemovals::answer(qint64 spaceId, bool removeOnService) {
    const auto held = m_held.find(spaceId);
    if (held == m_held.end()) {
        return;
    }
    if (removeOnService) {
        kdLog::logText(
            kCategory, kdLog::KD_INFO,
            QStringLiteral("用户确认在云端也删除空间%1的%2项").arg(spaceId).arg(held->second.asked.size()));
        std::set<std::wstring>& paths = m_allowed[spaceId];
        for (const UploadTaskDesc& d : held->second.asked) {
            paths.insert(d.getRemovePartPath());
        }
        m_restore.erase(spaceId);
        m_held.erase(held);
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
    return true;
}
