#pragma once

// Path tests of the download analysis. Paths are '/'-separated, folder paths end in '/', and
// sorted lists are sorted with kd::pathLess (UTF-16 code-unit order).

#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

#include "kdsync/kdsync_global.h"
#include "kdutils/FileMetaInfo.h"

using FolderList = std::vector<boost::shared_ptr<FolderMetaInfo>>;
using FileList = std::vector<boost::shared_ptr<FileMetaInfo>>;

namespace download {

// True when |path| equals |parent| or lies inside it, comparing whole components: "a/b/x" and
// "a/b/" are inside "a/b/" and inside "a/b", "a/bc/" is inside neither.
KDSYNC_EXPORT bool isSubPath(const std::wstring& path, const std::wstring& parent);

// True when |path| is listed in |paths| or lies inside one of its folders (|paths| sorted with
// kd::pathLess, folders ending in '/').
KDSYNC_EXPORT bool isAtOrBelowAny(const std::wstring& path, const std::vector<std::wstring>& paths);

// True when |path| lies strictly inside the folder |root| (ending in '/').
KDSYNC_EXPORT bool isInsideRoot(const std::wstring& path, const std::wstring& root);

}  // namespace download
