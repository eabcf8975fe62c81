// The server pass: the server tree of every changed space against the tree recorded at the last
// sync, through the download analysis.

#include <QCryptographicHash>
#include <QStringList>

#include <algorithm>
#include <set>

#include "kddb/IDBAccessor.h"
#include "kdsync/sync/analyze/DownloadTaskAnalyzer.h"
#include "kdsync/sync/passes/SyncDiffPasses.h"
#include "kdsync/sync/run/TaskProcessor.h"
#include "kdsync/sync/shell/ShellNotify.h"
#include "kdsync/sync/spaces/SyncSourcerManager.h"
#include "kdtvsdk/CmdFeedback.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdutils/PathRules.h"
#include "kdutils/PathTransHelper.h"
#include "platform/log/kdLog.h"

namespace {

constexpr const char* kCategory = "kdsync";
// At most this many ids of each kind go into an incomplete-path report.
constexpr int kReportedIds = 20;

template <class T>
std::set<qint64> idsOf(const std::vector<boost::shared_ptr<T>>& list) {
    std::set<qint64> ids;
    for (const auto& e : list) {
        ids.insert(e->id);
    }
    return ids;
}

template <class T>
void dropIds(std::vector<boost::shared_ptr<T>>& list, const std::vector<qint64>& ids) {
    if (ids.empty()) {
        return;
    }
    const std::set<qint64> drop(ids.begin(), ids.end());
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&drop](const boost::shared_ptr<T>& e) { return drop.count(e->id) != 0; }),
               list.end());
}

// The ids of |list| whose path could not be completed, and how many there are.
template <class T>
QString unplacedIds(const std::vector<boost::shared_ptr<T>>& list, int& count) {
    QStringList ids;
    count = 0;
    for (const auto& e : list) {
        if (e->absPath.empty()) {
            if (count < kReportedIds) {
                ids << QString::number(e->id);
            }
            ++count;
        }
    }
    return ids.join(QLatin1Char(','));
}

// What a clean server pass of a space depends on besides the server tree and the records: the
// space's folder and the exclusions (and the version of these rules).
QByteArray passInputs(const std::wstring& root, const std::vector<std::wstring>& excluded) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QByteArrayLiteral("server pass 1"));
    const auto add = [&hash](const std::wstring& text) {
        const QByteArray bytes = QString::fromStdWString(text).toUtf8();
        const quint32 size = quint32(bytes.size());
        hash.addData(reinterpret_cast<const char*>(&size), sizeof(size));
        hash.addData(bytes);
    };
    add(root);
    for (const std::wstring& path : excluded) {
        add(path);
    }
    return hash.result();
}

}  // namespace

int SyncDiffPasses::getServerTree(qint64 spaceId, FolderList& folders, FileList& files,
                                  std::vector<qint64>* unplaceable) {
    folders.clear();
    files.clear();
    qint64 serverStamp = -1;
    const int r = TervioAPI::getInstance().getServerTimestamp(spaceId, serverStamp);
    if (r != 0) {
        return r;
    }
    return getServerTreeAt(spaceId, serverStamp, folders, files, unplaceable);
}

int SyncDiffPasses::getServerTreeAt(qint64 spaceId, qint64 serverStamp, FolderList& folders, FileList& files,
                                    std::vector<qint64>* unplaceable) {
    folders.clear();
    files.clear();
    TervioAPI& api = TervioAPI::getInstance();
    int r = 0;
    IDBAccessor* database = db();
    if (database && serverStamp == spaces().getSpaceTimestamp(spaceId)) {
        r = database->getCachedServerTree(spaceId, folders, files);
    } else {
        r = api.getServerDir(spaceId, folders, files);
        if (r == 0 && database) {
            r = database->saveCachedServerTree(spaceId, folders, files);
        }
        if (r == 0) {
            spaces().setSpaceTimestamp(spaceId, serverStamp, true);
        }
    }
    if (r != 0) {
        return r;
    }

    const std::wstring root = spaces().getSpaceRootPath(spaceId);
    CPathTransHelperEx paths(QString::fromStdWString(root), folders, files);
    // Names that cannot be used here alone leave the rest of the tree whole: they are left out
    // below (and reported there once).
    if (!paths.completePath() && paths.isTreeIncomplete()) {
        // The log keeps the names; the service is told only ids and counts.
        kdLog::logText(
            kCategory, kdLog::KD_ERROR,
            QStringLiteral("用户id为%1的用户路径不全：%2").arg(spaceId).arg(paths.getLastErrMsg()));
        int folderCount = 0;
        int fileCount = 0;
        const QString folderIds = unplacedIds(folders, folderCount);
        const QString fileIds = unplacedIds(files, fileCount);
        const QString report = QStringLiteral("用户id为%1的用户路径不全：%2个目录（%3），%4个文件（%5）")
                                   .arg(spaceId)
                                   .arg(folderCount)
                                   .arg(folderIds)
                                   .arg(fileCount)
                                   .arg(fileIds);
        if (report != m_lastIncompleteReport) {
            m_lastIncompleteReport = report;
            reportIncompletePaths(report);
        }
        folders.clear();
        files.clear();
        return -6;
    }
    // What cannot be created here is left out of the comparison on both sides: it is unknown,
    // so its recorded counterpart must not be taken for deleted on the server.
    const std::set<qint64> folderIds = idsOf(folders);
    const std::set<qint64> fileIds = idsOf(files);
    leaveOutUnplaceable(spaceId, folders, files);
    std::sort(folders.begin(), folders.end(), kd::PathLess());
    std::sort(files.begin(), files.end(), kd::PathLess());
    std::vector<std::pair<qint64, std::wstring>> tooLong;
    filtServerObjWithIllegalOrTooLongAbsPath(QString::fromStdWString(root), folders, files, &tooLong);
    reportTooLong(spaceId, tooLong);
    if (unplaceable) {
        const std::set<qint64> keptFolders = idsOf(folders);
        const std::set<qint64> keptFiles = idsOf(files);
        for (qint64 id : folderIds) {
            if (keptFolders.count(id) == 0) {
                unplaceable->push_back(id);
            }
        }
        for (qint64 id : fileIds) {
            if (keptFiles.count(id) == 0) {
                unplaceable->push_back(id);
            }
        }
    }
    return 0;
}

void SyncDiffPasses::reportTooLong(qint64 spaceId,
                                   const std::vector<std::pair<qint64, std::wstring>>& tooLong) {
    const std::wstring root = spaces().rootPath();
    QStringList fresh;
    for (const auto& item : tooLong) {
        if (!m_reportedUnplaceable.insert({spaceId, item.first}).second) {
            continue;
        }
        const std::wstring& path = item.second;
        fresh << kdLog::escapeControls(QString::fromStdWString(
            path.compare(0, root.size(), root) == 0 ? path.substr(root.size()) : path));
        kdLog::logText(kCategory, kdLog::KD_WARN,
                       QStringLiteral("服务器上的项目在本机的路径过长，已跳过：空间%1，ID：%2，路径：%3")
                           .arg(spaceId)
                           .arg(item.first)
                           .arg(fresh.last()));
    }
    showNotSynced(fresh, QStringLiteral("未能同步到本机"),
                  QStringLiteral("路径超出本机文件系统支持的长度（%1字节）").arg(KD_PATH_MAX_BYTES - 1));
}

void SyncDiffPasses::leaveOutUnplaceable(qint64 spaceId, FolderList& folders, FileList& files) {
    QStringList longNames;
    QStringList otherNames;
    auto report = [&](qint64 id, const std::wstring& name) {
        if (!m_reportedUnplaceable.insert({spaceId, id}).second) {
            return;
        }
        // The whole name, its control characters (a NUL among them) escaped.
        const QString shown = kdLog::escapeControls(QString::fromStdWString(name));
        kdLog::logText(kCategory, kdLog::KD_WARN,
                       QStringLiteral("服务器上的名称无法用作本地名称，已跳过：空间%1，ID：%2，名称：%3")
                           .arg(spaceId)
                           .arg(id)
                           .arg(shown));
        (kd::utf8Length(name) > size_t(kMaxNameBytes) ? longNames : otherNames) << shown;
    };
    for (const auto& f : folders) {
        if (f->absPath.empty()) {
            report(f->id, f->name);
        }
    }
    for (const auto& f : files) {
        if (f->absPath.empty()) {
            report(f->id, f->extension.empty() ? f->fileName : f->fileName + L"." + f->extension);
        }
    }
    showNotSynced(longNames, QStringLiteral("未能同步到本机"),
                  QStringLiteral("名称超出本机文件系统支持的长度（%1字节）").arg(kMaxNameBytes));
    showNotSynced(otherNames, QStringLiteral("未能同步到本机"), QStringLiteral("名称无法用作本地名称"));
    folders.erase(
        std::remove_if(folders.begin(), folders.end(),
                       [](const boost::shared_ptr<FolderMetaInfo>& f) { return f->absPath.empty(); }),
        folders.end());
    files.erase(std::remove_if(files.begin(), files.end(),
                               [](const boost::shared_ptr<FileMetaInfo>& f) { return f->absPath.empty(); }),
                files.end());
}

int SyncDiffPasses::appendSpaceDownloads(qint64 spaceId, const std::vector<std::wstring>& excluded,
                                         std::vector<std::unique_ptr<ITask>>& tasks, bool& unfinished) {
    const std::wstring root = spaces().getSpaceRootPath(spaceId);
    if (root.empty()) {
        return 0;  // not a space of this user (any more)
    }
    qint64 serverStamp = -1;
    int r = TervioAPI::getInstance().getServerTimestamp(spaceId, serverStamp);
    IDBAccessor* database = db();
    const QByteArray inputs = passInputs(root, excluded);
    if (r == 0 && database && serverStamp == spaces().getSpaceTimestamp(spaceId)) {
        // Neither the server tree nor the records changed since a comparison under the same
        // inputs found nothing to do: this one would find nothing either.
        bool clean = false;
        if (database->findServerPassNote(spaceId, serverStamp, inputs, clean) == 0 && clean) {
            kdLog::logText(kCategory, kdLog::KD_INFO,
                           QStringLiteral("空间%1的服务器目录和同步记录自上次无差异的比较后未变，跳过比较")
                               .arg(spaceId));
            return 0;
        }
    }
    // The open note goes before the records are read: a write to them from here on drops it, and
    // the comparison below cannot confirm it then.
    const bool noted = r == 0 && database && database->openServerPassNote(spaceId) == 0;
    FolderList serverFolders;
    FileList serverFiles;
    std::vector<qint64> unplaceable;
    if (r == 0) {
        r = getServerTreeAt(spaceId, serverStamp, serverFolders, serverFiles, &unplaceable);
    }
    if (r != 0) {
        if (r == KD_API_ILLEGAL_GROUP_OPERATION) {
            confirmSelfWithSpecialGroup(spaceId);
        }
        return r;
    }
    FolderList recordedFolders;
    FileList recordedFiles;
    if (!database || database->getRecordedTree(spaceId, recordedFolders, recordedFiles) != 0) {
        kdLog::logText(kCategory, kdLog::KD_WARN,
                       QStringLiteral("读取空间%1的同步记录失败，跳过").arg(spaceId));
        return 0;
    }
    filterDir(serverFolders, serverFiles, excluded);
    filterDir(recordedFolders, recordedFiles, excluded);
    dropIds(recordedFolders, unplaceable);
    dropIds(recordedFiles, unplaceable);

    DownloadTaskAnalyzer analyzer(serverFolders, serverFiles, recordedFolders, recordedFiles, spaceId, root);
    analyzer.setExclusions(&excluded);
    analyzer.setServerTreeState(ServerTreeState::Complete);
    DownloadTaskList descs;
    analyzer.getTask(descs);
    if (analyzer.isAnyDiffUnfinished()) {
        unfinished = true;
    } else if (noted && descs.empty() && unplaceable.empty()) {
        // Only a comparison of the whole tree, nothing left out, is noted as clean.
        bool confirmed = false;
        database->confirmServerPassNote(spaceId, serverStamp, inputs, confirmed);
    }
    createDownloadTasks(descs, m_downFactory, tasks);
    return 0;
}

int SyncDiffPasses::pullSrvDiff(std::vector<qint64>& changed) {
    std::vector<std::wstring> excluded;
    if (IDBAccessor* database = db()) {
        database->getExcludedPaths(excluded, 0, 0);
    }
    leaveOutMountsMet(excluded);
    std::vector<std::unique_ptr<ITask>> tasks;
    bool unfinished = false;
    for (qint64 spaceId : changed) {
        const int r = appendSpaceDownloads(spaceId, excluded, tasks, unfinished);
        if (r != 0) {
            return r;  // the tasks built so far are dropped with |tasks|
        }
    }
    if (tasks.empty()) {
        return -1;
    }
    refreshShellAfterSync();
    kdLog::logText(kCategory, kdLog::KD_INFO,
                   QStringLiteral("开始同步服务器差异，总差异数：%1 个").arg(qulonglong(tasks.size())));
    std::vector<ITask*> raw = release(tasks);
    const int result = processor().appendTasks(raw, TaskProcessor::DownloadMode);
    if (unfinished) {
        resetStamps();
    }
    return result;
}

void SyncDiffPasses::confirmSelfWithSpecialGroup(qint64 spaceId) {
    std::vector<TVGroupInfo> groups;
    std::vector<qint64> leftOut;  // listed under a name that cannot be used here: still a member
    const int r = TervioAPI::getInstance().getAllGroup(spaces().getUserId(), groups, &leftOut);
    if (r != 0) {
        kdLog::logText(kCategory, kdLog::KD_ERROR,
                       QStringLiteral("confirmSelfWithSpecialGroup()::getAllGroup失败，错误值：%1").arg(r));
        return;
    }
    const bool member = std::any_of(groups.begin(), groups.end(),
                                    [spaceId](const TVGroupInfo& g) { return g.groupUserId == spaceId; }) ||
                        std::find(leftOut.begin(), leftOut.end(), spaceId) != leftOut.end();
    if (!member) {
        spaces().removeGroup(spaceId, 2);
    }
}

void SyncDiffPasses::reportIncompletePaths(const QString& text) {
    if (m_feedback) {
        return;  // one report at a time
    }
    QString description = text;
    QString type = QStringLiteral("3");
    QString fileName = QStringLiteral("路径不全.txt");
    QByteArray data = text.toLocal8Bit();
    // The handler must live until the transport is done with it: it deletes itself once its
    // result is out, whether or not these passes are still there.
    auto* handler = new CFeedBackHandler(spaces().getUserId(), description, type, fileName, data);
    connect(handler, &CFeedBackHandler::feedBackComeSingnal, handler, &QObject::deleteLater);
    connect(handler, &CFeedBackHandler::feedBackComeSingnal, this, &SyncDiffPasses::onFeedBackSlot);
    m_feedback = handler;
    const int r = TervioAPI::getInstance().feedBackDumpFile(handler);
    if (r != 0) {
        // Nothing was sent: no result will come.
        m_feedback = nullptr;
        handler->deleteLater();
        onFeedBackSlot(r);
    }
}

void SyncDiffPasses::onFeedBackSlot(int result) {
    if (result != 0) {
        kdLog::logText(kCategory, kdLog::KD_ERROR,
                       QStringLiteral("CKdSyncThread::onFeedBackSlot失败，错误值：%1").arg(result));
    }
    m_feedback = nullptr;
}
