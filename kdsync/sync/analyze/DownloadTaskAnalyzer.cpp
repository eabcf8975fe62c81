#include "kdsync/sync/analyze/DownloadTaskAnalyzer.h"

#include <QString>

#include <algorithm>
#include <map>
#include <unordered_set>

#include "kdsync/sync/analyze/DependencyAnalyzer.h"
#include "kdutils/PathRules.h"
#include "kdutils/PathTransHelper.h"

namespace {

template <class T>
void sortById(std::vector<boost::shared_ptr<T>>& list) {
    std::stable_sort(
        list.begin(), list.end(),
        [](const boost::shared_ptr<T>& a, const boost::shared_ptr<T>& b) { return a->id < b->id; });
}

// Of each run of equal ids in the server's list only the first stays: a second record of the same
// object would otherwise be taken for a new one and downloaded beside the first.
template <class T>
void keepFirstById(std::vector<boost::shared_ptr<T>>& list) {
    list.erase(std::unique(list.begin(), list.end(),
                           [](const boost::shared_ptr<T>& a, const boost::shared_ptr<T>& b) {
                               return a->id == b->id;
                           }),
               list.end());
}

std::wstring fullName(const FileMetaInfo& f) {
    return f.extension.empty() ? f.fileName : f.fileName + L"." + f.extension;
}

// Walks the server and recorded records of one kind side by side in id order (both sorted by id),
// leaving out those |keepServer| and |keepRecorded| refuse, and hands each on as present on the
// server only, recorded only, or on both sides.
template <class T, class KeepServer, class KeepRecorded, class OnServer, class OnRecorded, class OnBoth>
void joinById(const std::vector<boost::shared_ptr<T>>& server,
              const std::vector<boost::shared_ptr<T>>& recorded, KeepServer keepServer,
              KeepRecorded keepRecorded, OnServer onServer, OnRecorded onRecorded, OnBoth onBoth) {
    std::vector<const T*> s;
    std::vector<const T*> r;
    for (const auto& f : server)
        if (keepServer(*f))
            s.push_back(f.get());
    for (const auto& f : recorded)
        if (keepRecorded(*f))
            r.push_back(f.get());
    size_t i = 0;
    size_t j = 0;
    while (i < s.size() || j < r.size()) {
        if (j == r.size() || (i < s.size() && s[i]->id < r[j]->id)) {
            onServer(*s[i++]);
        } else if (i == s.size() || s[i]->id > r[j]->id) {
            onRecorded(*r[j++]);
        } else {
            onBoth(*s[i++], *r[j++]);
        }
    }
}

}  // namespace

DownloadTaskAnalyzer::DownloadTaskAnalyzer(FolderList& serverFolders, FileList& serverFiles,
                                           FolderList& recordedFolders, FileList& recordedFiles,
                                           qint64 groupId, const std::wstring& root)
    : m_serverFolders(serverFolders),
      m_serverFiles(serverFiles),
      m_recordedFolders(recordedFolders),
      m_recordedFiles(recordedFiles),
      m_groupId(groupId),
      m_root(root) {
    if (m_root.empty() || m_root.back() != L'/')
        m_root += L'/';
}

bool DownloadTaskAnalyzer::deletesAllowed() const {
    // A complete tree that is empty while records exist is carried out like any other: the
    // delete tasks keep a copy of every file they remove.
    return m_state == ServerTreeState::Complete && !m_danglingParent;
}

bool DownloadTaskAnalyzer::isExcluded(const std::wstring& path) const {
    return m_excluded != nullptr && isAtOrBelowAny(path, *m_excluded);
}

bool DownloadTaskAnalyzer::isPlaceable(const std::wstring& path) const {
    return isInsideRoot(path, m_root);
}

int DownloadTaskAnalyzer::getTask(DownloadTaskList& out) {
    if (!m_translated) {
        // Paths of records that cannot be placed safely stay empty; the walks skip them.
        CPathTransHelperEx(QString::fromStdWString(m_root), m_serverFolders, m_serverFiles).completePath();
        m_translated = true;
        // A folder or file whose parent folder is not in the tree shows that the tree is not
        // whole.
        std::unordered_set<qint64> ids;
        for (const auto& f : m_serverFolders)
            ids.insert(f->id);
        for (const auto& f : m_serverFolders)
            if (f->pid != 0 && ids.count(f->pid) == 0)
                m_danglingParent = true;
        for (const auto& f : m_serverFiles)
            if (f->dirId != 0 && ids.count(f->dirId) == 0)
                m_danglingParent = true;
    }
    DownloadTaskList tasks;
    getFolderTask(m_serverFolders, m_recordedFolders, tasks);
    getFileTask(m_serverFiles, m_recordedFiles, tasks);
    const size_t before = out.size();
    analyze(tasks, out);
    return int(out.size() - before);
}

int DownloadTaskAnalyzer::getFolderTask(FolderList& server, FolderList& recorded, DownloadTaskList& tasks) {
    const bool mayDelete = deletesAllowed();
    sortById(server);
    keepFirstById(server);
    sortById(recorded);
    uniqueFolderInfoByID(recorded);

    // An excluded record counts as absent on its side; a server record without a safe path is
    // present but gets no task.
    joinById(
        server, recorded,
        [this](const FolderMetaInfo& f) { return !isPlaceable(f.absPath) || !isExcluded(f.absPath); },
        [this](const FolderMetaInfo& f) { return !isExcluded(f.absPath); },
        [&](const FolderMetaInfo& sv) {
            if (isPlaceable(sv.absPath))
                tasks.push_back(DownloadTaskDesc::addDir(m_groupId, sv));
        },
        [&](const FolderMetaInfo& rv) {
            if (mayDelete && rv.status == 0)
                tasks.push_back(DownloadTaskDesc::delDir(m_groupId, rv.id, rv.absPath));
        },
        [&](const FolderMetaInfo& sv, const FolderMetaInfo& rv) {
            if (rv.status != 0 || !isPlaceable(sv.absPath))
                return;
            if (sv.pid == rv.pid) {
                if (sv.name != rv.name)
                    tasks.push_back(DownloadTaskDesc::renameDir(m_groupId, rv.id, rv.absPath, sv.name));
            } else {
                tasks.push_back(
                    DownloadTaskDesc::moveDir(m_groupId, rv.id, rv.absPath, sv.pid, sv.absPath, sv.name));
            }
        });
    return int(tasks.size());
}

int DownloadTaskAnalyzer::getFileTask(FileList& server, FileList& recorded, DownloadTaskList& tasks) {
    const bool mayDelete = deletesAllowed();
    sortById(server);
    keepFirstById(server);
    sortById(recorded);
    uniqueFileInfoByID(recorded);

    joinById(
        server, recorded,
        [this](const FileMetaInfo& f) { return !isPlaceable(f.absPath) || !isExcluded(f.absPath); },
        [this](const FileMetaInfo& f) { return !isExcluded(f.absPath); },
        [&](const FileMetaInfo& sv) {
            if (isPlaceable(sv.absPath))
                tasks.push_back(DownloadTaskDesc::addFile(m_groupId, sv));
        },
        [&](const FileMetaInfo& rv) {
            if (mayDelete && rv.status == 0)
                tasks.push_back(DownloadTaskDesc::delFile(m_groupId, rv));
        },
        [&](const FileMetaInfo& sv, const FileMetaInfo& rv) {
            if (rv.status != 0 || !isPlaceable(sv.absPath))
                return;
            const bool newVersion = sv.version != rv.version;
            if (sv.dirId != rv.dirId) {
                tasks.push_back(DownloadTaskDesc::moveFile(m_groupId, rv.id, rv.version, rv.absPath, sv.dirId,
                                                           sv.absPath));
                // The move keeps the old content: the new one is fetched by a later pass.
                if (newVersion)
                    m_anyDiffUnfinished = true;
            } else if (fullName(sv) != fullName(rv)) {
                tasks.push_back(DownloadTaskDesc::renameFile(m_groupId, rv.id, rv.version, rv.absPath,
                                                             sv.fileName, sv.extension));
                if (newVersion)
                    m_anyDiffUnfinished = true;
            } else if (newVersion) {
                tasks.push_back(DownloadTaskDesc::modifyFile(m_groupId, rv, sv));
            }
        });
    return int(tasks.size());
}

namespace {

// The nearest folder above |path| (or |path| itself when |self|) held in |paths| and not refused
// by |skip|; end() if none.
template <class Map, class Skip>
typename Map::const_iterator nearestFolder(const Map& paths, const std::wstring& path, bool self, Skip skip) {
    size_t end = path.size();
    if (!self && !path.empty() && path.back() == L'/')
        --end;
    // Prefixes ending in '/' within path[0, end), longest first.
    for (size_t i = end; i > 0; --i) {
        if (path[i - 1] != L'/')
            continue;
        const auto it = paths.find(path.substr(0, i));
        if (it != paths.end() && !skip(it->second))
            return it;
    }
    return paths.end();
}

template <class Map>
typename Map::const_iterator nearestFolder(const Map& paths, const std::wstring& path, bool self) {
    return nearestFolder(paths, path, self, [](const typename Map::mapped_type&) { return false; });
}

// Folder moves and renames run top-down, each before what was inside the folder: every recorded
// path below a moved folder is rewritten to where it lies once that move has run, so that a later
// task finds its source. Renames take their new path from the source's folder after the moves
// above them, which is the server path.
void rewriteBelowMovedFolders(DownloadTaskList& tasks) {
    std::vector<size_t> folderMoves;
    for (size_t k = 0; k < tasks.size(); ++k)
        if (tasks[k].type == DownMoveDir || tasks[k].type == DownRenameDir)
            folderMoves.push_back(k);
    if (folderMoves.empty())
        return;
    std::stable_sort(folderMoves.begin(), folderMoves.end(),
                     [&](size_t a, size_t b) { return kd::pathLess(tasks[a].oldPath, tasks[b].oldPath); });
    std::map<std::wstring, std::wstring> movedTo;  // recorded folder path -> path after its move
    const auto rewrite = [&movedTo](const std::wstring& path, bool self, const std::wstring& target) {
        // A folder moved into the new place of a folder it held can only move after that one
        // has left it: the path is not rewritten through such a move.
        const auto it = nearestFolder(movedTo, path, self, [&target](const std::wstring& movedPath) {
            return !target.empty() && isSubPath(movedPath, target);
        });
        return it == movedTo.end() ? path : it->second + path.substr(it->first.size());
    };
    for (size_t k : folderMoves) {
        DownloadTaskDesc& d = tasks[k];
        const std::wstring recorded = d.oldPath;
        d.oldPath = rewrite(recorded, false, d.type == DownMoveDir ? d.newPath : std::wstring());
        if (d.type == DownRenameDir)
            d.newPath = getDirPath(d.oldPath) + d.newName + L"/";
        movedTo[recorded] = d.newPath;
    }
    for (DownloadTaskDesc& d : tasks) {
        if (d.type == DownMoveDir || d.type == DownRenameDir)
            continue;
        if (!d.oldPath.empty())
            d.oldPath = rewrite(d.oldPath, d.type == DownDelDir, std::wstring());
        if (!d.recordedFile.absPath.empty())
            d.recordedFile.absPath = rewrite(d.recordedFile.absPath, false, std::wstring());
        if (d.type == DownRenameFile)
            d.newPath = getDirPath(d.oldPath) +
                        (d.newExtension.empty() ? d.newName : d.newName + L"." + d.newExtension);
    }
}

}  // namespace

int DownloadTaskAnalyzer::analyze(const DownloadTaskList& original, DownloadTaskList& out) {
    DownloadTaskList in = original;
    rewriteBelowMovedFolders(in);
    const int count = int(in.size());
    std::vector<int> adds;
    std::vector<int> removes;
    for (int k = 0; k < count; ++k) {
        if (!in[size_t(k)].getAddPartPath().empty())
            adds.push_back(k);
        if (!in[size_t(k)].getRemovePartPath().empty())
            removes.push_back(k);
    }
    const auto addPath = [&in](int k) -> const std::wstring& { return in[size_t(k)].getAddPartPath(); };
    const auto removePath = [&in](int k) -> const std::wstring& { return in[size_t(k)].getRemovePartPath(); };
    std::stable_sort(adds.begin(), adds.end(),
                     [&](int a, int b) { return kd::pathLess(addPath(a), addPath(b)); });
    std::stable_sort(removes.begin(), removes.end(),
                     [&](int a, int b) { return kd::pathLess(removePath(b), removePath(a)); });

    std::vector<std::vector<int>> dependencies(static_cast<size_t>(count));
    // A folder is created before what goes into it.
    std::vector<int> stack;
    for (int k : adds) {
        while (!stack.empty() && !isSubPath(addPath(k), addPath(stack.back())))
            stack.pop_back();
        if (!stack.empty())
            dependencies[size_t(k)].push_back(stack.back());
        stack.push_back(k);
    }
    // What lies inside a folder is removed before the folder.
    stack.clear();
    for (auto it = removes.rbegin(); it != removes.rend(); ++it) {
        const int k = *it;
        while (!stack.empty() && !isSubPath(removePath(k), removePath(stack.back())))
            stack.pop_back();
        if (!stack.empty())
            dependencies[size_t(stack.back())].push_back(k);
        stack.push_back(k);
    }
    // A task that takes a path waits for the one that gives it up (as a file or as a folder).
    const auto findRemove = [&](const std::wstring& path) {
        const auto it =
            std::lower_bound(removes.begin(), removes.end(), path,
                             [&](int k, const std::wstring& p) { return kd::pathLess(p, removePath(k)); });
        return it != removes.end() && removePath(*it) == path ? *it : -1;
    };
    for (int k : adds) {
        const std::wstring& path = addPath(k);
        int found = findRemove(path);
        if (found < 0) {
            const std::wstring other = path.back() == L'/' ? path.substr(0, path.size() - 1) : path + L"/";
            if (!other.empty())
                found = findRemove(other);
        }
        if (found >= 0 && found != k)
            dependencies[size_t(k)].push_back(found);
    }

    // A task whose source lies in a moved folder waits for that move.
    std::map<std::wstring, int> moveTargets;
    for (int k = 0; k < count; ++k)
        if (in[size_t(k)].type == DownMoveDir || in[size_t(k)].type == DownRenameDir)
            moveTargets.emplace(in[size_t(k)].newPath, k);
    if (!moveTargets.empty()) {
        for (int k : removes) {
            const auto it = nearestFolder(moveTargets, removePath(k), false);
            if (it != moveTargets.end() && it->second != k)
                dependencies[size_t(k)].push_back(it->second);
        }
    }

    std::vector<int> order;
    std::vector<int> cycleNodes;
    if (!DependencyAnalyzer(dependencies, order, cycleNodes).analyze())
        return 0;
    for (int k : order)
        out.push_back(in[size_t(k)]);
    return int(out.size());
}
