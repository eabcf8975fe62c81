#pragma once

// What the download file tasks share: where they find their surroundings (database, service,
// transfer objects, the folders of their space), the names they show, and the checks of a
// downloaded file before it is placed.

#include <QString>
#include <QtGlobal>

#include <string>

#include "kdsync/kdsync_global.h"
#include "kdutils/FileMetaInfo.h"

class IDBAccessor;
class ITransfer;
class TransferAssistant;

namespace downfile {

IDBAccessor* db();
ITransfer& transfer();
// The assistant of the processor running the calling task (the process's processor elsewhere).
TransferAssistant& assistant();

std::wstring syncRoot();
std::wstring cacheDir();
// "" for a space that is no longer known.
std::wstring spaceRoot(qint64 groupId);
// The path on the service of |absPath| in the space rooted at |root| ("/a/b.txt"); "" when
// |absPath| does not lie in that space.
std::wstring serverPathOf(const std::wstring& absPath, const std::wstring& root);

// fileName, then "." and the extension when there is one.
std::wstring fullName(const FileMetaInfo& record);
// The full name cut to 40 UTF-16 units, with "..." appended when cut.
std::wstring briefName(const FileMetaInfo& record);

// The modification, creation and access times (ms) of the file at |path|, and the inode's change
// time into |changeTime| and the file's identity into |identity| when given; false when it cannot
// be read.
bool localTimes(const std::wstring& path, qint64& mtime, qint64& ctime, qint64& atime,
                qint64* changeTime = nullptr, FileIdentity* identity = nullptr);

// True when something (file, folder or link) is at |path|.
bool entryExists(const std::wstring& path);
// True when the regular file at |path| has exactly |size| bytes and the MD5 |md5|.
KDSYNC_EXPORT bool holdsContent(const std::wstring& path, qint64 size, const std::string& md5);

// The question of a retry whose local work is still blocked: -3 while the service still holds
// version |version| of file |id| at the path of |absPath| (keep waiting), -4 when it does not or
// when no path on the service can be formed (drop the task), or the request's failure code.
int stillWantedOnServer(qint64 groupId, const std::wstring& absPath, qint64 id, qint64 version);

// Whether the local disk has room to download |size| bytes into |cacheFile| (what a partial
// cache file already holds counts): 0, or -14 when the free-space interface reports too little.
// Free space that cannot be told lets the download go ahead.
int roomForDownload(const std::wstring& cacheFile, qint64 size);

}  // namespace downfile
