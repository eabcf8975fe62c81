// The local pass: a full listing of the sync folder against the recorded trees of every space,
// through the upload analysis; team folders that the user renamed or removed are followed first.

#include <sys/stat.h>

#include <QFile>
#include <QRandomGenerator>
#include <QStringList>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <set>

#include "kddb/IDBAccessor.h"
#include "kdfilemanage/FileManage.h"
#include "kdsync/sync/analyze/CaseClashFilter.h"
#include "kdsync/sync/analyze/CompactCompare.h"
#include "kdsync/sync/analyze/CrossSpaceMoves.h"
#include "kdsync/sync/analyze/RefusedUploads.h"
#include "kdsync/sync/analyze/RenameOrder.h"
#include "kdsync/sync/analyze/SaveByRename.h"
#include "kdsync/sync/analyze/UploadTaskAnalyzer.h"
#include "kdsync/sync/passes/LocalFirst.h"
#include "kdsync/sync/passes/SyncDiffPasses.h"
#include "kdsync/sync/run/TaskProcessor.h"
#include "kdsync/sync/shell/ShellNotify.h"
#include "kdsync/sync/spaces/SyncSourcerManager.h"
#include "kdsync/sync/tasks/down/FolderWrites.h"
#include "kdsync/sync/tasks/up/FolderRemovalListing.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdutils/Md5Hash.h"
#include "kdutils/PathRules.h"
#include "kdutils/PathTransHelper.h"
#include "kdutils/kdErrorCode.h"
#include "platform/base/DirLister.h"
#include "platform/base/FileHandle.h"
#include "platform/base/clock.h"
#include "platform/log/kdLog.h"

namespace {

constexpr const char* kCategory = "kdsync";

void logInfo(const QString& text) {
    kdLog::logText(kCategory, kdLog::KD_INFO, text);
}

// The group id written in a marker file; false when it cannot be read or holds no number.
bool readMarkerId(const std::wstring& path, qint64& id) {
    kdfs::FileHandle marker;
    if (!marker.open(QString::fromStdWString(path), kdfs::AccessRead, kdfs::Disposition::OpenExisting,
                     kdfs::OpenNoFollow | kdfs::OpenUnderSyncRoot)) {
        return false;
    }
    char buffer[64] = {};
    const kdfs::IoResult read = marker.readAt(buffer, sizeof(buffer) - 1, 0);
    if (read.bytes <= 0) {
        return false;
    }
    long long value = 0;
    if (std::sscanf(buffer, "%lld", &value) != 1) {
        return false;
    }
    id = value;
    return true;
}

// The move and rename detection's look at the content of an added file that may be a removed
// one: its MD5, read from the disk. Each file is read once per pass (|read| keeps the digests;
// empty: it could not be read).
ContentDigest contentDigest(std::map<std::wstring, std::string>& read) {
    return [&read](const FileMetaInfo& added) {
        auto found = read.find(added.absPath);
        if (found == read.end()) {
            std::string md5;
            Md5Hash::getFileMd5(added.absPath, md5);
            found = read.emplace(added.absPath, md5).first;
        }
        return found->second;
    };
}

// The records of files found as recorded take the identity and change time seen (a record made
// before identities were kept, or with the disk under another device number). A failure leaves
// them as they are: the next pass notes them again.
void adoptStamps(IDBAccessor& database, qint64 spaceId, const std::vector<FileSighting>& sightings) {
    if (!sightings.empty() && database.adoptFileStamps(spaceId, sightings) != 0) {
        kdLog::logText(kCategory, kdLog::KD_WARN,
                       QStringLiteral("记录空间%1中%2个文件的标识失败").arg(spaceId).arg(sightings.size()));
    }
}

// The recorded tree of a space, filtered and unique by path; false when it cannot be read.
bool loadRecorded(IDBAccessor* database, qint64 spaceId, const std::vector<std::wstring>& excluded,
                  FolderList& folders, FileList& files) {
    if (!database || database->getRecordedTree(spaceId, folders, files) != 0) {
        kdLog::logText(kCategory, kdLog::KD_WARN,
                       QStringLiteral("读取空间%1的同步记录失败，跳过").arg(spaceId));
        return false;
    }
    std::sort(folders.begin(), folders.end(), kd::PathLess());
    std::sort(files.begin(), files.end(), kd::PathLess());
    filterDir(folders, files, excluded);
    filterExceptFiles(files);  // left out of the listing too: never taken for deleted
    uniqueFolderInfoByAbsPath(folders);
    uniqueFileInfoByAbsPath(files);
    return true;
}

// Takes out the recorded files (UTF-8 paths) whose names the listing leaves out (isExceptFile): a
// record an earlier version made of such a file is never taken for deleted.
void dropExceptNames(std::vector<std::string>& recordedFiles) {
    recordedFiles.erase(std::remove_if(recordedFiles.begin(), recordedFiles.end(),
                                       [](const std::string& path) {
                                           std::wstring name;
                                           const size_t slash = path.rfind('/');
                                           const size_t at = slash == std::string::npos ? 0 : slash + 1;
                                           return kdplatform::utf8ToWide(path.data() + at, path.size() - at,
                                                                         name) &&
                                                  isExceptFile(name);
                                       }),
                        recordedFiles.end());
}

// The local pass on the compact trees: each space's listed and recorded entries are compared
// there, and only the entries that differ become records, which the analyzer then compares as the
// full pass does (entries that match give no task, so leaving them out on both sides changes
// nothing). This holds while the full pass would set nothing aside and rename nothing: no refused
// item, no name the service refuses or that differs from another only in letter case, every team
// folder in place. False otherwise, or when a recorded tree cannot be read or holds a path twice:
// the full pass then decides (and reports a recorded tree it cannot read, once).
// |personal| is the personal space's recorded tree, read before (|personalRead| false: it could
// not be read).
bool compactPass(SyncSourcerManager& sm, IDBAccessor& database, const kd::LocalTree& tree,
                 const std::vector<std::wstring>& unknown, const std::vector<std::wstring>& excluded,
                 bool personalRead, const kd::RecordedTree& personal, UploadTaskList& descs) {
    if (!RefusedUploads::instance().isEmpty())
        return false;
    const CompactCompare check(tree, excluded, unknown);
    if (!check.namesAccepted())
        return false;
    struct Space {
        qint64 id;
        std::wstring root;
        CompactCompare::Differences differences;
    };
    std::vector<Space> compared;
    const qint64 userId = sm.getUserId();
    kd::RecordedTree recorded;
    for (const auto& space : sm.spaces()) {
        if (space.first == userId)
            continue;
        Space s{space.first, sm.getSpaceRootPath(space.first), {}};
        if (s.root.empty() || isPathExcluded(s.root, excluded) || isAtOrBelowAny(s.root, unknown))
            continue;
        const int folder = check.findFolder(s.root);
        if (folder < 0 || database.getRecordedPaths(s.id, recorded) != 0 ||
            !check.teamDifferences(folder, recorded, s.differences)) {
            return false;
        }
        compared.push_back(std::move(s));
    }
    recorded.clear();
    const std::wstring teamArea = sm.teamAreaPath();
    Space own{userId, sm.rootPath(), {}};
    if (!personalRead || !check.personalDifferences(check.findFolder(teamArea), personal, own.differences))
        return false;
    compared.push_back(std::move(own));

    // The records of what differs, every space's before any analysis, so that a failure leaves
    // the pass to the full comparison.
    struct Lists {
        FolderList localFolders;
        FileList localFiles;
        FolderList recordedFolders;
        FileList recordedFiles;
    };
    std::vector<Lists> lists(compared.size());
    for (size_t i = 0; i < compared.size(); ++i) {
        CompactCompare::Differences& d = compared[i].differences;
        dropExceptNames(d.recordedFiles);
        Lists& l = lists[i];
        if ((!d.recordedFolders.empty() || !d.recordedFiles.empty()) &&
            database.getRecordsAtPaths(compared[i].id, d.recordedFolders, d.recordedFiles, l.recordedFolders,
                                       l.recordedFiles) != 0) {
            return false;
        }
        for (uint32_t index : d.folders)
            l.localFolders.push_back(tree.folderRecord(index));
        for (uint32_t index : d.files)
            l.localFiles.push_back(tree.fileRecord(index));
    }
    std::vector<std::wstring> personalUnknown = unknown;
    personalUnknown.push_back(teamArea);
    std::sort(personalUnknown.begin(), personalUnknown.end(), kd::PathLess());
    std::map<std::wstring, std::string> read;
    const ContentDigest digest = contentDigest(read);
    for (size_t i = 0; i < compared.size(); ++i) {
        Lists& l = lists[i];
        UploadTaskAnalyzer analyzer(l.recordedFolders, l.recordedFiles, compared[i].id);
        analyzer.setContentDigest(&digest);
        adoptStamps(database, compared[i].id, compared[i].differences.sightings);
        if (compared[i].id != userId) {
            RangeIterator<FolderMetaInfo> folderWalk({0, int(l.localFolders.size())}, l.localFolders);
            RangeIterator<FileMetaInfo> fileWalk({0, int(l.localFiles.size())}, l.localFiles);
            analyzer.setUnknownPaths(&unknown);
            analyzer.getTask(compared[i].root, descs, folderWalk, fileWalk);
        } else {
            const std::vector<PathRange> none;
            RangeSkipIterator<FolderMetaInfo> folderWalk(none, l.localFolders);
            RangeSkipIterator<FileMetaInfo> fileWalk(none, l.localFiles);
            analyzer.setUnknownPaths(&personalUnknown);
            analyzer.getTask(compared[i].root, descs, folderWalk, fileWalk);
        }
    }
    return true;
}

// A name beside |path| that nothing holds here: the item's name with a random tag.
std::wstring freeLocalName(const std::wstring& path) {
    QString name = QString::fromStdWString(path);
    while (name.endsWith(QLatin1Char('/'))) {
        name.chop(1);
    }
    const QString folder = name.left(name.lastIndexOf(QLatin1Char('/')) + 1);
    name = name.mid(folder.size());
    for (;;) {
        const QString free = QStringLiteral("%1.tvswap-%2")
                                 .arg(name.left(64))
                                 .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
        struct stat st;
        if (::lstat(QFile::encodeName(folder + free).constData(), &st) != 0) {
            return free.toStdWString();
        }
    }
}

// The files of ignored names (editors' and office suites' work files) in the folders of the files
// that |descs| deletes, with their size, times and identity as a listing takes them.
std::vector<FileMetaInfo> workFilesBesideDeletes(const UploadTaskList& descs) {
    std::set<std::wstring> folders;
    for (const UploadTaskDesc& d : descs) {
        if (d.type == UpDelFile) {
            folders.insert(getDirPath(d.file.absPath));
        }
    }
    std::vector<FileMetaInfo> found;
    for (const std::wstring& folder : folders) {
        kdplatform::DirLister lister(kdplatform::wideToUtf8(folder), false);
        WIN32_FIND_DATAW entry;
        while (lister.next(entry)) {
            const std::wstring name = entry.cFileName;
            if ((entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
                !isExceptFile(name)) {
                continue;
            }
            FileMetaInfo file;
            file.absPath = folder + name;
            file.size = (qint64(entry.nFileSizeHigh) << 32) + qint64(entry.nFileSizeLow);
            file.ctime = ft2t64(entry.ftCreationTime);
            file.mtime = ft2t64(entry.ftLastWriteTime);
            file.identity = FileIdentity{entry.device, entry.inode};
            found.push_back(std::move(file));
        }
    }
    return found;
}

bool hasFolder(const FolderList& folders, const std::wstring& path) {
    const auto pos = std::lower_bound(folders.begin(), folders.end(), path,
                                      [](const boost::shared_ptr<FolderMetaInfo>& f, const std::wstring& p) {
                                          return kd::pathLess(f->absPath, p);
                                      });
    return pos != folders.end() && (*pos)->absPath == path;
}

// The name of a team folder: the part of |path| behind |teamArea|, without its trailing '/'.
std::wstring teamFolderName(const std::wstring& path, const std::wstring& teamArea) {
    std::wstring name = path.substr(std::min(teamArea.size(), path.size()));
    if (!name.empty() && name.back() == L'/') {
        name.pop_back();
    }
    return name;
}

// Folders that another device removed and that stay here only for what the client never syncs (a
// program's work file): their removal waits (DownDelDirTask), and meanwhile they are not new
// folders for the service. Each is left out of this pass, with everything below it, while it
// holds no file of the listing and no record (then something of the user's came into it, and it
// is compared as usual).
void leaveOutFoldersAwaitingRemoval(IDBAccessor* database, const kd::LocalTree& tree,
                                    std::vector<std::wstring>& excluded) {
    std::vector<std::wstring> waiting;
    if (!database || database->getTodoFolders(waiting) != 0) {
        return;
    }
    const size_t before = excluded.size();
    for (const std::wstring& path : waiting) {
        const int index = tree.findFolder(kdplatform::wideToUtf8(path));
        FolderMetaInfo recorded;
        if (index <= 0 || tree.folders[size_t(index)].firstFile != tree.folders[size_t(index)].endFile ||
            database->getFolderIdByPath(path, recorded) == 0) {
            continue;
        }
        excluded.push_back(path);
    }
    if (excluded.size() != before) {
        std::sort(excluded.begin(), excluded.end(), kd::PathLess());
    }
}

// A file the service moved that was not at its recorded place here made the server pass wait for
// this pass (LocalFirst.h). Found elsewhere here, it is a move and goes as one; not found, the user
// removed it while another device moved it: its remove is not sent, and the server pass after this
// one brings the service's copy to its new place.
void keepFilesWhoseServerMoveWaited(UploadTaskList& descs) {
    const LocalFirst* localFirst = LocalFirst::installed();
    if (!localFirst) {
        return;
    }
    descs.erase(
        std::remove_if(descs.begin(), descs.end(),
                       [localFirst](const UploadTaskDesc& d) {
                           if (d.type != UpDelFile || !localFirst->moveWaited(d.file.id)) {
                               return false;
                           }
                           logInfo(QStringLiteral("%1 在云端已被移动，本地已不在：不在云端删除")
                                       .arg(kdLog::escapeControls(QString::fromStdWString(d.file.absPath))));
                           return true;
                       }),
        descs.end());
}

}  // namespace

std::map<qint64, std::wstring> readGroupMarkers(const std::wstring& teamArea,
                                                const std::vector<std::wstring>& markers) {
    std::vector<std::pair<std::wstring, qint64>> found;  // (team folder, group id)
    for (const std::wstring& marker : markers) {
        const std::wstring folder = getDirPath(marker);
        if (folder.empty() || getDirPath(folder) != teamArea) {
            continue;
        }
        qint64 id = 0;
        if (readMarkerId(marker, id)) {
            found.emplace_back(folder, id);
        }
    }
    std::sort(found.begin(), found.end(),
              [](const std::pair<std::wstring, qint64>& a, const std::pair<std::wstring, qint64>& b) {
                  return kd::pathLess(a.first, b.first);
              });
    std::map<qint64, std::wstring> out;
    std::wstring lastTaken;
    for (const auto& entry : found) {
        if (!lastTaken.empty() && entry.first.compare(0, lastTaken.size(), lastTaken) == 0) {
            continue;
        }
        out.emplace(entry.second, entry.first);  // the first folder of a group id stays
        lastTaken = entry.first;
    }
    return out;
}

void SyncDiffPasses::reportRefused(const FolderList& folders, const FileList& files, size_t folderFrom,
                                   size_t fileFrom, const QString& why, std::vector<std::wstring>& refused) {
    std::vector<std::wstring> paths;
    for (size_t i = folderFrom; i < folders.size(); ++i) {
        paths.push_back(folders[i]->absPath);
    }
    for (size_t i = fileFrom; i < files.size(); ++i) {
        paths.push_back(files[i]->absPath);
    }
    reportRefused(paths, why, refused);
}

void SyncDiffPasses::reportRefused(const std::vector<std::wstring>& paths, const QString& why,
                                   std::vector<std::wstring>& refused) {
    QStringList fresh;
    std::vector<std::wstring> freshFolders;  // what lies below one of them is not named again
    const std::wstring root = spaces().rootPath();
    const auto note = [&](const std::wstring& path) {
        refused.push_back(path);
        if (m_reported.insert(path).second && !isAtOrBelowAny(path, freshFolders)) {
            fresh << QString::fromStdWString(
                path.compare(0, root.size(), root) == 0 ? path.substr(root.size()) : path);
            if (path.back() == L'/') {
                freshFolders.push_back(path);
            }
        }
    };
    for (const std::wstring& path : paths) {
        note(path);
    }
    if (fresh.isEmpty()) {
        return;
    }
    for (const QString& path : fresh) {
        kdLog::logText(kCategory, kdLog::KD_WARN, QStringLiteral("“%1”未能上传：%2").arg(path, why));
    }
    showNotSynced(fresh, QStringLiteral("未能上传"), why);
}

void SyncDiffPasses::showNotSynced(const QStringList& shown, const QString& failed, const QString& why) {
    if (shown.isEmpty()) {
        return;
    }
    const QString text =
        shown.size() == 1
            ? QStringLiteral("“%1”%2：%3").arg(shown.first(), failed, why)
            : QStringLiteral("“%1”等%2项%3：%4").arg(shown.first()).arg(shown.size()).arg(failed, why);
    showBalloon(text, QStringLiteral("部分文件未能同步"));
}

void SyncDiffPasses::forgetReported(std::vector<std::wstring>& refused) {
    std::sort(refused.begin(), refused.end());
    for (auto it = m_reported.begin(); it != m_reported.end();) {
        it = std::binary_search(refused.begin(), refused.end(), *it) ? std::next(it) : m_reported.erase(it);
    }
}

int SyncDiffPasses::validateExclusions() {
    IDBAccessor* database = db();
    if (!database) {
        return 0;
    }
    std::vector<std::wstring> excluded;
    database->getExcludedPaths(excluded, 0, 0);
    if (excluded.empty()) {
        return 0;
    }
    // Only the personal space's exclusions are checked: team folders may carry another local
    // name than their team area on the server, so theirs cannot be matched by name.
    const std::wstring root = spaces().rootPath();
    const std::wstring teamArea = spaces().teamAreaPath();
    FolderInfoVector dirs;
    GroupFolderMap teams;
    const int r = TervioAPI::getInstance().getServerAllDirs(spaces().getUserId(), dirs, teams);
    FileList noFiles;
    if (r != 0 || !CPathTransHelperEx(QString::fromStdWString(root), dirs, noFiles).completePath()) {
        // The stored list stays as it is; the pass goes on with it.
        logInfo(QStringLiteral("获取服务器目录失败，请检查网络或者尝试重新登录"));
        return 0;
    }
    std::vector<std::wstring> serverPaths;
    serverPaths.reserve(dirs.size());
    for (const auto& d : dirs) {
        serverPaths.push_back(d->absPath);
    }
    std::sort(serverPaths.begin(), serverPaths.end(), kd::PathLess());
    QStringList kept;
    for (const std::wstring& path : excluded) {
        // A mount point of the last listing stays left out, whether the service has it or not.
        if (isSubPath(path, teamArea) || m_mountPoints.count(path) != 0 ||
            std::binary_search(serverPaths.begin(), serverPaths.end(), path, kd::PathLess())) {
            kept << QString::fromStdWString(path);
        }
    }
    if (kept.size() < int(excluded.size())) {
        database->saveExcludedPaths(kept);
    }
    return 0;
}

int SyncDiffPasses::scanLocalDiff(bool settled) {
    SyncSourcerManager& sm = spaces();
    FileManage* local = watcher();
    if (!local) {
        return -1;
    }
    // A listing counts only when the folder was the recorded one both before and after it was
    // made: a folder replaced or unmounted while the pass ran would read as every entry deleted.
    if (!sm.isRootDirRecorded()) {
        return rootLost();
    }
    std::vector<std::wstring> markers;
    std::vector<std::wstring> unknown;
    std::vector<std::wstring> mounts;
    kd::LocalTree tree;
    // The listing waits for the disk; meanwhile this thread checks the exclusions and reads the
    // personal space's recorded tree (the database connection belongs to this thread).
    const std::wstring cacheDir = sm.getCacheDir();
    // Without a thread to spare it runs here, at get().
    std::vector<FileFinder::Skipped> skippedNames;
    std::future<void> listing =
        std::async(std::launch::async | std::launch::deferred,
                   [local, &cacheDir, &tree, &markers, &unknown, &mounts, &skippedNames] {
                       local->GetLocalTree(cacheDir, tree, markers, &unknown, &mounts, &skippedNames);
                   });
    struct Join {  // a running listing has ended whichever way this function is left
        std::future<void>& listing;
        ~Join() {
            if (listing.valid() && listing.wait_for(std::chrono::seconds(0)) != std::future_status::deferred)
                listing.wait();
        }
    } join{listing};

    const int r = validateExclusions();
    if (r != 0) {
        return r;
    }
    IDBAccessor* database = db();
    std::vector<std::wstring> excluded;
    kd::RecordedTree personal;
    bool personalRead = false;
    if (database) {
        database->getExcludedPaths(excluded, 0, 0);
        personalRead = database->getRecordedPaths(sm.getUserId(), personal) == 0;
    }
    listing.get();
    // An older copy put back before the listing ended is merged, never compared: what it lacks
    // was not deleted by the user.
    sm.judgeRootAgain();
    if (!sm.isRootDirRecorded()) {
        return rootLost();
    }
    std::vector<std::wstring> refusedNow;
    m_mountPoints.clear();
    leaveOutMounts(mounts, excluded, refusedNow);
    leaveOutFoldersAwaitingRemoval(database, tree, excluded);
    reportLinks(skippedNames, excluded);
    // A mount inside the folder is left out of the sync like a folder the user left out (and stays
    // so once it is gone): what it hides is not merged, and does not keep the rest of the folder
    // from being merged. Anything else not seen is merged by a later pass.
    const bool listedWhole = std::all_of(unknown.begin(), unknown.end(), [&mounts](const std::wstring& p) {
        return std::find(mounts.begin(), mounts.end(), p) != mounts.end();
    });
    {
        UploadTaskList descs;
        if (database && skippedNames.empty() &&
            compactPass(sm, *database, tree, unknown, excluded, personalRead, personal, descs)) {
            forgetReported(refusedNow);  // nothing else is set aside in this pass
            tree.clear();                // the descriptions hold what the tasks need of the listing
            personal.clear();
            mergeWithoutHistory(descs, listedWhole);
            return handOverUploads(descs, FolderList(), FileList(), settled);
        }
    }
    personal.clear();
    FolderList folders;
    FileList files;
    tree.toRecords(folders, files);
    tree.clear();
    filterDir(folders, files, excluded);

    // Entries that are seen but not uploaded (names the service's clients cannot hold, names
    // that differ from another one only in letter case, items the service refused) count as
    // unknown: their recorded counterparts are not deleted. Each is reported once.
    FolderList refusedFolders;
    FileList refusedFiles;
    filtLocalObjWithIllegalName(folders, files, refusedFolders, refusedFiles);
    reportRefused(refusedFolders, refusedFiles, 0, 0, QStringLiteral("名称含有云端不支持的字符"), refusedNow);
    takeSkippedNames(skippedNames, excluded, refusedFolders, refusedFiles, refusedNow);
    const auto isRecorded = [database](const std::wstring& path) {
        if (!database) {
            return false;
        }
        if (!path.empty() && path.back() == L'/') {
            FolderMetaInfo folder;
            return database->getFolderIdByPath(path, folder) == 0;
        }
        FileMetaInfo file;
        return database->findPathRecord(path, file) == 0 && file.id > 0;
    };
    size_t folderMark = refusedFolders.size();
    size_t fileMark = refusedFiles.size();
    filtLocalObjWithCaseClash(folders, files, refusedFolders, refusedFiles, isRecorded);
    reportRefused(refusedFolders, refusedFiles, folderMark, fileMark,
                  QStringLiteral("同一目录下已有仅大小写不同的同名项"), refusedNow);
    folderMark = refusedFolders.size();
    fileMark = refusedFiles.size();
    const QString readOnly = QStringLiteral("您在该团队协作区没有修改权限");
    // Deletes, moves and renames the service refused are not sent again while the item stays away.
    const std::vector<std::wstring> refusedRemovals = RefusedUploads::instance().heldRemovals(folders, files);
    RefusedUploads::instance().takeOut(folders, files, refusedFolders, refusedFiles);
    {
        std::vector<std::wstring> paths = refusedRemovals;
        for (size_t i = folderMark; i < refusedFolders.size(); ++i) {
            paths.push_back(refusedFolders[i]->absPath);
        }
        for (size_t i = fileMark; i < refusedFiles.size(); ++i) {
            paths.push_back(refusedFiles[i]->absPath);
        }
        reportRefused(paths, readOnly, refusedNow);
    }
    forgetReported(refusedNow);
    for (const auto& f : refusedFolders) {
        unknown.push_back(f->absPath);
    }
    for (const auto& f : refusedFiles) {
        unknown.push_back(f->absPath);
    }
    unknown.insert(unknown.end(), refusedRemovals.begin(), refusedRemovals.end());
    std::sort(unknown.begin(), unknown.end(), kd::PathLess());

    const std::wstring teamArea = sm.teamAreaPath();
    const std::map<qint64, std::wstring> markerMap = readGroupMarkers(teamArea, markers);
    const qint64 userId = sm.getUserId();
    UploadTaskList descs;
    std::map<std::wstring, std::string> read;
    const ContentDigest digest = contentDigest(read);
    std::vector<FileSighting> sightings;

    std::vector<qint64> teamIds;
    for (const auto& space : sm.spaces()) {
        if (space.first != userId) {
            teamIds.push_back(space.first);
        }
    }
    for (qint64 id : teamIds) {
        std::wstring spaceRoot = sm.getSpaceRootPath(id);
        if (spaceRoot.empty() || isPathExcluded(spaceRoot, excluded)) {
            continue;
        }
        if (isAtOrBelowAny(spaceRoot, unknown)) {
            continue;  // the team folder could not be listed: nothing is known of it
        }
        if (!hasFolder(folders, spaceRoot)) {
            logInfo(QStringLiteral("本地群组变动，开始同步"));
            const QString oldName = QString::fromStdWString(teamFolderName(spaceRoot, teamArea));
            const auto marker = markerMap.find(id);
            if (marker == markerMap.end()) {
                sm.deselectGroup(id);
                showBalloon(
                    QStringLiteral(
                        "您已取消“%"
                        "1”团队协作区的同步。通过设置对话框中的选择性同步功能，您可以恢复同步本协作区")
                        .arg(oldName),
                    QStringLiteral("选择性同步团队协作区"));
                continue;
            }
            const std::wstring newName = teamFolderName(marker->second, teamArea);
            const int renamed = sm.renameGroupFolder(id, newName, true);
            if (renamed != 0) {
                // The records still name the old folder: comparing them with the renamed one
                // would take every entry for deleted. The space waits for a later pass.
                kdLog::logText(
                    kCategory, kdLog::KD_WARN,
                    QStringLiteral("团队协作区%1更名失败，错误值：%2，本次跳过").arg(id).arg(renamed));
                continue;
            }
            showBalloon(QStringLiteral("您已将“%1”团队协作区更名为“%2”...")
                            .arg(oldName, QString::fromStdWString(newName)),
                        QStringLiteral("更名团队协作区"));
            spaceRoot = marker->second;
        }
        FolderList recordedFolders;
        FileList recordedFiles;
        if (!loadRecorded(database, id, excluded, recordedFolders, recordedFiles)) {
            continue;
        }
        RangeIterator<FolderMetaInfo> folderWalk(getPathRange(folders, spaceRoot), folders);
        RangeIterator<FileMetaInfo> fileWalk(getPathRange(files, spaceRoot), files);
        if (!folderWalk.atEnd() && folderWalk.current()->absPath == spaceRoot) {
            folderWalk.advance();  // the space's own folder
        }
        UploadTaskAnalyzer analyzer(recordedFolders, recordedFiles, id);
        analyzer.setUnknownPaths(&unknown);
        analyzer.setContentDigest(&digest);
        sightings.clear();
        analyzer.setSightings(&sightings);
        analyzer.getTask(spaceRoot, descs, folderWalk, fileWalk);
        adoptStamps(*database, id, sightings);
    }

    FolderList recordedFolders;
    FileList recordedFiles;
    if (loadRecorded(database, userId, excluded, recordedFolders, recordedFiles)) {
        const std::vector<PathRange> folderSkip{getPathRange(folders, teamArea)};
        const std::vector<PathRange> fileSkip{getPathRange(files, teamArea)};
        RangeSkipIterator<FolderMetaInfo> folderWalk(folderSkip, folders);
        RangeSkipIterator<FileMetaInfo> fileWalk(fileSkip, files);
        // The team areas are compared by their own passes: nothing below them is the personal
        // space's to delete.
        std::vector<std::wstring> personalUnknown = unknown;
        personalUnknown.push_back(teamArea);
        std::sort(personalUnknown.begin(), personalUnknown.end(), kd::PathLess());
        UploadTaskAnalyzer analyzer(recordedFolders, recordedFiles, userId);
        analyzer.setUnknownPaths(&personalUnknown);
        analyzer.setContentDigest(&digest);
        sightings.clear();
        analyzer.setSightings(&sightings);
        analyzer.getTask(sm.rootPath(), descs, folderWalk, fileWalk);
        adoptStamps(*database, userId, sightings);
    }

    // The descriptions hold what the tasks need of the listing and the records: a large tree's
    // records go before its tasks are made.
    FolderList().swap(folders);
    FileList().swap(files);
    FolderList().swap(recordedFolders);
    FileList().swap(recordedFiles);
    mergeWithoutHistory(descs, listedWhole);
    return handOverUploads(descs, refusedFolders, refusedFiles, settled);
}

void SyncDiffPasses::leaveOutMounts(const std::vector<std::wstring>& mounts,
                                    std::vector<std::wstring>& excluded,
                                    std::vector<std::wstring>& reported) {
    m_mountPoints.insert(mounts.begin(), mounts.end());
    const std::wstring root = spaces().rootPath();
    IDBAccessor* database = db();
    bool added = false;
    for (const std::wstring& path : mounts) {
        if (path.size() <= root.size() || path.compare(0, root.size(), root) != 0 ||
            isAtOrBelowAny(path, excluded)) {
            continue;
        }
        // Kept with the exclusions, so that the folder stays left out once the mount is gone
        // (while the client runs or not): what it held is then unknown, not deleted. It is known
        // as left out automatically: the selective sync deletes nothing below it.
        if (database &&
            database->addAutoExcludedPath(QString::fromStdWString(path.substr(root.size()))) == 0) {
            logInfo(QStringLiteral("%1 是另一个文件系统的挂载点，已排除在同步之外")
                        .arg(kdLog::escapeControls(QString::fromStdWString(path))));
        }
        excluded.push_back(path);
        added = true;
    }
    if (added) {
        std::sort(excluded.begin(), excluded.end(), kd::PathLess());
    }
    reportRefused(mounts, QStringLiteral("它是另一个文件系统（磁盘、网络共享）的挂载点，不同步其中的内容"),
                  reported);
}

void SyncDiffPasses::leaveOutMountsMet(std::vector<std::wstring>& excluded) {
    const std::vector<std::wstring> met = folderwrite::takeMountsMet();
    if (met.empty()) {
        return;
    }
    std::vector<std::wstring> reported;
    leaveOutMounts(met, excluded, reported);
}

void SyncDiffPasses::takeSkippedNames(const std::vector<FileFinder::Skipped>& skipped,
                                      const std::vector<std::wstring>& excluded, FolderList& refusedFolders,
                                      FileList& refusedFiles, std::vector<std::wstring>& refusedNow) {
    std::vector<std::wstring> tooLong;
    std::vector<std::wstring> invalid;
    std::vector<std::wstring> special;
    for (const FileFinder::Skipped& s : skipped) {
        if (isPathExcluded(s.path, excluded) || isExceptFile(getFileName(s.path))) {
            continue;
        }
        if (s.kind == FileFinder::Skipped::Special) {
            special.push_back(s.path);  // unknown already: the service keeps what it holds there
            continue;
        }
        (s.kind == FileFinder::Skipped::InvalidName ? invalid : tooLong).push_back(s.path);
        // Set aside as a refused item: a recorded item renamed or moved there is not deleted on
        // the service.
        if (s.path.back() == L'/') {
            auto folder = boost::make_shared<FolderMetaInfo>();
            folder->name = getFileName(s.path);
            folder->absPath = s.path;
            refusedFolders.push_back(folder);
        } else {
            auto file = boost::make_shared<FileMetaInfo>();
            file->absPath = s.path;
            file->size = s.size;
            file->ctime = s.ctime;
            file->mtime = s.mtime;
            file->identity = s.identity;
            refusedFiles.push_back(file);
        }
    }
    reportRefused(tooLong,
                  QStringLiteral("路径超出本机文件系统支持的长度（%1字节）").arg(KD_PATH_MAX_BYTES - 1),
                  refusedNow);
    reportRefused(invalid, QStringLiteral("名称不是有效的UTF-8编码"), refusedNow);
    reportRefused(special, QStringLiteral("它不是普通文件（管道、套接字或设备）"), refusedNow);
}

void SyncDiffPasses::reportLinks(std::vector<FileFinder::Skipped>& skipped,
                                 const std::vector<std::wstring>& excluded) {
    QStringList links;
    const std::wstring root = spaces().rootPath();
    const auto isLink = [](const FileFinder::Skipped& s) { return s.kind == FileFinder::Skipped::Link; };
    for (const FileFinder::Skipped& s : skipped) {
        if (isLink(s) && !isPathExcluded(s.path, excluded)) {
            links << QString::fromStdWString(
                s.path.compare(0, root.size(), root) == 0 ? s.path.substr(root.size()) : s.path);
        }
    }
    skipped.erase(std::remove_if(skipped.begin(), skipped.end(), isLink), skipped.end());
    if (size_t(links.size()) == m_reportedLinks) {
        return;
    }
    m_reportedLinks = size_t(links.size());
    if (links.isEmpty()) {
        return;
    }
    const QString why = QStringLiteral("符号链接不同步");
    logInfo(QStringLiteral("同步目录中有%1个符号链接（如“%2”）未上传：%3")
                .arg(links.size())
                .arg(kdLog::escapeControls(links.first()), why));
    showNotSynced(links, QStringLiteral("未能上传"), why);
}

int SyncDiffPasses::rootLost() {
    kdLog::logText(kCategory, kdLog::KD_ERROR,
                   QStringLiteral("索引本地差异时同步目录%1已不是记录的目录，本次不比较")
                       .arg(kdLog::escapeControls(QString::fromStdWString(spaces().rootPath()))));
    return KD_SYNC_ROOT_LOST;
}

int SyncDiffPasses::handOverUploads(UploadTaskList& descs, const FolderList& refusedFolders,
                                    const FileList& refusedFiles, bool settled) {
    SyncSourcerManager& sm = spaces();
    const qint64 userId = sm.getUserId();
    std::vector<qint64> teamIds;
    for (const auto& space : sm.spaces()) {
        if (space.first != userId) {
            teamIds.push_back(space.first);
        }
    }
    const auto spaceOf = [&sm, &teamIds, userId](const std::wstring& path) {
        for (qint64 id : teamIds) {
            const std::wstring spaceRoot = sm.getSpaceRootPath(id);
            if (!spaceRoot.empty() && path.compare(0, spaceRoot.size(), spaceRoot) == 0) {
                return id;
            }
        }
        return userId;
    };
    keepFilesWhoseServerMoveWaited(descs);
    for (const MovedToWorkName& held : holdMovesToWorkNames(descs, workFilesBesideDeletes(descs))) {
        // A save on a slow disk that has not ended: the document lies under a work name.
        logInfo(QStringLiteral("%1 已移到编辑程序的临时文件 %2，保存尚未结束，暂不在云端删除")
                    .arg(kdLog::escapeControls(QString::fromStdWString(held.document)),
                         kdLog::escapeControls(QString::fromStdWString(getFileName(held.workFile)))));
    }
    if (foldSavesByRename(descs, SentRenames::instance().recent(kdclock::monotonicMs()),
                          kdclock::monotonicMs())) {
        // A save by rename that has not ended waits for the next pass.
        resetStamps();
    }
    const HeldDeletes held = holdDeletesOfMovedItems(descs, refusedFolders, refusedFiles, spaceOf);
    if (held.waitsForAdd) {
        // Once the adds of this pass are through, the held deletes go with the next pass.
        resetStamps();
    }
    holdMassRemovals(descs, settled);
    // Items that swapped names go through a free name, in the order the file system saw.
    orderRenames(descs, [](const std::wstring& path) { return freeLocalName(path); });
    if (descs.empty()) {
        // Removes that wait for the quiet folder: not all synced yet.
        return m_heldRemovals.removesWait() ? 0 : -1;
    }
    std::vector<std::unique_ptr<ITask>> tasks;
    createUploadTasks(std::move(descs), m_upFactory, tasks);
    FolderRemovalListing::shareAmong(tasks);
    refreshShellAfterSync();
    logInfo(QStringLiteral("开始同步本地差异，总差异数：%1 个").arg(qulonglong(tasks.size())));
    std::vector<ITask*> raw = release(tasks);
    return processor().appendTasks(raw, TaskProcessor::UploadMode);
}
