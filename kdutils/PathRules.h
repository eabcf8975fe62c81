#pragma once

// Path strings, name rules and the filters that clean record lists before the sync engine
// compares them. Paths are wide strings with '/' separators; folder paths end with '/'.
//
// Order of paths: every sorted list that these functions read is sorted with kd::pathLess, the
// order of UTF-16 code units (the order of QString comparison). std::wstring's own operator< on
// Linux compares 32-bit code points, which orders characters above U+FFFF differently; it must
// not be used to sort lists that are merged here.

#include <QString>

#include <boost/shared_ptr.hpp>
#include <string>
#include <utility>
#include <vector>

#include "kdutils/FileMetaInfo.h"
#include "kdutils/kdutils_global.h"

namespace kd {

// Three-way comparison of two paths in UTF-16 code-unit order (<0, 0, >0).
KDUTILS_EXPORT int pathCompare(const std::wstring& a, const std::wstring& b);
// a < b in UTF-16 code-unit order.
KDUTILS_EXPORT bool pathLess(const std::wstring& a, const std::wstring& b);
inline bool pathLess(const QString& a, const QString& b) {
    return a < b;
}

// Comparators for sorting record lists by absPath.
struct PathLess {
    bool operator()(const std::wstring& a, const std::wstring& b) const { return pathLess(a, b); }
    bool operator()(const QString& a, const QString& b) const { return a < b; }
    bool operator()(const boost::shared_ptr<FileMetaInfo>& a,
                    const boost::shared_ptr<FileMetaInfo>& b) const {
        return pathLess(a->absPath, b->absPath);
    }
    bool operator()(const boost::shared_ptr<FolderMetaInfo>& a,
                    const boost::shared_ptr<FolderMetaInfo>& b) const {
        return pathLess(a->absPath, b->absPath);
    }
    bool operator()(const FileMetaInfo* a, const FileMetaInfo* b) const {
        return pathLess(a->absPath, b->absPath);
    }
    bool operator()(const FolderMetaInfo* a, const FolderMetaInfo* b) const {
        return pathLess(a->absPath, b->absPath);
    }
};

// Length of |text| in UTF-16 code units (characters above U+FFFF count two), as the service's
// other clients count names.
KDUTILS_EXPORT size_t utf16Length(const std::wstring& text);
// Length of |text| in UTF-8 bytes, as a path goes to the file system.
KDUTILS_EXPORT size_t utf8Length(const std::wstring& text);
// Whether the file system takes |path| (a folder's with its trailing '/') as a whole: shorter than
// KD_PATH_MAX_BYTES in UTF-8. Each name's own limit (255 bytes) is kept by the file system for
// local names and by isSafeServerName for the service's.
KDUTILS_EXPORT bool fitsPathLimit(const std::wstring& path);

// ASCII-only lower-casing (A-Z to a-z); independent of the locale.
KDUTILS_EXPORT std::wstring toLowerAscii(std::wstring text);

}  // namespace kd

// The longest path the file system takes, in UTF-8 bytes with the closing NUL (PATH_MAX): a path,
// a folder's with its trailing '/', has fewer bytes. The limit of the service's other clients (260
// UTF-16 units with the sync folder's own path) does not hold here: how deep this computer's sync
// folder lies does not decide what reaches it.
constexpr size_t KD_PATH_MAX_BYTES = 4096;

// Folder part of |path| including its final '/' ("" when there is none); trailing '/' of the
// input are skipped first. A backslash is an ordinary character of a name here, not a separator.
KDUTILS_EXPORT std::wstring getDirPath(const std::wstring& path);
// Last component of |path|, trailing '/' ignored; the whole input when it holds no '/' before
// its last component.
KDUTILS_EXPORT std::wstring getFileName(const std::wstring& path);
// Separator conversions of the original platform. Paths use '/' only here, and '\' is a legal
// character of a name, so both are the identity.
KDUTILS_EXPORT std::wstring QtPathToSdkPath(const std::wstring& path);
KDUTILS_EXPORT std::wstring SdkPathToQtPath(const std::wstring& path);
// Replaces every occurrence of |from| by |to|, not rescanning inserted text. An empty |from|
// leaves the string unchanged.
KDUTILS_EXPORT void tstring_replace(std::wstring& str, const std::wstring& from, const std::wstring& to);
// Longest common prefix of |a| and |b| that ends with |sep| (included); "" when there is none.
KDUTILS_EXPORT std::wstring commonPathPrefix(const std::wstring& a, const std::wstring& b, wchar_t sep);

// True when the service's other clients cannot store an object of that name: "", "." or "..",
// one of \ / : * ? " < > |, a reserved device name (con, prn, aux, nul, com1-9, lpt1-9) or such
// a name followed by '.', or a leading or trailing space. Letter case is ignored.
KDUTILS_EXPORT bool isIllegalObjName(const std::wstring& name);

// True when a local file or folder of that name cannot go up: a name isIllegalObjName refuses
// (a file as the service holds it, the name before and after its last '.' joined by '.'), or a
// name ending in '.', which the service's clients drop ("a.txt." would land on "a.txt").
KDUTILS_EXPORT bool isIllegalLocalName(const std::wstring& name, bool folder);

// Drops the server objects that cannot be created locally: folders with an illegal name (and
// everything below them), paths the file system does not take (fitsPathLimit), files with an
// illegal full name (fileName + "." + extension). |folders| sorted by absPath. |tooLong| (when
// given) receives the id and path of each object dropped for its length that lies below no other
// one dropped (folders end with '/').
KDUTILS_EXPORT void filtServerObjWithIllegalOrTooLongAbsPath(
    const QString& root, std::vector<boost::shared_ptr<FolderMetaInfo>>& folders,
    std::vector<boost::shared_ptr<FileMetaInfo>>& files,
    std::vector<std::pair<qint64, std::wstring>>* tooLong = nullptr);

// The name rule of a local listing (isIllegalLocalName): local file systems accept names (such as
// "a:b.txt" or "a.txt.") that the service's clients refuse. The objects with such a name (and
// everything below such a folder) are moved from |folders| and |files| into |illegalFolders| and
// |illegalFiles| (appended), so that the caller can leave them out of the upload, instead of uploading them
// again on every pass, and tell the user. |folders| sorted by absPath.
KDUTILS_EXPORT void filtLocalObjWithIllegalName(
    std::vector<boost::shared_ptr<FolderMetaInfo>>& folders,
    std::vector<boost::shared_ptr<FileMetaInfo>>& files,
    std::vector<boost::shared_ptr<FolderMetaInfo>>& illegalFolders,
    std::vector<boost::shared_ptr<FileMetaInfo>>& illegalFiles);

// Drops every record whose absPath begins with one of |excluded| (folder paths ending with
// '/'). All lists sorted with kd::pathLess.
KDUTILS_EXPORT void filterDir(std::vector<boost::shared_ptr<FolderMetaInfo>>& folders,
                              std::vector<boost::shared_ptr<FileMetaInfo>>& files,
                              const std::vector<std::wstring>& excluded);
// Drops every file whose name never takes part in syncing (isExceptFile), as the listing leaves
// such files out: a name ignored here is ignored in the service's tree and in the records alike.
KDUTILS_EXPORT void filterExceptFiles(std::vector<boost::shared_ptr<FileMetaInfo>>& files);
// Drops every path that begins with one of |excluded|. Both sorted with kd::pathLess.
KDUTILS_EXPORT void filterString(std::vector<std::wstring>& paths, const std::vector<std::wstring>& excluded);
// True when the folder of |path| or a folder above it is in |excluded| (sorted with kd::pathLess).
KDUTILS_EXPORT bool isPathExcluded(const std::wstring& path, const std::vector<std::wstring>& excluded);

// Drops every path inside |groupRoot| that is not inside one of the known team folders
// |groupNames| (sorted with kd::pathLess).
KDUTILS_EXPORT void filterAbnormalGroupFile(std::vector<std::wstring>& paths, const std::wstring& groupRoot,
                                            const std::vector<std::wstring>& groupNames);

// Fold every run of adjacent records with an equal key into one: the first record whose status
// is not 0, else the last of the run. The vector must be sorted by that key.
KDUTILS_EXPORT void uniqueFolderInfoByID(std::vector<boost::shared_ptr<FolderMetaInfo>>& folders);
KDUTILS_EXPORT void uniqueFolderInfoByAbsPath(std::vector<boost::shared_ptr<FolderMetaInfo>>& folders);
KDUTILS_EXPORT void uniqueFileInfoByID(std::vector<boost::shared_ptr<FileMetaInfo>>& files);
KDUTILS_EXPORT void uniqueFileInfoByAbsPath(std::vector<boost::shared_ptr<FileMetaInfo>>& files);
