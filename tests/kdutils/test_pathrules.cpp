/*
 * Exercises free functions that order, split and judge wide-string paths, and filters that thin
 * out vectors of folder and file records. Two small builders turn a path into a record, the
 * filters edit the vectors in place, and the surviving paths are read back and compared with an
 * expected list, order included. Ordering underlies the rest: merging a path list with an
 * exclusion list works only if both are sorted by the same rule, so kd::PathLess is first checked
 * against QString and then used to sort filter input. Random inputs come from fixed seeds, so a
 * failing round can be repeated.
 */
#include <gtest/gtest.h>

#include <QString>

#include <algorithm>
#include <random>

#include "kdutils/PathRules.h"

namespace {

using FolderPtr = boost::shared_ptr<FolderMetaInfo>;
using FilePtr = boost::shared_ptr<FileMetaInfo>;

// The name is derived from the path, so "/r/ok/" gives the name "ok". A test that needs a name
// differing from its path has to overwrite it afterwards.
FolderPtr folder(const std::wstring& absPath, qint64 id = 0, int status = 0) {
    FolderPtr f(new FolderMetaInfo);
    f->absPath = absPath;
    f->name = getFileName(absPath);
    f->id = id;
    f->status = status;
    return f;
}

// Splits the name at its last dot: "aux.tar.gz" becomes "aux.tar" plus "gz". Both "con" and
// "name." end up with an empty extension, so after the split only absPath still tells whether
// there was a trailing dot.
FilePtr file(const std::wstring& absPath, qint64 id = -1, int status = 0) {
    FilePtr f(new FileMetaInfo);
    f->absPath = absPath;
    const std::wstring name = getFileName(absPath);
    const size_t dot = name.rfind(L'.');
    f->fileName = dot == std::wstring::npos ? name : name.substr(0, dot);
    f->extension = dot == std::wstring::npos ? L"" : name.substr(dot + 1);
    f->id = id;
    f->status = status;
    return f;
}

// Keeps the order of the vector, so comparing the result checks the order of the records as well
// as which ones are left. Null elements are not allowed, since each one is dereferenced.
template <typename P>
std::vector<std::wstring> paths(const std::vector<P>& v) {
    std::vector<std::wstring> out;
    for (const auto& p : v)
        out.push_back(p->absPath);
    return out;
}

// Goes through QString to get UTF-8, so that failure messages can show names outside ASCII.
std::string narrow(const std::wstring& s) {
    return QString::fromStdWString(s).toStdString();
}

}  // namespace

TEST(PathOrder, MatchesQStringOrderAlsoAboveTheBasicPlane) {
    // U+1F600 is written as surrogates in UTF-16 and so sorts before U+FF01; as a 32-bit code
    // point it would sort after it.
    const std::wstring emoji = L"/r/\U0001F600/";
    // U+FF01 is the single unit 0xFF01, while U+1F600 starts with the surrogate 0xD83D. Since
    // 0xD83D is less than 0xFF01, the emoji path comes first.
    const std::wstring fullwidth = L"/r/\uFF01/";
    EXPECT_TRUE(kd::pathLess(emoji, fullwidth));
    EXPECT_FALSE(kd::pathLess(fullwidth, emoji));
    // With 32-bit wchar_t this compares 0xFF01 with 0x1F600 and gives the opposite answer. A list
    // sorted this way would not suit code that expects QString order.
    EXPECT_TRUE(std::wstring(fullwidth) < emoji);  // what must not be used
    // U+D7FF is the last code point below the surrogates, so it precedes the emoji under either
    // rule.
    EXPECT_TRUE(kd::pathLess(L"/r/\uD7FF", emoji));
    // A proper prefix sorts before the longer string, and equal strings are not less than each
    // other, as std::sort demands of its comparison.
    EXPECT_TRUE(kd::pathLess(L"/r/a", L"/r/a/"));
    EXPECT_FALSE(kd::pathLess(L"/r/a", L"/r/a"));
    EXPECT_EQ(0, kd::pathCompare(L"x", L"x"));

    std::mt19937 rng(7);
    // The characters sit at the edges where the two orders part: U+D7FF just below the surrogate
    // range, U+E000 and U+FF01 above it, and two characters that need a surrogate pair.
    const wchar_t alphabet[] = {L'a',      L'/',      L'-',          L'\uD7FF',
                                L'\uE000', L'\uFF01', L'\U0001F600', L'\U00010000'};
    for (int i = 0; i < 2000; ++i) {
        std::wstring a, b;
        // Lengths run from 0 to 4, short enough that empty strings, equal pairs and shared
        // prefixes turn up among the 2000 rounds.
        for (int n = rng() % 5; n > 0; --n)
            a.push_back(alphabet[rng() % 8]);
        for (int n = rng() % 5; n > 0; --n)
            b.push_back(alphabet[rng() % 8]);
        const QString qa = QString::fromStdWString(a), qb = QString::fromStdWString(b);
        EXPECT_EQ(qa < qb, kd::pathLess(a, b));
        // Only the sign is compared, because the size of a nonzero result carries no meaning.
        EXPECT_EQ(QString::compare(qa, qb) < 0, kd::pathCompare(a, b) < 0);
        EXPECT_EQ(QString::compare(qa, qb) == 0, kd::pathCompare(a, b) == 0);
    }
    EXPECT_EQ(2u, kd::utf16Length(L"\U0001F600"));
    EXPECT_EQ(3u, kd::utf16Length(L"a\U0001F600"));
}

TEST(PathStrings, DirPathAndFileNameTable) {
    struct Case {
        const wchar_t* path;
        const wchar_t* dir;
        const wchar_t* name;
    };
    // Trailing slashes are ignored when a directory precedes the name, so "C:/a/b//" splits like
    // "C:/a/b". Without a directory the slash stays in the name, as "abc/" shows, and a path of
    // slashes alone gives two empty parts.
    const Case cases[] = {
        {L"C:/a/b.txt", L"C:/a/", L"b.txt"},
        {L"C:/a/b/", L"C:/a/", L"b"},
        {L"C:/a/b//", L"C:/a/", L"b"},
        {L"abc", L"", L"abc"},
        {L"abc/", L"", L"abc/"},
        {L"", L"", L""},
        {L"///", L"", L""},
        {L"/x", L"/", L"x"},
        {L"a\\b", L"", L"a\\b"},  // '\\' belongs to the name
        {L"/r/back\\slash.txt", L"/r/", L"back\\slash.txt"},
    };
    for (const Case& c : cases) {
        // The expected value is a plain pointer but the result is a std::wstring, so the
        // comparison is by content, not by address.
        EXPECT_EQ(c.dir, getDirPath(c.path)) << narrow(c.path);
        EXPECT_EQ(c.name, getFileName(c.path)) << narrow(c.path);
    }
}

// On this platform a backslash is an ordinary character in a file name. Turning it into '/' would
// make "back\slash" look like a folder with a child.
TEST(PathStrings, SeparatorConversionsKeepBackslashesInNames) {
    EXPECT_EQ(L"/r/back\\slash/x", QtPathToSdkPath(L"/r/back\\slash/x"));
    EXPECT_EQ(L"/r/back\\slash/x", SdkPathToQtPath(L"/r/back\\slash/x"));
}

TEST(PathStrings, ReplaceDoesNotRescanInsertedText) {
    std::wstring s = L"aXbXc";
    // The replacement contains the search text. If the search resumed inside what was just
    // inserted, it would find a new match each time and never end.
    tstring_replace(s, L"X", L"XX");
    EXPECT_EQ(L"aXXbXXc", s);
    s = L"aaaa";
    // Matches are taken from the left without overlap: "aaaa" holds two of "aa", not three.
    tstring_replace(s, L"aa", L"b");
    EXPECT_EQ(L"bb", s);
    s = L"abc";
    // An empty search text matches at every position, so it has to leave the string as it is.
    tstring_replace(s, L"", L"z");
    EXPECT_EQ(L"abc", s);
    tstring_replace(s, L"abc", L"");
    EXPECT_EQ(L"", s);
}

// The common part is cut back to the last separator. "C:/a/bc/" and "C:/a/bd/" share "C:/a/b",
// which shrinks to "C:/a/", so half a name never passes for a folder. "/r/a" and "/r/a/" share
// only "/r/", as the first has no separator after "a".
TEST(PathStrings, CommonPathPrefix) {
    EXPECT_EQ(L"C:/a/", commonPathPrefix(L"C:/a/bc/", L"C:/a/bd/", L'/'));
    EXPECT_EQ(L"", commonPathPrefix(L"abc", L"abd", L'/'));
    EXPECT_EQ(L"/r/a/", commonPathPrefix(L"/r/a/", L"/r/a/", L'/'));
    EXPECT_EQ(L"/r/", commonPathPrefix(L"/r/a", L"/r/a/", L'/'));
    EXPECT_EQ(L"", commonPathPrefix(L"", L"/r/", L'/'));
}

TEST(NameRule, IllegalNames) {
    struct Case {
        const wchar_t* name;
        bool illegal;
    };
    // Reserved names are matched without regard to case, on the part before the first dot:
    // "Aux.tar.gz" and "Prn." are refused, while "console" and "com0" pass. A space is refused
    // only at either end, and a trailing dot is accepted.
    const Case cases[] = {
        {L"", true},           {L".", true},
        {L"..", true},         {L"...", false},
        {L"con", true},        {L"CON", true},
        {L"com1", true},       {L"LPT9", true},
        {L"com0", false},      {L"con.txt", true},
        {L"Aux.tar.gz", true}, {L"console", false},
        {L"a:b", true},        {L"a*b", true},
        {L"a?b", true},        {L"a\"b", true},
        {L"a<b", true},        {L"a>b", true},
        {L"a|b", true},        {L"a\\b", true},
        {L"a/b", true},        {L" x", true},
        {L"x ", true},         {L"x y", false},
        {L"name.", false},     {L"auxiliary.txt", false},
        {L"文件.txt", false},  {L"\U0001F600", false},
        {L"Prn.", true},       {L"nUl", true},
        {L"lpt1.x", true},     {L"cons", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.illegal, isIllegalObjName(c.name)) << narrow(c.name);
    }
}

TEST(ServerFilter, IllegalFoldersAreDroppedWithEverythingBelow) {
    std::vector<FolderPtr> folders;
    for (const wchar_t* p : {L"/r/ a/", L"/r/..", L"/r/CON/", L"/r/CON/sub/", L"/r/a:b/", L"/r/com1/",
                             L"/r/con.txt/", L"/r/console/", L"/r/ok/", L"/r/ok/a:b/deeper/", L"/r/x /"}) {
        folders.push_back(folder(p));
    }
    // Sets the name by hand, so the case does not hang on how getFileName splits "/r/..". It has
    // to happen before the sort, while index 1 still means the second path of the list above.
    folders[1]->name = L"..";
    // Only the folders are sorted. The files stay in the order listed, and the expected result
    // below shows that the filter keeps that order.
    std::sort(folders.begin(), folders.end(), kd::PathLess());
    std::vector<FilePtr> files;
    for (const wchar_t* p : {L"/r/CON/f.txt", L"/r/con", L"/r/aux.txt", L"/r/auxiliary.txt", L"/r/ok/g.txt",
                             L"/r/ok/a:b/h.txt", L"/r/x?.doc", L"/r/name.", L"/r/console/c.txt"}) {
        files.push_back(file(p));
    }
    filtServerObjWithIllegalOrTooLongAbsPath(QString("/r/"), folders, files);
    // "/r/ok/a:b/deeper/" has a legal name of its own, and its parent "/r/ok/a:b/" is not in the
    // list. It must still go, so the names in the middle of a path count too.
    EXPECT_EQ((std::vector<std::wstring>{L"/r/console/", L"/r/ok/"}), paths(folders));
    // "con" without extension is tested as "con." (reserved prefix); "name." as "name.".
    EXPECT_EQ(
        (std::vector<std::wstring>{L"/r/auxiliary.txt", L"/r/ok/g.txt", L"/r/name.", L"/r/console/c.txt"}),
        paths(files));
}

TEST(ServerFilter, LengthLimitIsTheFileSystemsInUtf8Bytes) {
    const std::wstring root = L"/r/";
    // Paths of |bytes| bytes (a folder's with its trailing '/'), with one character above U+FFFF
    // (four bytes): the service's other clients' limit of 260 UTF-16 units does not count.
    auto pathOf = [&](size_t bytes, bool folder) {
        const std::wstring head = root + L"\U0001F600";
        // The head takes 7 bytes, 3 for "/r/" and 4 for the emoji. A folder of 4095 bytes
        // therefore gets 4087 letters and a slash: 7 + 4087 + 1.
        return head + std::wstring(bytes - kd::utf8Length(head) - (folder ? 1 : 0), L'f') +
               (folder ? L"/" : L"");
    };
    // 4095 bytes is the longest path kept and 4096 the shortest refused. The third folder lies
    // inside the refused one. The kept path holds one very long name, so this filter measures the
    // whole path and not its single parts.
    std::vector<FolderPtr> folders = {folder(pathOf(4095, true), 1), folder(pathOf(4096, true), 2),
                                      folder(pathOf(4096, true) + L"in/", 3)};
    // Checks the path builder itself, because an error there would shift the limit being tested.
    ASSERT_EQ(4095u, kd::utf8Length(folders[0]->absPath));
    std::sort(folders.begin(), folders.end(), kd::PathLess());
    std::vector<FilePtr> files = {file(pathOf(4095, false), 11), file(pathOf(4096, false), 12),
                                  file(pathOf(4096, true) + L"in/x.txt", 13), file(root + L"short.txt", 14)};
    std::vector<std::pair<qint64, std::wstring>> tooLong;
    // The optional last argument collects the id and path of what was dropped for its length,
    // folders ahead of files.
    filtServerObjWithIllegalOrTooLongAbsPath(QString(), folders, files, &tooLong);
    EXPECT_EQ(std::vector<std::wstring>{pathOf(4095, true)}, paths(folders));
    EXPECT_EQ((std::vector<std::wstring>{pathOf(4095, false), root + L"short.txt"}), paths(files));
    // What lies below a folder left out is not named again.
    const std::vector<std::pair<qint64, std::wstring>> expected = {{2, pathOf(4096, true)},
                                                                   {12, pathOf(4096, false)}};
    EXPECT_EQ(expected, tooLong);
}

TEST(LocalFilter, NamesTheServiceRefusesAreTakenOutAndReturned) {
    std::vector<FolderPtr> folders = {folder(L"/r/a:b/"), folder(L"/r/a:b/in/"), folder(L"/r/ok/")};
    std::vector<FilePtr> files = {file(L"/r/a:b/in/x.txt"), file(L"/r/ok/back\\slash.txt"),
                                  file(L"/r/ok/fine.txt"), file(L"/r/x?.doc"), file(L"/r/y.txt")};
    std::vector<FolderPtr> badFolders;
    std::vector<FilePtr> badFiles;
    // The accepted records stay in the first two vectors and the refused ones move to the last
    // two, both in their former order. "/r/a:b/in/" is refused because of its parent, although
    // "in" is legal.
    filtLocalObjWithIllegalName(folders, files, badFolders, badFiles);
    EXPECT_EQ(std::vector<std::wstring>{L"/r/ok/"}, paths(folders));
    EXPECT_EQ((std::vector<std::wstring>{L"/r/ok/fine.txt", L"/r/y.txt"}), paths(files));
    EXPECT_EQ((std::vector<std::wstring>{L"/r/a:b/", L"/r/a:b/in/"}), paths(badFolders));
    EXPECT_EQ((std::vector<std::wstring>{L"/r/a:b/in/x.txt", L"/r/ok/back\\slash.txt", L"/r/x?.doc"}),
              paths(badFiles));
    for (const auto& f : badFiles)
        EXPECT_TRUE(f);
}

TEST(ExclusionFilters, SiblingPrefixesAreNotExcluded) {
    // Each exclusion ends in '/'. That slash lets "C:/r/a/" match "C:/r/a/x" but not its sibling
    // "C:/r/ab".
    const std::vector<std::wstring> excluded = {L"C:/r/a/", L"C:/r/c/"};
    std::vector<std::wstring> list = {L"C:/r/a/x", L"C:/r/ab", L"C:/r/b", L"C:/r/c/"};
    filterString(list, excluded);
    EXPECT_EQ((std::vector<std::wstring>{L"C:/r/ab", L"C:/r/b"}), list);

    std::vector<FolderPtr> folders = {folder(L"C:/r/a/"), folder(L"C:/r/a/s/"), folder(L"C:/r/ab/"),
                                      folder(L"C:/r/c/")};
    std::vector<FilePtr> files = {file(L"C:/r/a/x"), file(L"C:/r/ab"), file(L"C:/r/b"), file(L"C:/r/c/d/e")};
    // Folders and files are each matched against the same exclusions. An excluded folder goes
    // along with its content, at any depth: "C:/r/c/d/e" falls to "C:/r/c/".
    filterDir(folders, files, excluded);
    EXPECT_EQ(std::vector<std::wstring>{L"C:/r/ab/"}, paths(folders));
    EXPECT_EQ((std::vector<std::wstring>{L"C:/r/ab", L"C:/r/b"}), paths(files));

    std::vector<std::wstring> ex1 = {L"C:/r/a/"};
    EXPECT_TRUE(isPathExcluded(L"C:/r/a/b/f.txt", ex1));
    // An exclusion sharing only its first levels with the path does not apply: "C:/r/a/c/" says
    // nothing about "C:/r/a/b/".
    std::vector<std::wstring> ex2 = {L"C:/r/a/c/"};
    EXPECT_FALSE(isPathExcluded(L"C:/r/a/b/f.txt", ex2));
    std::vector<std::wstring> ex3 = {L"C:/r/ab/"};
    EXPECT_FALSE(isPathExcluded(L"C:/r/a/b/f.txt", ex3));
    EXPECT_FALSE(isPathExcluded(L"", ex1));
    EXPECT_TRUE(isPathExcluded(L"C:/r/a/", ex1));
    std::vector<std::wstring> none;
    EXPECT_FALSE(isPathExcluded(L"C:/r/a/b", none));
}

// Random sorted paths and exclusion folders, with characters that sort next to '/' and
// characters above U+FFFF next to U+FF01: the merge filters must agree with a plain prefix test.
TEST(ExclusionFilters, AgreeWithNaiveReferenceOnRandomTrees) {
    std::mt19937 rng(20261214);
    // Space, '-' and '.' sort below '/', so "/r/a-/" comes before "/r/a/" although "a" is shorter
    // than "a-". A merge that advances by the wrong comparison would skip an exclusion here.
    const std::vector<std::wstring> parts = {L"a",  L"b",      L"a-",         L"a.",     L"a ",
                                             L" ",  L"-",      L".",          L"\uFF01", L"\U0001F600",
                                             L"ab", L"\uE000", L"\U00010000", L"\uD7FF"};
    auto randomFolder = [&](int maxDepth) {
        std::wstring p = L"/r/";
        for (int d = 1 + int(rng() % maxDepth); d > 0; --d)
            p += parts[rng() % parts.size()] + L"/";
        return p;
    };
    auto naiveExcluded = [](const std::wstring& path, const std::vector<std::wstring>& ex) {
        for (const auto& e : ex) {
            // A path shorter than the exclusion compares unequal, so a parent is never taken for
            // excluded because of its child.
            if (path.compare(0, e.size(), e) == 0)
                return true;
        }
        return false;
    };
    for (int round = 0; round < 300; ++round) {
        std::vector<std::wstring> excluded;
        for (int n = int(rng() % 6); n > 0; --n)
            excluded.push_back(randomFolder(3));
        // The exclusions must be in the same order as the paths, or the merge would pass over some
        // of them. Repeats are removed as well.
        std::sort(excluded.begin(), excluded.end(), kd::PathLess());
        excluded.erase(std::unique(excluded.begin(), excluded.end()), excluded.end());

        std::vector<std::wstring> all;
        for (int n = 5 + int(rng() % 40); n > 0; --n) {
            std::wstring p = randomFolder(4);
            // About half of the entries get a file name without a closing slash; the rest stay
            // folders. Paths may repeat, and then the copies must be kept or dropped together.
            if (rng() % 2)
                p += parts[rng() % parts.size()] + L".txt";
            all.push_back(p);
        }
        std::sort(all.begin(), all.end(), kd::PathLess());

        std::vector<std::wstring> expected;
        for (const auto& p : all) {
            if (!naiveExcluded(p, excluded))
                expected.push_back(p);
        }

        std::vector<std::wstring> strings = all;
        filterString(strings, excluded);
        ASSERT_EQ(expected, strings) << "round " << round;

        std::vector<FolderPtr> folders;
        std::vector<FilePtr> files;
        for (const auto& p : all) {
            if (p.back() == L'/')
                folders.push_back(folder(p));
            else
                files.push_back(file(p));
        }
        filterDir(folders, files, excluded);
        // filterDir works on two vectors, so what is left of them is joined and sorted again
        // before it can be compared with the single expected list.
        std::vector<std::wstring> kept = paths(folders);
        const std::vector<std::wstring> keptFiles = paths(files);
        kept.insert(kept.end(), keptFiles.begin(), keptFiles.end());
        std::sort(kept.begin(), kept.end(), kd::PathLess());
        ASSERT_EQ(expected, kept) << "round " << round;

        for (const auto& p : all) {
            // A file is judged by the folder it lies in, a folder by itself. As the exclusions end
            // in '/', this gives the same answer as testing the full path.
            const std::wstring dir = p.back() == L'/' ? p : getDirPath(p);
            ASSERT_EQ(naiveExcluded(dir, excluded), isPathExcluded(p, excluded))
                << narrow(p) << " round " << round;
        }
    }
}

TEST(GroupFilter, UnknownTeamFoldersAndLooseFilesAreDropped) {
    std::vector<std::wstring> v = {L"T/x.txt", L"T/g3/y", L"T/g1/y", L"T/g2/", L"A/x", L"T/", L"U/g3/y"};
    // Below "T/" only entries inside a listed folder stay: "T/x.txt" lies loose and "g3" is
    // unknown. "T/" itself and paths under other roots, even "U/g3/y", are untouched, and the
    // input need not be sorted.
    filterAbnormalGroupFile(v, L"T/", {L"g1", L"g2"});
    EXPECT_EQ((std::vector<std::wstring>{L"T/g1/y", L"T/g2/", L"A/x", L"T/", L"U/g3/y"}), v);
    std::vector<std::wstring> empty;
    filterAbnormalGroupFile(empty, L"T/", {L"g1"});
    EXPECT_TRUE(empty.empty());
}

TEST(Unique, StatusTable) {
    struct Case {
        std::vector<int> statuses;
        size_t survivor;  // index of the surviving record
    };
    // The first record with a nonzero status survives, as in {1, 3}, which keeps index 0. If every
    // status is 0, the last record survives.
    const Case cases[] = {
        {{0, 0, 0}, 2}, {{0, 2, 0}, 1}, {{1, 3}, 0}, {{0}, 0}, {{0, 0, 5}, 2},
    };
    for (const Case& c : cases) {
        std::vector<FilePtr> byId, byPath;
        std::vector<FolderPtr> foldersById, foldersByPath;
        for (size_t i = 0; i < c.statuses.size(); ++i) {
            // Each vector repeats only the key under test: the ById sets share id 7 under
            // different paths, the others share a path under different ids.
            byId.push_back(file(L"/r/f" + std::to_wstring(i), 7, c.statuses[i]));
            byPath.push_back(file(L"/r/same", qint64(i), c.statuses[i]));
            foldersById.push_back(folder(L"/r/d" + std::to_wstring(i) + L"/", 7, c.statuses[i]));
            foldersByPath.push_back(folder(L"/r/same/", qint64(i), c.statuses[i]));
        }
        // The copies share the same records, so the checks below compare pointers and prove which
        // record survived, not merely one that looks alike.
        const std::vector<FilePtr> originalById = byId, originalByPath = byPath;
        const std::vector<FolderPtr> originalFoldersById = foldersById, originalFoldersByPath = foldersByPath;
        uniqueFileInfoByID(byId);
        uniqueFileInfoByAbsPath(byPath);
        uniqueFolderInfoByID(foldersById);
        uniqueFolderInfoByAbsPath(foldersByPath);
        ASSERT_EQ(1u, byId.size());
        ASSERT_EQ(1u, byPath.size());
        ASSERT_EQ(1u, foldersById.size());
        ASSERT_EQ(1u, foldersByPath.size());
        EXPECT_EQ(originalById[c.survivor], byId[0]);
        EXPECT_EQ(originalByPath[c.survivor], byPath[0]);
        EXPECT_EQ(originalFoldersById[c.survivor], foldersById[0]);
        EXPECT_EQ(originalFoldersByPath[c.survivor], foldersByPath[0]);
    }
}

TEST(Unique, DistinctKeysKeepTheirOrder) {
    // Id 1 keeps "/b" for its nonzero status, id 2 has a single record, and id 3 keeps the later
    // "/e" because both of its statuses are 0.
    std::vector<FilePtr> v = {file(L"/a", 1, 0), file(L"/b", 1, 3), file(L"/c", 2, 0), file(L"/d", 3, 0),
                              file(L"/e", 3, 0)};
    uniqueFileInfoByID(v);
    EXPECT_EQ((std::vector<std::wstring>{L"/b", L"/c", L"/e"}), paths(v));
    std::vector<FilePtr> empty;
    uniqueFileInfoByAbsPath(empty);
    EXPECT_TRUE(empty.empty());
}
