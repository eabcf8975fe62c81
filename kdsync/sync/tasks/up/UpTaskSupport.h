#pragma once

// What the upload tasks share: the status text they show, their own log lines, the look-up of the
// service id of the folder that is to hold an item, and the check that an item is on the disk.

#include <QString>
#include <QtGlobal>

#include <string>

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/model/TaskLog.h"

namespace UpTask {

// Shown by every upload task when it starts.
KDSYNC_EXPORT QString statusText();

// The service id of the folder that is to hold |path| (a file, or a folder ending in '/'):
// 0 for the root folder of the space |groupId| without asking the database; else the id of the
// recorded folder. A folder without a recorded service id answers KD_CANCLE (-4), after noting
// |path| as pending when |markPending|; any other database failure is answered unchanged. No
// request is sent in either case.
KDSYNC_EXPORT int lookupParentId(qint64 groupId, const std::wstring& path, bool markPending,
                                 qint64& parentId);

// True when what a delete task of the space |groupId| would remove at |path| may go: the space's
// root folder is there and the sync folder is still the recorded one (a root that vanished or was
// replaced, say an unmounted disk, makes every item look deleted), no file system is mounted on the way
// down to |path| (folderwrite::mayChange) and nothing of the kind is at |path| again
// (|folder|: a folder, else a file). An item that cannot be looked at (a failure other than its absence) may
// not go.
KDSYNC_EXPORT bool mayDeleteOnServer(qint64 groupId, const std::wstring& path, bool folder);

// After the service refused a change of file |fileId| sent for |version|: true when the service
// holds the file with another version (another client changed it meanwhile), which then goes to
// |current|. False when the file is gone, has that version, or the question fails.
KDSYNC_EXPORT bool newerOnServer(qint64 groupId, qint64 fileId, qint64 version, qint64& current);

// True when a folder (not a link) is at |path| (a trailing '/' allowed).
KDSYNC_EXPORT bool folderOnDisk(const std::wstring& path);
// True when a regular file (not a link) is at |path|.
KDSYNC_EXPORT bool fileOnDisk(const std::wstring& path);

// A log line of the category "kdsync" whose only substitution is %1 := |path|.
KDSYNC_EXPORT void logPath(const TaskLogLine& line, const std::wstring& path);

}  // namespace UpTask

// The lines of the upload tasks that only they write.
namespace UpTaskLogText {

constexpr TaskLogLine AddDirStart{kdLog::KD_INFO, "开始创建服务器文件夹 %1"};
constexpr TaskLogLine AddDirSuccess{kdLog::KD_INFO, "创建服务器文件夹 %1 成功"};
constexpr TaskLogLine AddDirFailure{kdLog::KD_ERROR, "创建服务器文件夹 %1 失败"};
constexpr TaskLogLine MoveDirStart{kdLog::KD_INFO, "开始把服务器上的 %1( %2 ) 文件夹移动到 %3 目录"};
constexpr TaskLogLine RenameDirStart{kdLog::KD_INFO, "开始把服务器上的 %1( %2 ) 文件夹重命名 %3 "};
constexpr TaskLogLine RenameDirSuccess{kdLog::KD_INFO, "服务器上 %1( %2 ) 文件夹已重命名为 %3"};
constexpr TaskLogLine RenameDirFailure{kdLog::KD_INFO, "服务器上 %1( %2 ) 文件夹重命名为 %3 失败"};
constexpr TaskLogLine DelFileStart{kdLog::KD_INFO, "开始删除服务器上的 %1( %2 ) 文件"};
constexpr TaskLogLine MoveFileStart{kdLog::KD_INFO, "开始把服务器上的 %1( %2 ) 文件移动到 %3 目录"};
constexpr TaskLogLine MoveFileSuccess{kdLog::KD_INFO, "服务器上 %1( %2 ) 文件移到 %3 目录成功"};
constexpr TaskLogLine MoveFileFailure{kdLog::KD_ERROR, "服务器上 %1( %2 ) 文件移到 %3 目录失败"};
constexpr TaskLogLine RenameFileStart{kdLog::KD_INFO, "开始把服务器上的 %1( %2 ) 文件重命名 %3"};
// A delete task whose local item is there again, or whose space root is missing, when it runs.
// A delete of a file that another client changed since the last sync: the newer version stays
// and comes down with the next server pass.
constexpr TaskLogLine DeleteStale{kdLog::KD_WARN,
                                  "服务器上的 %1( %2 ) 已被其他客户端修改，不删除，稍后下载新版本"};
// A folder removed locally holds on the service what this client never had: that stays.
constexpr TaskLogLine DeleteDirKeepsNew{
    kdLog::KD_WARN, "服务器上的 %1( %2 ) 文件夹中有本机未同步的新内容，只删除已同步的部分，稍后下载新内容"};
constexpr TaskLogLine DeleteDropped{kdLog::KD_WARN,
                                    "%1( %2 ) 在本地又出现了或同步目录不可用，不删除服务器上的对应项"};

}  // namespace UpTaskLogText
