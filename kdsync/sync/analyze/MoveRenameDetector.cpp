#include "kdsync/sync/analyze/MoveRenameDetector.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <tuple>
#include <utility>

#include "kdutils/PathRules.h"

namespace {

// What a deleted and an added file that are one file share whatever their identities.
std::tuple<qint64, qint64, qint64> stampKey(const FileMetaInfo& file) {
    return std::make_tuple(file.size, file.ctime, file.mtime);
}

int appendUnmarked(const std::vector<const UploadTaskDesc*>& tasks, const std::vector<char>& marks,
                   UploadTaskList& out) {
    int n = 0;
    for (size_t k = 0; k < tasks.size(); ++k) {
        if (!marks[k]) {
            out.push_back(*tasks[k]);
            ++n;
        }
    }
    return n;
}

// Whether the identity proves |added| to be |removed|, moved or renamed: the same identity, size
// and times, and a creation time that is the added file's birth time (a new file may take the
// inode number of a removed one).
bool provenSameFile(const FileMetaInfo& removed, const FileMetaInfo& added) {
    return added.birthTime && stampKey(removed) == stampKey(added) &&
           matchIdentity(added.identity, removed.identity) == IdentityMatch::Same;
}

// The list that |index| keeps under |key|; an empty one when there is none.
const std::vector<int>& indexed(const std::map<std::wstring, std::vector<int>>& index,
                                const std::wstring& key) {
    static const std::vector<int> none;
    const auto found = index.find(key);
    return found == index.end() ? none : found->second;
}

// For each path of |from|, the index in |to| of the one path within reach of a move or rename
// (getOpType: the same parent folder or the same name): -1 when there is none, -2 when there are
// several.
std::vector<int> onlyPartners(const std::vector<const std::wstring*>& from,
                              const std::vector<const std::wstring*>& to) {
    std::map<std::wstring, std::vector<int>> byParent;
    std::map<std::wstring, std::vector<int>> byName;
    for (size_t k = 0; k < to.size(); ++k) {
        byParent[getDirPath(*to[k])].push_back(int(k));
        byName[getFileName(*to[k])].push_back(int(k));
    }
    std::vector<int> partners;
    std::vector<int> reach;
    for (const std::wstring* path : from) {
        const std::vector<int>& sameParent = indexed(byParent, getDirPath(*path));
        const std::vector<int>& sameName = indexed(byName, getFileName(*path));
        reach.clear();
        std::set_union(sameParent.begin(), sameParent.end(), sameName.begin(), sameName.end(),
                       std::back_inserter(reach));
        partners.push_back(reach.empty() ? -1 : reach.size() == 1 ? reach.front() : -2);
    }
    return partners;
}

}  // namespace

bool mayBeSameFile(const FileMetaInfo& removed, const FileMetaInfo& added) {
    return stampKey(removed) == stampKey(added) &&
           matchIdentity(added.identity, removed.identity) != IdentityMatch::Other;
}

COpForest::COpForest(const QString& root, const UploadTaskList& folderTasks, const UploadTaskList& fileTasks,
                     TaskType folderType, TaskType fileType, const ContentDigest& digest)
    : m_root(root.toStdWString()), m_digest(digest) {
    for (wchar_t& c : m_root) {
        if (c == L'\\')
            c = L'/';
    }
    if (m_root.empty() || m_root.back() != L'/')
        m_root += L'/';
    for (const UploadTaskDesc& task : folderTasks) {
        if (task.type == folderType)
            m_folders.push_back(&task);
    }
    for (const UploadTaskDesc& task : fileTasks) {
        if (task.type == fileType)
            m_files.push_back(&task);
    }
    m_folderMarks.assign(m_folders.size(), 0);
    m_fileMarks.assign(m_files.size(), 0);
}

bool COpForest::build(PathOf pathOf) {
    m_treeIndex.clear();
    m_trees.clear();
    for (size_t k = 0; k < m_folders.size(); ++k) {
        const std::wstring rel =
            (m_folders[k]->*pathOf)().substr(std::min(m_root.size(), (m_folders[k]->*pathOf)().size()));
        const auto parent = m_treeIndex.find(getDirPath(rel));
        if (parent != m_treeIndex.end()) {
            m_treeIndex[rel] = parent->second;
            m_trees[size_t(parent->second)].members.push_back(Member{true, int(k)});
        } else {
            m_treeIndex[rel] = int(m_trees.size());
            m_trees.push_back(Tree{int(k), {}});
        }
    }
    for (size_t k = 0; k < m_files.size(); ++k) {
        const std::wstring rel =
            (m_files[k]->*pathOf)().substr(std::min(m_root.size(), (m_files[k]->*pathOf)().size()));
        const auto parent = m_treeIndex.find(getDirPath(rel));
        if (parent != m_treeIndex.end())
            m_trees[size_t(parent->second)].members.push_back(Member{false, int(k)});
    }
    return false;
}

const std::wstring& COpForest::memberPath(const Member& member, PathOf pathOf) const {
    const UploadTaskDesc* task =
        member.folder ? m_folders[size_t(member.index)] : m_files[size_t(member.index)];
    return (task->*pathOf)();
}

const std::wstring& COpForest::topPath(int tree, PathOf pathOf) const {
    return (m_folders[size_t(m_trees[size_t(tree)].top)]->*pathOf)();
}

int COpForest::getOpType(const std::wstring& p, const std::wstring& q) {
    if (kd::pathCompare(getDirPath(p), getDirPath(q)) == 0)
        return 0;
    if (kd::pathCompare(getFileName(p), getFileName(q)) == 0)
        return 1;
    return -1;
}

bool COpForest::treeEqual(int tree, const COpForest& other, int otherTree) const {
    const Tree& mine = m_trees[size_t(tree)];
    const Tree& theirs = other.m_trees[size_t(otherTree)];
    if (mine.members.size() != theirs.members.size())
        return false;
    const size_t myTop = topPath(tree, &UploadTaskDesc::getRemovePartPath).size();
    const size_t theirTop = other.topPath(otherTree, &UploadTaskDesc::getAddPartPath).size();
    for (size_t k = 0; k < mine.members.size(); ++k) {
        const Member& a = mine.members[k];
        const Member& b = theirs.members[k];
        if (a.folder != b.folder)
            return false;
        const std::wstring& pa = memberPath(a, &UploadTaskDesc::getRemovePartPath);
        const std::wstring& pb = other.memberPath(b, &UploadTaskDesc::getAddPartPath);
        if (pa.compare(std::min(myTop, pa.size()), std::wstring::npos, pb, std::min(theirTop, pb.size()),
                       std::wstring::npos) != 0)
            return false;
    }
    // The files last, once the shapes agree: their content may have to be read.
    for (size_t k = 0; k < mine.members.size(); ++k) {
        const Member& a = mine.members[k];
        if (!a.folder && !fileEqual(a.index, other, theirs.members[k].index))
            return false;
    }
    return true;
}

bool COpForest::holdsRecordedContent(const FileMetaInfo& removed, const FileMetaInfo& added) const {
    if (removed.md5.empty() || removed.size != added.size || !m_digest)
        return false;
    const std::string md5 = m_digest(added);
    return !md5.empty() && md5 == removed.md5;
}

bool COpForest::fileEqual(int file, const COpForest& other, int otherFile) const {
    const FileMetaInfo& removed = m_files[size_t(file)]->file;
    const FileMetaInfo& added = other.m_files[size_t(otherFile)]->file;
    return provenSameFile(removed, added) || holdsRecordedContent(removed, added);
}

void COpForest::markFolderForMerge(int tree) {
    const Tree& t = m_trees[size_t(tree)];
    m_folderMarks[size_t(t.top)] = 1;
    for (const Member& member : t.members)
        (member.folder ? m_folderMarks : m_fileMarks)[size_t(member.index)] = 1;
}

void COpForest::merge(COpForest& adds, UploadTaskList& outFolders, UploadTaskList& outFiles,
                      bool collapseDeletes) {
    std::vector<char> usedHere(m_trees.size(), 0);
    std::vector<char> usedThere(adds.m_trees.size(), 0);
    // The added trees by the parent folder and by the last name of their top folder, each list
    // in tree order: a deleted tree is only compared with the trees it can be renamed or moved to.
    std::map<std::wstring, std::vector<int>> addsByParent;
    std::map<std::wstring, std::vector<int>> addsByName;
    for (size_t j = 0; j < adds.m_trees.size(); ++j) {
        const std::wstring& top = adds.topPath(int(j), &UploadTaskDesc::getAddPartPath);
        addsByParent[getDirPath(top)].push_back(int(j));
        addsByName[getFileName(top)].push_back(int(j));
    }
    std::vector<int> candidates;
    for (size_t i = 0; i < m_trees.size(); ++i) {
        const UploadTaskDesc& del = *m_folders[size_t(m_trees[i].top)];
        const std::vector<int>& sameParent = indexed(addsByParent, getDirPath(del.getRemovePartPath()));
        const std::vector<int>& sameName = indexed(addsByName, getFileName(del.getRemovePartPath()));
        candidates.clear();
        std::set_union(sameParent.begin(), sameParent.end(), sameName.begin(), sameName.end(),
                       std::back_inserter(candidates));
        for (const int j : candidates) {
            if (usedThere[size_t(j)])
                continue;
            const UploadTaskDesc& add = *adds.m_folders[size_t(adds.m_trees[size_t(j)].top)];
            const int op = getOpType(del.getRemovePartPath(), add.getAddPartPath());
            if (op == -1 || !treeEqual(int(i), adds, j))
                continue;
            usedHere[i] = 1;
            usedThere[size_t(j)] = 1;
            markFolderForMerge(int(i));
            adds.markFolderForMerge(j);
            if (op == 0)
                outFolders.push_back(UploadTaskDesc::renameDir(
                    del.groupId, del.folder.id, del.getRemovePartPath(), getFileName(add.getAddPartPath())));
            else
                outFolders.push_back(UploadTaskDesc::moveDir(del.groupId, del.getRemovePartPath(),
                                                             del.folder.id, add.getAddPartPath()));
            break;
        }
    }
    if (collapseDeletes) {
        // A deleted tree without a partner (a folder moved or renamed here that also gained, lost
        // or changed a file, or a folder removed after files were moved out of it) gives up the
        // files that reappeared elsewhere as moves before it collapses into its top folder's
        // delete: uploaded again instead, they would lose their history on the service, and a
        // file another device moved out of the folder meanwhile would end up twice. The moves
        // come first, so the folder's removal no longer finds them in it.
        std::vector<char> inUnpairedTree(m_files.size(), 0);
        for (size_t i = 0; i < m_trees.size(); ++i) {
            if (usedHere[i])
                continue;
            for (const Member& member : m_trees[i].members) {
                if (!member.folder)
                    inUnpairedTree[size_t(member.index)] = 1;
            }
        }
        pairFiles(adds, inUnpairedTree, outFiles);
        for (size_t i = 0; i < m_trees.size(); ++i) {
            if (usedHere[i])
                continue;
            markFolderForMerge(int(i));
            outFolders.push_back(*m_folders[size_t(m_trees[i].top)]);
        }
    }
    appendUnMergedFolderDiff(outFolders);
    pairFiles(adds, {}, outFiles);
    appendUnMergedFileDiff(outFiles);
    adds.appendUnMergedFolderDiff(outFolders);
    adds.appendUnMergedFileDiff(outFiles);
}

void COpForest::pairUp(int file, COpForest& adds, int addedFile, int op, UploadTaskList& outFiles) {
    const UploadTaskDesc& del = *m_files[size_t(file)];
    const UploadTaskDesc& add = *adds.m_files[size_t(addedFile)];
    m_fileMarks[size_t(file)] = 1;
    adds.m_fileMarks[size_t(addedFile)] = 1;
    if (op == 0)
        outFiles.push_back(UploadTaskDesc::renameFile(del.groupId, del.file.id, del.file.version,
                                                      del.getRemovePartPath(), add.file.fileName,
                                                      add.file.extension));
    else
        outFiles.push_back(UploadTaskDesc::moveFile(del.groupId, del.getRemovePartPath(), del.file.id,
                                                    del.file.version, add.getAddPartPath()));
}

void COpForest::pairFiles(COpForest& adds, const std::vector<char>& only, UploadTaskList& outFiles) {
    const auto inScope = [&](size_t i) { return !m_fileMarks[i] && (only.empty() || only[i]); };

    // The added files by (size, creation time, modification time), each list in path order: a
    // deleted file is first compared with the added files of its size and times. The pairs that
    // the identities prove first, then those that the content confirms: a file whose record has
    // no identity must not take the place of one whose identity is known.
    std::map<std::tuple<qint64, qint64, qint64>, std::vector<int>> addsByStamp;
    for (size_t j = 0; j < adds.m_files.size(); ++j) {
        if (!adds.m_fileMarks[j])
            addsByStamp[stampKey(adds.m_files[j]->file)].push_back(int(j));
    }
    for (const bool byContent : {false, true}) {
        for (size_t i = 0; i < m_files.size(); ++i) {
            if (!inScope(i))
                continue;
            const auto candidates = addsByStamp.find(stampKey(m_files[i]->file));
            if (candidates == addsByStamp.end())
                continue;
            const FileMetaInfo& removed = m_files[i]->file;
            for (const int j : candidates->second) {
                if (adds.m_fileMarks[size_t(j)])
                    continue;
                const FileMetaInfo& added = adds.m_files[size_t(j)]->file;
                const int op =
                    getOpType(m_files[i]->getRemovePartPath(), adds.m_files[size_t(j)]->getAddPartPath());
                if (op == -1 ||
                    !(byContent ? mayBeSameFile(removed, added) && holdsRecordedContent(removed, added)
                                : provenSameFile(removed, added)))
                    continue;
                pairUp(int(i), adds, j, op, outFiles);
                break;
            }
        }
    }

    // Then the files of one content whatever their times and identities (new files written in the
    // place of removed ones), one to one: the removed files by size and recorded content, the
    // added files by the content read, read only where a removed file of their size is within
    // reach (the same folder or the same name).
    if (!m_digest)
        return;
    using Content = std::pair<qint64, std::string>;
    using Place = std::pair<qint64, std::wstring>;
    std::map<Content, std::vector<int>> removedByContent;
    std::set<Place> sizeInFolder;
    std::set<Place> sizeOfName;
    for (size_t i = 0; i < m_files.size(); ++i) {
        const FileMetaInfo& f = m_files[i]->file;
        if (!m_fileMarks[i] && f.size > 0 && !f.md5.empty()) {
            removedByContent[Content(f.size, f.md5)].push_back(int(i));
            sizeInFolder.emplace(f.size, getDirPath(m_files[i]->getRemovePartPath()));
            sizeOfName.emplace(f.size, getFileName(m_files[i]->getRemovePartPath()));
        }
    }
    std::map<Content, std::vector<int>> addedByContent;
    for (size_t j = 0; j < adds.m_files.size() && !removedByContent.empty(); ++j) {
        const FileMetaInfo& f = adds.m_files[j]->file;
        const std::wstring& path = adds.m_files[j]->getAddPartPath();
        if (adds.m_fileMarks[j] || (sizeInFolder.count(Place(f.size, getDirPath(path))) == 0 &&
                                    sizeOfName.count(Place(f.size, getFileName(path))) == 0))
            continue;
        Content content(f.size, m_digest(f));
        if (!content.second.empty() && removedByContent.count(content) != 0)
            addedByContent[std::move(content)].push_back(int(j));
    }
    std::vector<int> partnerOf(m_files.size(), -1);
    std::vector<const std::wstring*> removedPaths;
    std::vector<const std::wstring*> addedPaths;
    for (const auto& group : addedByContent) {
        const std::vector<int>& removed = removedByContent.at(group.first);
        const std::vector<int>& added = group.second;
        removedPaths.clear();
        addedPaths.clear();
        for (const int i : removed)
            removedPaths.push_back(&m_files[size_t(i)]->getRemovePartPath());
        for (const int j : added)
            addedPaths.push_back(&adds.m_files[size_t(j)]->getAddPartPath());
        const std::vector<int> forRemoved = onlyPartners(removedPaths, addedPaths);
        const std::vector<int> forAdded = onlyPartners(addedPaths, removedPaths);
        for (size_t r = 0; r < removed.size(); ++r) {
            const int a = forRemoved[r];
            if (a >= 0 && forAdded[size_t(a)] == int(r) && inScope(size_t(removed[r])))
                partnerOf[size_t(removed[r])] = added[size_t(a)];
        }
    }
    // In the order of the deleted files, as the other pairs.
    for (size_t i = 0; i < m_files.size(); ++i) {
        const int j = partnerOf[i];
        if (j >= 0)
            pairUp(int(i), adds, j,
                   getOpType(m_files[i]->getRemovePartPath(), adds.m_files[size_t(j)]->getAddPartPath()),
                   outFiles);
    }
}

int COpForest::appendUnMergedFolderDiff(UploadTaskList& out) const {
    return appendUnmarked(m_folders, m_folderMarks, out);
}

int COpForest::appendUnMergedFileDiff(UploadTaskList& out) const {
    return appendUnmarked(m_files, m_fileMarks, out);
}

int COpForest::appendUnMergedDiff(UploadTaskList& outFolders, UploadTaskList& outFiles) const {
    return appendUnMergedFolderDiff(outFolders) + appendUnMergedFileDiff(outFiles);
}

void CMergeHelper::merge(const QString& root, const UploadTaskList& folderTasks,
                         const UploadTaskList& fileTasks, UploadTaskList& out, bool collapseDeletes,
                         const ContentDigest& digest) {
    COpForest deletes(root, folderTasks, fileTasks, UpDelDir, UpDelFile, digest);
    COpForest adds(root, folderTasks, fileTasks, UpAddDir, UpAddFile);
    COpForest modifies(root, folderTasks, fileTasks, UpModifyFile, UpModifyFile);
    deletes.build(&UploadTaskDesc::getRemovePartPath);
    adds.build(&UploadTaskDesc::getAddPartPath);
    deletes.merge(adds, out, out, collapseDeletes);
    modifies.appendUnMergedDiff(out, out);
}
