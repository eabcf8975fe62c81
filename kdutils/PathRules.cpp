/*
 * Cleans lists of paths and of folder and file records: drops what is excluded, badly named or too
 * long, folds duplicates, and splits, joins and orders path strings. A single order, UTF-16 code
 * units, carries the exclusion filters: sorted lists are merged in one forward pass or searched by
 * bisection, so a list in another order gives wrong results without any error. The name filters
 * walk folders before files and remember each illegal folder, which takes everything below it
 * along. The list filters work in place and keep the order of what remains, so a sorted list can
 * go from one to the next.
 */
#include "kdutils/PathRules.h"

#include <algorithm>

namespace {

// Sort key of one code point in UTF-16 code-unit order: characters above U+FFFF are written as
// surrogates (0xD800-0xDFFF), so they sort after U+D7FF and before U+E000.
inline uint32_t unitOrderKey(wchar_t wc) {
    const uint32_t c = uint32_t(wc);
    // 0x200000 lies above U+10FFFF, the highest code point, so the shifted range follows every
    // character written as a surrogate pair. U+FF01 becomes 0x20FF01 and sorts after U+1F600,
    // whose first UTF-16 unit is 0xD83D. Plain code point order would put them the other way
    // round.
    if (c >= 0xE000 && c <= 0xFFFF)
        return c + 0x200000;
    return c;
}

// Compares |a| with the first a.size() characters of |b| (b shorter: with the whole of b, which
// then sorts first), in UTF-16 order: <0, 0 (b begins with a), >0.
int comparePrefix(const std::wstring& a, const std::wstring& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i])
            return unitOrderKey(a[i]) < unitOrderKey(b[i]) ? -1 : 1;
    }
    // The common part is equal here. With a = "/a/b/" and b = "/a/" the result is 1, so the parent
    // of an excluded folder is not taken for its content.
    return a.size() > b.size() ? 1 : 0;
}

// Holds '/', so the name check built on it takes one component, never a whole path.
const wchar_t kIllegalChars[] = L"\\/:*?\"<>|";

// Must stay in lower case: the comparison lowers only the letters of the name under test.
const wchar_t* const kReservedNames[] = {
    L"con",  L"prn",  L"aux",  L"nul",  L"com1", L"com2", L"com3", L"com4", L"com5", L"com6", L"com7",
    L"com8", L"com9", L"lpt1", L"lpt2", L"lpt3", L"lpt4", L"lpt5", L"lpt6", L"lpt7", L"lpt8", L"lpt9"};

// Slot |kept| holds the current choice of the run being folded. With statuses 0, 0, 5, 0 in one
// run, the second record replaces the first, the third replaces the second, and the fourth is
// dropped because the slot now has a status other than 0.
template <typename Rec>
void uniqueBy(std::vector<boost::shared_ptr<Rec>>& v, bool (*same)(const Rec&, const Rec&)) {
    // Without this return the final resize would grow an empty list to one null pointer.
    if (v.empty())
        return;
    size_t kept = 0;
    for (size_t i = 1; i < v.size(); ++i) {
        // The comparison is with the kept slot, not with v[i - 1], whose pointer may already have
        // been moved away and be null.
        if (!same(*v[kept], *v[i])) {
            ++kept;
            if (kept != i)
                v[kept] = std::move(v[i]);
        } else if (v[kept]->status == 0) {
            v[kept] = std::move(v[i]);
        }
    }
    v.resize(kept + 1);
}

template <typename Rec>
bool sameId(const Rec& a, const Rec& b) {
    return a.id == b.id;
}
template <typename Rec>
bool samePath(const Rec& a, const Rec& b) {
    return a.absPath == b.absPath;
}

// The two overloads let filterSorted run over plain paths and over records alike.
inline const std::wstring& pathOf(const std::wstring& s) {
    return s;
}
template <typename Rec>
inline const std::wstring& pathOf(const boost::shared_ptr<Rec>& r) {
    return r->absPath;
}

// One forward merge of a sorted list against the sorted exclusion list.
template <typename T>
void filterSorted(std::vector<T>& items, const std::vector<std::wstring>& excluded) {
    // The cursor into |excluded| only moves forward, so the whole merge is linear. Excluding "/a/"
    // and "/c/" from "/a/x", "/b/y", "/c/z": the first begins with "/a/" and goes; for the second
    // the cursor passes "/a/", stops at "/c/", which sorts later, and the path stays; the third
    // goes.
    size_t ex = 0;
    auto keep = [&](const T& item) {
        const std::wstring& path = pathOf(item);
        while (ex < excluded.size()) {
            const int c = comparePrefix(excluded[ex], path);
            if (c < 0) {
                // Passing this exclusion for good is right only because the paths are sorted: all
                // paths that begin with it stand together, and the current path already lies
                // behind them.
                ++ex;
            } else {
                // The cursor stays put in both cases: a matching exclusion may cover the next
                // paths too, and one that sorts later may still match one of them.
                return c > 0;
            }
        }
        return true;
    };
    auto out = items.begin();
    for (auto it = items.begin(); it != items.end(); ++it) {
        if (keep(*it)) {
            if (out != it)
                *out = std::move(*it);
            ++out;
        }
    }
    items.erase(out, items.end());
}

bool containsMarker(const std::wstring& path, const std::vector<std::wstring>& markers) {
    for (const std::wstring& m : markers) {
        if (path.find(m) != std::wstring::npos)
            return true;
    }
    return false;
}

// The '.' is added even when the extension is empty, giving "name."; isIllegalLocalName builds the
// same form for a local file without a '.', so both sides judge it alike.
std::wstring fullServerName(const FileMetaInfo& f) {
    return f.fileName + L"." + f.extension;
}

// Erases the records for which |drop| holds, asking it in list order (it may keep state), keeping
// the order of the rest; each erased record is handed to |removed| first.
template <typename Record, typename Drop, typename OnRemoved>
void eraseInOrder(std::vector<boost::shared_ptr<Record>>& list, Drop drop, OnRemoved removed) {
    // A plain loop rather than std::remove_if, which may copy its predicate and does not promise
    // the order in which it asks it.
    auto out = list.begin();
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (drop(static_cast<const Record&>(**it))) {
            // The callback may move the pointer out, so the slot is not read again; it is
            // overwritten by a later record or cut off at the end.
            removed(*it);
            continue;
        }
        if (out != it)
            *out = std::move(*it);
        ++out;
    }
    list.erase(out, list.end());
}

// Walks folders then files; |drop| tells, for objects not below an illegal folder, whether they
// go. Removed records are handed to |removedFolder|/|removedFile|.
template <typename FolderDrop, typename FileDrop, typename OnFolder, typename OnFile>
void filterByName(std::vector<boost::shared_ptr<FolderMetaInfo>>& folders,
                  std::vector<boost::shared_ptr<FileMetaInfo>>& files, FolderDrop folderTooLong,
                  FileDrop fileTooLong, OnFolder removedFolder, OnFile removedFile, bool local) {
    // Filled during the folder pass and read in both passes. A folder must therefore come before
    // its subfolders, which sorting by absPath ensures, and all folders must be done before the
    // first file.
    std::vector<std::wstring> markers;
    eraseInOrder(
        folders,
        [&](const FolderMetaInfo& f) {
            // The marker test comes first, so that an object below an illegal folder never reaches
            // the length test and is not reported as too long.
            if (containsMarker(f.absPath, markers) || folderTooLong(f))
                return true;
            if (!(local ? isIllegalLocalName(f.name, true) : isIllegalObjName(f.name)))
                return false;
            // The slashes on both sides make it match whole components: "/a:b/" is found in
            // "/r/a:b/c.txt" but not in "/r/a:bc/c.txt". A folder dropped for its length needs no
            // marker, since paths below it are longer still and fail the length test themselves.
            markers.push_back(L"/" + f.name + L"/");
            return true;
        },
        removedFolder);
    eraseInOrder(
        files,
        [&](const FileMetaInfo& f) {
            return containsMarker(f.absPath, markers) || fileTooLong(f) ||
                   (local ? isIllegalLocalName(getFileName(f.absPath), false)
                          : isIllegalObjName(fullServerName(f)));
        },
        removedFile);
}

}  // namespace

namespace kd {

int pathCompare(const std::wstring& a, const std::wstring& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i])
            return unitOrderKey(a[i]) < unitOrderKey(b[i]) ? -1 : 1;
    }
    // A path sorts before its own extensions, "/a/" before "/a/b/", which is what puts a folder
    // ahead of its content in a sorted list.
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

bool pathLess(const std::wstring& a, const std::wstring& b) {
    return pathCompare(a, b) < 0;
}

size_t utf16Length(const std::wstring& text) {
    size_t n = text.size();
    for (wchar_t c : text) {
        if (uint32_t(c) > 0xFFFF)
            ++n;
    }
    return n;
}

size_t utf8Length(const std::wstring& text) {
    size_t n = 0;
    for (wchar_t c : text) {
        const uint32_t u = uint32_t(c);
        // Counts bytes from the code point ranges without converting the text: "a" gives 1, U+00E9
        // gives 2, U+4E2D gives 3 and U+1F600 gives 4.
        n += u < 0x80 ? 1 : u < 0x800 ? 2 : u < 0x10000 ? 3 : 4;
    }
    return n;
}

bool fitsPathLimit(const std::wstring& path) {
    return utf8Length(path) < KD_PATH_MAX_BYTES;
}

std::wstring toLowerAscii(std::wstring text) {
    for (wchar_t& c : text) {
        if (c >= L'A' && c <= L'Z')
            c = wchar_t(c + (L'a' - L'A'));
    }
    return text;
}

}  // namespace kd

// For "/a/b/", |end| becomes 4, the search from index 3 finds the '/' at 2, and the result is
// "/a/". "/a" gives "/", while "/" gives "".
std::wstring getDirPath(const std::wstring& path) {
    size_t end = path.size();
    while (end > 0 && path[end - 1] == L'/')
        --end;
    if (end == 0)
        return std::wstring();
    const size_t sep = path.rfind(L'/', end - 1);
    if (sep == std::wstring::npos)
        return std::wstring();
    return path.substr(0, sep + 1);
}

// "/a/b/" gives "b", but "b/" has no '/' before its last component and comes back unchanged, with
// its trailing '/'.
std::wstring getFileName(const std::wstring& path) {
    size_t end = path.size();
    while (end > 0 && path[end - 1] == L'/')
        --end;
    if (end == 0)
        return std::wstring();
    const size_t sep = path.rfind(L'/', end - 1);
    if (sep == std::wstring::npos)
        return path;
    return path.substr(sep + 1, end - sep - 1);
}

std::wstring QtPathToSdkPath(const std::wstring& path) {
    return path;
}

std::wstring SdkPathToQtPath(const std::wstring& path) {
    return path;
}

void tstring_replace(std::wstring& str, const std::wstring& from, const std::wstring& to) {
    // An empty |from| would match at every position, and with a non-empty |to| the loop would
    // never end.
    if (from.empty())
        return;
    size_t pos = 0;
    while ((pos = str.find(from, pos)) != std::wstring::npos) {
        str.replace(pos, from.size(), to);
        // Stepping over the inserted text lets "a" be replaced by "aa" without matching its own
        // output.
        pos += to.size();
    }
}

// Cuts at the last shared separator, not at the last shared character: "/ab/" and "/abc/" share
// "/ab", yet the result is "/".
std::wstring commonPathPrefix(const std::wstring& a, const std::wstring& b, wchar_t sep) {
    const size_t n = std::min(a.size(), b.size());
    size_t lastSep = std::wstring::npos;
    for (size_t i = 0; i < n && a[i] == b[i]; ++i) {
        if (a[i] == sep)
            lastSep = i;
    }
    if (lastSep == std::wstring::npos)
        return std::wstring();
    return a.substr(0, lastSep + 1);
}

bool isIllegalObjName(const std::wstring& name) {
    if (name.empty() || name == L"." || name == L"..")
        return true;
    if (name.find_first_of(kIllegalChars) != std::wstring::npos)
        return true;
    // A reserved name, alone or followed by '.', in any letter case.
    const auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? wchar_t(c + (L'a' - L'A')) : c; };
    const wchar_t first = lower(name[0]);
    // Cheap gate before the table scan. A reserved name with another first letter would have to be
    // added here as well, or it would never be compared.
    if (first == L'a' || first == L'c' || first == L'l' || first == L'n' || first == L'p') {
        for (const wchar_t* reserved : kReservedNames) {
            size_t i = 0;
            while (reserved[i] != 0 && i < name.size() && lower(name[i]) == reserved[i])
                ++i;
            // The whole reserved name must match and then end or meet a '.': "CON.txt" is refused,
            // while "console" and "com10" pass.
            if (reserved[i] == 0 && (i == name.size() || name[i] == L'.'))
                return true;
        }
    }
    return name.front() == L' ' || name.back() == L' ';
}

// The trailing '.' must be tested on the name as given, because isIllegalObjName accepts one and a
// '.' is appended below to a file name that has none: "con" is then checked as "con." and still
// refused.
bool isIllegalLocalName(const std::wstring& name, bool folder) {
    if (!name.empty() && name.back() == L'.')
        return true;
    // A file is held on the service as its name before and after its last '.' joined by '.'.
    return isIllegalObjName(folder || name.find(L'.') != std::wstring::npos ? name : name + L".");
}

void filtServerObjWithIllegalOrTooLongAbsPath(const QString& root,
                                              std::vector<boost::shared_ptr<FolderMetaInfo>>& folders,
                                              std::vector<boost::shared_ptr<FileMetaInfo>>& files,
                                              std::vector<std::pair<qint64, std::wstring>>* tooLong) {
    Q_UNUSED(root);
    // Folders come before what lies below them: a dropped folder's content is not named again.
    std::vector<std::wstring> dropped;
    const auto tooLongHere = [&](qint64 id, const std::wstring& path) {
        if (kd::fitsPathLimit(path))
            return false;
        // A path shorter than |folder| compares as different, so no length check is needed.
        const bool below = std::any_of(dropped.begin(), dropped.end(), [&path](const std::wstring& folder) {
            return path.compare(0, folder.size(), folder) == 0;
        });
        // |dropped| is filled only when the caller wants the report. Once an over-long folder is
        // reported, its subfolders and files are still dropped but not listed again.
        if (tooLong && !below) {
            tooLong->emplace_back(id, path);
            if (path.back() == L'/')
                dropped.push_back(path);
        }
        return true;
    };
    filterByName(
        folders, files, [&](const FolderMetaInfo& f) { return tooLongHere(f.id, f.absPath); },
        [&](const FileMetaInfo& f) { return tooLongHere(f.id, f.absPath); },
        [](boost::shared_ptr<FolderMetaInfo>&) {}, [](boost::shared_ptr<FileMetaInfo>&) {}, false);
}

// Both length tests always answer false, so only names decide. The callbacks move the pointers
// into the output lists, so no record is copied.
void filtLocalObjWithIllegalName(std::vector<boost::shared_ptr<FolderMetaInfo>>& folders,
                                 std::vector<boost::shared_ptr<FileMetaInfo>>& files,
                                 std::vector<boost::shared_ptr<FolderMetaInfo>>& illegalFolders,
                                 std::vector<boost::shared_ptr<FileMetaInfo>>& illegalFiles) {
    // The local scan has already left out over-long paths.
    filterByName(
        folders, files, [](const FolderMetaInfo&) { return false; },
        [](const FileMetaInfo&) { return false; },
        [&](boost::shared_ptr<FolderMetaInfo>& f) { illegalFolders.push_back(std::move(f)); },
        [&](boost::shared_ptr<FileMetaInfo>& f) { illegalFiles.push_back(std::move(f)); }, true);
}

void filterDir(std::vector<boost::shared_ptr<FolderMetaInfo>>& folders,
               std::vector<boost::shared_ptr<FileMetaInfo>>& files,
               const std::vector<std::wstring>& excluded) {
    // Each list gets its own merge, starting again at the first exclusion. A folder equal to an
    // exclusion is dropped too, not just its content.
    filterSorted(folders, excluded);
    filterSorted(files, excluded);
}

void filterExceptFiles(std::vector<boost::shared_ptr<FileMetaInfo>>& files) {
    files.erase(std::remove_if(files.begin(), files.end(),
                               [](const boost::shared_ptr<FileMetaInfo>& f) {
                                   return isExceptFile(getFileName(f->absPath)) != 0;
                               }),
                files.end());
}

void filterString(std::vector<std::wstring>& paths, const std::vector<std::wstring>& excluded) {
    filterSorted(paths, excluded);
}

// Jumps upwards instead of testing every parent. With "/a/" and "/a/b/c/" excluded, "/a/b/d/x.txt"
// starts as "/a/b/d/"; its predecessor "/a/b/c/" shortens it to "/a/b/", whose predecessor "/a/"
// shortens it to "/a/", which is found.
bool isPathExcluded(const std::wstring& path, const std::vector<std::wstring>& excluded) {
    if (path.empty())
        return false;
    std::wstring p = path;
    if (p.back() != L'/') {
        const size_t slash = p.rfind(L'/');
        if (slash != std::wstring::npos)
            p.resize(slash + 1);
    }
    for (;;) {
        const auto pos = std::lower_bound(excluded.begin(), excluded.end(), p, kd::PathLess());
        if (pos != excluded.end() && *pos == p)
            return true;
        if (pos == excluded.begin())
            return false;
        // No excluded parent is skipped: whatever sorts between such a parent and |p| begins with
        // that parent, so the predecessor does too and the common prefix still contains it. With
        // nothing in common |p| becomes empty and the search ends.
        std::wstring shorter = commonPathPrefix(p, *(pos - 1), L'/');
        if (shorter.size() >= p.size())
            return false;  // unsorted list: stop rather than loop
        p = std::move(shorter);
    }
}

// |groupRoot| must end with '/' and |groupNames| hold bare names. With "/T/" and the name "A",
// "/T/A/x" stays, "/T/B/x" goes, and so does "/T/x", which lies directly in the root. "/T/" itself
// and paths elsewhere are untouched.
void filterAbnormalGroupFile(std::vector<std::wstring>& paths, const std::wstring& groupRoot,
                             const std::vector<std::wstring>& groupNames) {
    if (paths.empty())
        return;
    auto abnormal = [&](const std::wstring& path) {
        if (groupRoot.size() >= path.size() || path.compare(0, groupRoot.size(), groupRoot) != 0)
            return false;
        const std::wstring rest = path.substr(groupRoot.size());
        const size_t slash = rest.find(L'/');
        if (slash == std::wstring::npos)
            return true;
        return !std::binary_search(groupNames.begin(), groupNames.end(), rest.substr(0, slash),
                                   kd::PathLess());
    };
    paths.erase(std::remove_if(paths.begin(), paths.end(), abnormal), paths.end());
}

// Only neighbours are compared, so a list sorted by path does not serve here: equal ids may stand
// apart in it and would both survive.
void uniqueFolderInfoByID(std::vector<boost::shared_ptr<FolderMetaInfo>>& folders) {
    uniqueBy(folders, &sameId<FolderMetaInfo>);
}

void uniqueFolderInfoByAbsPath(std::vector<boost::shared_ptr<FolderMetaInfo>>& folders) {
    uniqueBy(folders, &samePath<FolderMetaInfo>);
}

void uniqueFileInfoByID(std::vector<boost::shared_ptr<FileMetaInfo>>& files) {
    uniqueBy(files, &sameId<FileMetaInfo>);
}

void uniqueFileInfoByAbsPath(std::vector<boost::shared_ptr<FileMetaInfo>>& files) {
    uniqueBy(files, &samePath<FileMetaInfo>);
}
