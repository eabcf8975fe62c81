/*
 * Finds what differs between the listed sync folder and a space's recorded entries by walking two
 * path-sorted sequences side by side. The constructor marks the excluded folders once;
 * teamDifferences and personalDifferences then choose index ranges of the listing, and differences
 * sends them through walk, folders first and files second, while its visitor fills the result.
 * Both sides must be sorted in the order of kd::pathCompareUtf8, or equal paths would slip past
 * each other. A recorded path met twice ends the walk with false.
 */
#include "kdsync/sync/analyze/CompactCompare.h"

#include <QString>

#include <algorithm>
#include <cstring>
#include <functional>

#include "kdsync/sync/analyze/UploadTaskAnalyzer.h"
#include "platform/base/DirLister.h"

namespace {

// A plain byte prefix test. The '/' that ends an excluded folder keeps it exact: "a/b/" covers
// "a/b/c" but not "a/bc".
bool startsWith(const char* path, size_t length, const std::string& prefix) {
    return length >= prefix.size() && std::memcmp(path, prefix.data(), prefix.size()) == 0;
}

// One sorted recorded list, walked forward past the excluded entries.
class RecordedWalk {
public:
    // Skips at once, so that current() is never an excluded entry. Tree, list and predicate are
    // held by reference and must outlive the walk.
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
        // The reference stays valid after the index moves, because the list itself is not changed.
        // Lengths are compared before the bytes, so memcmp reads within both paths. Looking at the
        // next entry is enough to find a duplicate, since sorting puts equal paths side by side.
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

CompactCompare::CompactCompare(const kd::LocalTree& tree, const std::vector<std::wstring>& excluded,
                               const std::vector<std::wstring>& unknown)
    : m_tree(tree), m_unknown(unknown) {
    for (const std::wstring& path : excluded)
        m_excluded.push_back(kdplatform::wideToUtf8(path));
    m_folderExcluded.resize(tree.folders.size());
    for (size_t i = 0; i < tree.folders.size(); ++i) {
        const kd::LocalTree::Folder& f = tree.folders[i];
        // Worked out once per folder, so that a listed file can be tested through its folder's
        // flag without building its path.
        m_folderExcluded[i] = isExcluded(tree.folderPath(f), f.pathLength);
    }
}

bool CompactCompare::isExcluded(const char* path, size_t length) const {
    return std::any_of(m_excluded.begin(), m_excluded.end(),
                       [&](const std::string& e) { return startsWith(path, length, e); });
}

bool CompactCompare::namesAccepted() const {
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

int CompactCompare::findFolder(const std::wstring& path) const {
    return m_tree.findFolder(kdplatform::wideToUtf8(path));
}

CompactCompare::Ranges CompactCompare::teamFolders(int folder) const {
    // A folder's subtree is one contiguous index range. Starting at folder + 1 leaves out the team
    // folder itself: folder 4 with endFolder 9 gives 5 to 8.
    const kd::LocalTree::Folder& f = m_tree.folders[size_t(folder)];
    return {{uint32_t(folder) + 1, f.endFolder}};
}

CompactCompare::Ranges CompactCompare::teamFiles(int folder) const {
    const kd::LocalTree::Folder& f = m_tree.folders[size_t(folder)];
    return {{f.firstFile, f.endFile}};
}

// Folders[0] is the sync folder itself, never compared.
CompactCompare::Ranges CompactCompare::personalFolders(int teamAreaFolder) const {
    // The personal space is everything but the team area, which is cut out together with its own
    // folder. With 10 folders and the area at 4 ending at 7, the ranges are 1 to 3 and 7 to 9. An
    // index of -1 or 0 cuts nothing, and an empty listing gives {1, 0}, over which the walk's loop
    // does not run.
    const uint32_t count = uint32_t(m_tree.folders.size());
    if (teamAreaFolder <= 0 || uint32_t(teamAreaFolder) >= count)
        return {{1, count}};
    return {{1, uint32_t(teamAreaFolder)}, {m_tree.folders[size_t(teamAreaFolder)].endFolder, count}};
}

CompactCompare::Ranges CompactCompare::personalFiles(int teamAreaFolder) const {
    // Starts at 0, unlike the folders, because files directly in the sync folder do count. With 20
    // files and an area holding 5 to 11, the ranges are {0, 5} and {12, 20}.
    const uint32_t count = uint32_t(m_tree.files.size());
    if (teamAreaFolder <= 0 || size_t(teamAreaFolder) >= m_tree.folders.size())
        return {{0, count}};
    const kd::LocalTree::Folder& t = m_tree.folders[size_t(teamAreaFolder)];
    return {{0, t.firstFile}, {t.endFile, count}};
}

bool CompactCompare::teamDifferences(int folder, const kd::RecordedTree& recorded, Differences& out) const {
    // Catches the -1 of findFolder before the index is used; |out| is left untouched then.
    if (folder < 0 || size_t(folder) >= m_tree.folders.size())
        return false;
    return differences(teamFolders(folder), teamFiles(folder), recorded, out);
}

bool CompactCompare::personalDifferences(int teamAreaFolder, const kd::RecordedTree& recorded,
                                         Differences& out) const {
    return differences(personalFolders(teamAreaFolder), personalFiles(teamAreaFolder), recorded, out);
}

namespace {

// One listed path in a merge walk: the recorded entries before it go to |onRecorded|; then the
// path goes to |onLocal| when it is not recorded, else to |onBoth| and the walk moves past it.
// False when a call answered false or the walk found a recorded path twice.
template <class Walk, class Local, class Both, class Recorded>
bool mergeStep(Walk& walk, const char* path, size_t length, Local onLocal, Both onBoth, Recorded onRecorded) {
    // Recorded a, c, d against listed b, c: for b, a is reported as recorded only and b as local
    // only; for c both sides match and the walk moves to d, which drain reports.
    for (;;) {
        const int c =
            walk.atEnd() ? -1 : kd::pathCompareUtf8(path, length, walk.path(), walk.current().pathLength);
        // The walk stays where it is, as its entry may still match a later listed path.
        if (c < 0)
            return onLocal();
        if (c == 0)
            return onBoth() && walk.advance();
        // The callback comes before advance() because it reads the current entry.
        if (!onRecorded() || !walk.advance())
            return false;
    }
}

// The recorded entries after the last listed path.
template <class Walk, class Recorded>
bool drain(Walk& walk, Recorded onRecorded) {
    while (!walk.atEnd()) {
        if (!onRecorded() || !walk.advance())
            return false;
    }
    return true;
}

}  // namespace

// The two merge walks of UploadTaskAnalyzer over the listed entries in |folders| and |files| and
// the recorded tree, excluded entries left out on both sides. |visit| hears of every listed entry
// without a recorded one (local), every recorded entry without a listed one (recorded) and every
// file on both sides (both); it answers whether the walk goes on. False when it stopped the walk
// or a recorded path occurs twice.
template <class Visitor>
bool CompactCompare::walk(const Ranges& folders, const Ranges& files, const kd::RecordedTree& recorded,
                          Visitor& visit) const {
    // Declared ahead of both walks, which keep a reference to it.
    const std::function<bool(const char*, size_t)> excluded = [this](const char* p, size_t n) {
        return !m_excluded.empty() && isExcluded(p, n);
    };
    RecordedWalk rf(recorded, recorded.folders, excluded);
    for (const auto& range : folders) {
        for (uint32_t i = range.first; i < range.second; ++i) {
            if (m_folderExcluded[i])
                continue;
            const kd::LocalTree::Folder& f = m_tree.folders[i];
            const char* path = m_tree.folderPath(f);
            if (!mergeStep(
                    rf, path, f.pathLength, [&] { return visit.localFolder(i); }, [] { return true; },
                    [&] { return visit.recordedFolder(rf.path(), rf.current()); }))
                return false;
        }
    }
    // Drained once after the last range, not after each: recorded entries that fall between two
    // ranges are reported by the first path of the next one.
    if (!drain(rf, [&] { return visit.recordedFolder(rf.path(), rf.current()); }))
        return false;

    RecordedWalk rd(recorded, recorded.files, excluded);
    // One buffer, refilled for each file, saves an allocation per path.
    std::string path;
    for (const auto& range : files) {
        for (uint32_t i = range.first; i < range.second; ++i) {
            const kd::LocalTree::File& f = m_tree.files[i];
            if (m_folderExcluded[f.folder])
                continue;
            m_tree.filePath(f, path);
            if (!mergeStep(
                    rd, path.data(), path.size(), [&] { return visit.localFile(i); },
                    [&] { return visit.bothFiles(i, rd.path(), rd.current()); },
                    [&] { return visit.recordedFile(rd.path(), rd.current()); }))
                return false;
        }
    }
    return drain(rd, [&] { return visit.recordedFile(rd.path(), rd.current()); });
}

bool CompactCompare::differences(const Ranges& folders, const Ranges& files, const kd::RecordedTree& recorded,
                                 Differences& out) const {
    struct Visitor {
        const CompactCompare& check;
        Differences& out;
        bool localFolder(uint32_t i) {
            out.folders.push_back(i);
            return true;
        }
        bool localFile(uint32_t i) {
            out.files.push_back(i);
            return true;
        }
        bool recordedFolder(const char* path, const kd::RecordedTree::Entry& e) {
            out.recordedFolders.emplace_back(path, e.pathLength);
            return true;
        }
        bool recordedFile(const char* path, const kd::RecordedTree::Entry& e) {
            out.recordedFiles.emplace_back(path, e.pathLength);
            return true;
        }
        bool bothFiles(uint32_t i, const char* path, const kd::RecordedTree::Entry& r) {
            const kd::LocalTree::File& f = check.m_tree.files[i];
            const FileStamp listed{f.size, f.mtime, f.changeTime, f.identity};
            const FileStamp recorded{r.size, r.mtime, r.changeTime, r.identity};
            FileStamp adopted;
            if (mayHaveChanged(listed, recorded)) {
                // A file that may have changed goes into both lists, so that the full comparison
                // sees its listed and its recorded side.
                out.files.push_back(i);
                out.recordedFiles.emplace_back(path, r.pathLength);
            } else if (r.status == 0 && mayAdoptStamp(listed, recorded, adopted)) {
                out.sightings.push_back(FileSighting{
                    QString::fromUtf8(path, int(r.pathLength)).toStdWString(), recorded, adopted});
            }
            return true;
        }
    } visit{*this, out};
    // Drops what an earlier call left. When the walk stops early, the entries gathered so far
    // remain, so |out| counts only if the result is true.
    out = Differences();
    return walk(folders, files, recorded, visit);
}
