/*
 * Compares the sorted listing of the sync folder with a space's sorted record in one merge walk
 * for folders and one for files, and stops at the first difference that would need a task. The
 * constructor settles once which listed folders are excluded; teamInSync and personalInSync then
 * choose index ranges of the listing and hand them to inSync, which does the comparing. Names are
 * judged only by namesAccepted, so an in-sync answer says nothing about them. The tree and the
 * unknown list must outlive the object.
 */
#include "kdsync/sync/analyze/QuietPassCheck.h"

#include <QString>

#include <algorithm>
#include <cstring>
#include <functional>

#include "kdsync/sync/analyze/PathRanges.h"
#include "kdutils/PathRules.h"
#include "platform/base/DirLister.h"

namespace {

bool startsWith(const char* path, size_t length, const std::string& prefix) {
    return length >= prefix.size() && std::memcmp(path, prefix.data(), prefix.size()) == 0;
}

bool samePath(const char* a, size_t aLength, const std::string& b) {
    return aLength == b.size() && std::memcmp(a, b.data(), aLength) == 0;
}

// One sorted recorded list, walked forward past the excluded entries.
class RecordedWalk {
public:
    // Skipping here already lets current() be read at once unless atEnd() is true, even when the
    // list opens with excluded entries. The three arguments are held by reference and must outlive
    // the walk.
    RecordedWalk(const kd::RecordedTree& tree, const std::vector<kd::RecordedTree::Entry>& list,
                 const std::function<bool(const char*, size_t)>& excluded)
        : m_tree(tree), m_list(list), m_excluded(excluded) {
        skip();
    }
    bool atEnd() const { return m_index >= m_list.size(); }
    const kd::RecordedTree::Entry& current() const { return m_list[m_index]; }
    const char* path() const { return m_tree.path(current()); }
    // Moves on; false when the next entry has the same path (a duplicate record).
    bool advance() {
        // Must not be reached at the end of the list. |was| refers into the list, not to the
        // cursor, so it stays valid while m_index moves. In a sorted list equal paths are
        // neighbours, so comparing with the next entry is enough.
        const kd::RecordedTree::Entry& was = current();
        ++m_index;
        skip();
        return atEnd() || current().pathLength != was.pathLength ||
               std::memcmp(path(), m_tree.path(was), was.pathLength) != 0;
    }

private:
    void skip() {
        while (m_index < m_list.size() &&
               m_excluded(m_tree.path(m_list[m_index]), m_list[m_index].pathLength))
            ++m_index;
    }

    const kd::RecordedTree& m_tree;
    const std::vector<kd::RecordedTree::Entry>& m_list;
    const std::function<bool(const char*, size_t)>& m_excluded;
    size_t m_index = 0;
};

}  // namespace

QuietPassCheck::QuietPassCheck(const kd::LocalTree& tree, const std::vector<std::wstring>& excluded,
                               const std::vector<std::wstring>& unknown)
    : m_tree(tree), m_unknown(unknown) {
    for (const std::wstring& path : excluded)
        m_excluded.push_back(kdplatform::wideToUtf8(path));
    // Indexed like tree.folders, so a file is tested by its folder's index alone, with no path
    // built for it.
    m_folderExcluded.resize(tree.folders.size());
    for (size_t i = 0; i < tree.folders.size(); ++i) {
        const kd::LocalTree::Folder& f = tree.folders[i];
        m_folderExcluded[i] = isExcluded(tree.folderPath(f), f.pathLength);
    }
}

// A textual prefix test: an exclusion "a/b/" covers a/b/ itself and a/b/x but not a/bc/.
bool QuietPassCheck::isExcluded(const char* path, size_t length) const {
    return std::any_of(m_excluded.begin(), m_excluded.end(),
                       [&](const std::string& e) { return startsWith(path, length, e); });
}

bool QuietPassCheck::namesAccepted() const {
    for (size_t i = 0; i < m_tree.folders.size(); ++i) {
        if (!m_folderExcluded[i] && m_tree.folders[i].flags != 0)
            return false;
    }
    for (const kd::LocalTree::File& f : m_tree.files) {
        if (!m_folderExcluded[f.folder] && (f.flags & kd::LocalTree::IllegalName))
            return false;
    }
    return true;
}

int QuietPassCheck::findFolder(const std::wstring& path) const {
    const std::string wanted = kdplatform::wideToUtf8(path);
    const auto pos = std::lower_bound(m_tree.folders.begin(), m_tree.folders.end(), wanted,
                                      [this](const kd::LocalTree::Folder& f, const std::string& p) {
                                          return kd::pathCompareUtf8(m_tree.folderPath(f), f.pathLength,
                                                                     p.data(), p.size()) < 0;
                                      });
    if (pos == m_tree.folders.end() || !samePath(m_tree.folderPath(*pos), pos->pathLength, wanted))
        return -1;
    return int(pos - m_tree.folders.begin());
}

bool QuietPassCheck::teamInSync(int folder, const std::wstring& root,
                                const kd::RecordedTree& recorded) const {
    // Takes the -1 of findFolder as well: a team folder that is not listed is never reported in
    // sync.
    if (folder < 0 || size_t(folder) >= m_tree.folders.size())
        return false;
    const kd::LocalTree::Folder& f = m_tree.folders[size_t(folder)];
    // A folder's subtree is one unbroken index block in each list, so one range per list describes
    // it: folder 4 with endFolder 9 compares folders 5 to 8.
    return inSync({{uint32_t(folder) + 1, f.endFolder}}, {{f.firstFile, f.endFile}}, root, m_unknown,
                  recorded);
}

bool QuietPassCheck::personalInSync(const std::wstring& root, const std::wstring& teamArea,
                                    int teamAreaFolder, const kd::RecordedTree& recorded) const {
    const uint32_t folderCount = uint32_t(m_tree.folders.size());
    const uint32_t fileCount = uint32_t(m_tree.files.size());
    Ranges folders{{1, folderCount}};  // folders[0] is the sync folder itself, never compared
    Ranges files{{0, fileCount}};
    if (teamAreaFolder > 0 && uint32_t(teamAreaFolder) < folderCount) {
        const kd::LocalTree::Folder& t = m_tree.folders[size_t(teamAreaFolder)];
        // Cuts the subtree out and leaves two ascending ranges: with 20 folders, team area 5 and
        // its endFolder 9, they are [1, 5) and [9, 20). Their order matters because inSync moves a
        // single recorded cursor through both.
        folders = {{1, uint32_t(teamAreaFolder)}, {t.endFolder, folderCount}};
        files = {{0, t.firstFile}, {t.endFile, fileCount}};
    }
    std::vector<std::wstring> unknown = m_unknown;
    // Without this entry, records below the team area would count as deletes, since its listed
    // entries were cut out above. The copy is sorted again because isAtOrBelowAny does a binary
    // search in it.
    unknown.push_back(teamArea);
    std::sort(unknown.begin(), unknown.end(), kd::PathLess());
    return inSync(folders, files, root, unknown, recorded);
}

// The two merge walks of UploadTaskAnalyzer with its rules: an entry only listed is an add (but
// the root), one only recorded a delete (unless its status is not 0, it is the root or it lies at
// or below an unknown path), a file on both sides whose size or time differs a modify (unless
// its status is not 0). Excluded entries are not compared on either side.
bool QuietPassCheck::inSync(const Ranges& folders, const Ranges& files, const std::wstring& root,
                            const std::vector<std::wstring>& unknown,
                            const kd::RecordedTree& recorded) const {
    std::wstring rootPath = root;
    if (rootPath.empty() || rootPath.back() != L'/')
        rootPath += L'/';
    const std::string root8 = kdplatform::wideToUtf8(rootPath);
    // Declared as std::function and not auto: RecordedWalk keeps a reference to its argument, and
    // a bare lambda would be converted to a temporary that is gone once the constructor returns.
    const std::function<bool(const char*, size_t)> excluded = [this](const char* p, size_t n) {
        return !m_excluded.empty() && isExcluded(p, n);
    };
    // A recorded entry that is not listed: true when no delete follows.
    const auto deleteHeld = [&](const char* path, size_t length, int status) {
        if (status != 0 || samePath(path, length, root8))
            return true;
        return !unknown.empty() &&
               isAtOrBelowAny(QString::fromUtf8(path, int(length)).toStdWString(), unknown);
    };

    RecordedWalk rf(recorded, recorded.folders, excluded);
    for (const auto& range : folders) {
        for (uint32_t i = range.first; i < range.second; ++i) {
            if (m_folderExcluded[i])
                continue;
            const kd::LocalTree::Folder& f = m_tree.folders[i];
            const char* path = m_tree.folderPath(f);
            for (;;) {
                // Past the last record each remaining listed folder counts as smaller, and so as
                // an add. With a/, c/ listed and a/, b/, c/ recorded, a/ matches, then c/ compares
                // greater than b/, so b/ is tested as a delete; if it is held, the same c/ is
                // compared with the next record.
                const int c =
                    rf.atEnd() ? -1
                               : kd::pathCompareUtf8(path, f.pathLength, rf.path(), rf.current().pathLength);
                if (c < 0) {
                    if (!samePath(path, f.pathLength, root8))
                        return false;  // an add
                    break;
                }
                if (c == 0) {
                    if (!rf.advance())
                        return false;
                    break;
                }
                if (!deleteHeld(rf.path(), rf.current().pathLength, rf.current().status) || !rf.advance())
                    return false;
            }
        }
    }
    for (; !rf.atEnd();) {
        if (!deleteHeld(rf.path(), rf.current().pathLength, rf.current().status) || !rf.advance())
            return false;
    }

    RecordedWalk rd(recorded, recorded.files, excluded);
    std::string path;
    for (const auto& range : files) {
        for (uint32_t i = range.first; i < range.second; ++i) {
            const kd::LocalTree::File& f = m_tree.files[i];
            if (m_folderExcluded[f.folder])
                continue;
            m_tree.filePath(f, path);
            for (;;) {
                if (rd.atEnd())
                    return false;  // an add
                const kd::RecordedTree::Entry& r = rd.current();
                const int c = kd::pathCompareUtf8(path.data(), path.size(), rd.path(), r.pathLength);
                if (c < 0)
                    return false;  // an add
                if (c == 0) {
                    // Tests for equality, not order: a file with an older time than the recorded
                    // one is a change too. A status other than 0 lets the difference pass, and the
                    // record is then stepped over like a match.
                    if ((f.size != r.size || f.mtime != r.mtime) && r.status == 0)
                        return false;  // a modify
                    if (!rd.advance())
                        return false;
                    break;
                }
                if (!deleteHeld(rd.path(), r.pathLength, r.status) || !rd.advance())
                    return false;
            }
        }
    }
    // Records left after the last listed file have no counterpart. When no file is listed this
    // loop is the whole walk, and each recorded file must be held.
    for (; !rd.atEnd();) {
        if (!deleteHeld(rd.path(), rd.current().pathLength, rd.current().status) || !rd.advance())
            return false;
    }
    return true;
}
