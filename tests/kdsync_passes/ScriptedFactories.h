/*
 * Serves as upload and download factory in one object, so a test can see the work of both in a
 * single sequence. Each create overload chooses a path, stores a copy of the description and
 * passes on to make, which forms the name, records it and returns the task. The getters hand out
 * copies taken under the same mutex, so they can be called while tasks are still being created.
 */
#pragma once

// Factories that record the descriptions the passes hand them and build scripted tasks that
// succeed at once, named after their kind and path ("UpAddFile /sync/a.txt").

#include <QString>
#include <QStringList>
#include <mutex>

#include "kdsync/sync/analyze/DownloadTaskDesc.h"
#include "kdsync/sync/analyze/UploadTaskDesc.h"
#include "kdsync_engine/ScriptedTask.h"

namespace kdtest {

inline QString taskTypeName(TaskType type) {
    switch (type) {
        case UpAddDir:
            return "UpAddDir";
        case UpAddDirs:
            return "UpAddDirs";
        case UpDelDir:
            return "UpDelDir";
        case UpMoveDir:
            return "UpMoveDir";
        case UpRenameDir:
            return "UpRenameDir";
        case UpDelFile:
            return "UpDelFile";
        case UpMoveFile:
            return "UpMoveFile";
        case UpRenameFile:
            return "UpRenameFile";
        case UpAddFile:
            return "UpAddFile";
        case UpModifyFile:
            return "UpModifyFile";
        case DownDelFile:
            return "DownDelFile";
        case DownAddDir:
            return "DownAddDir";
        case DownMoveFile:
            return "DownMoveFile";
        case DownRenameFile:
            return "DownRenameFile";
        case DownDelDir:
            return "DownDelDir";
        case DownMoveDir:
            return "DownMoveDir";
        case DownRenameDir:
            return "DownRenameDir";
        case DownAddFile:
            return "DownAddFile";
        case DownModifyFile:
            return "DownModifyFile";
    }
    // A value without a case above is named by its number, so it still shows up in the records.
    return QString::number(int(type));
}

// Paths are given relative to |root| where they lie below it.
class ScriptedFactories : public UploadTaskFactory, public DownloadTaskFactory {
public:
    explicit ScriptedFactories(const QString& root) : m_root(root) {}

    std::unique_ptr<ITask> create(const UploadTaskDesc& desc) override {
        // The add path wins when both are set; the remove path names the task just when the add
        // path is empty.
        const std::wstring& path =
            desc.getAddPartPath().empty() ? desc.getRemovePartPath() : desc.getAddPartPath();
        {
            // The inner block releases the lock before make runs. That function locks the same
            // mutex, which is not recursive, so holding it any longer would deadlock.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_up.push_back(desc);
        }
        return make(desc.type, desc.groupId, path);
    }
    std::unique_ptr<ITask> create(const DownloadTaskDesc& desc) override {
        const std::wstring& path =
            desc.getAddPartPath().empty() ? desc.getRemovePartPath() : desc.getAddPartPath();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Downloads have a list of their own; the order across both kinds can be read from
            // made().
            m_down.push_back(desc);
        }
        return make(desc.type, desc.groupId, path);
    }

    // "Kind relative-path" of every task made so far, in order.
    QStringList made() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_made;
    }
    std::vector<UploadTaskDesc> up() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_up;
    }
    std::vector<DownloadTaskDesc> down() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_down;
    }
    // Forgets names and descriptions but leaves log as it is.
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_made.clear();
        m_up.clear();
        m_down.clear();
    }
    // Passed to each task made here, so this object has to outlive those tasks.
    CallLog log;

private:
    std::unique_ptr<ITask> make(TaskType type, qint64 space, const std::wstring& path) {
        QString rel = QString::fromStdWString(path);
        // With root "/t", the path "/t/sync/a.txt" becomes "/sync/a.txt"; a path that does not
        // start with the root stays whole.
        if (rel.startsWith(m_root)) {
            rel = rel.mid(m_root.size());
        }
        const QString name = taskTypeName(type) + " " + rel;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_made << name;
        }
        return std::make_unique<ScriptedTask>(log, name, std::vector<int>{0}, type, space);
    }

    QString m_root;
    // Mutable so that the const getters can lock it. It guards the three containers below, not
    // log.
    mutable std::mutex m_mutex;
    QStringList m_made;
    std::vector<UploadTaskDesc> m_up;
    std::vector<DownloadTaskDesc> m_down;
};

}  // namespace kdtest
