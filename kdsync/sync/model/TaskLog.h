#pragma once

// Log lines of the task classes. A line is built from one fixed text whose %1 is the item's path,
// %2 its id and %3 a target path or new name, and goes to the category "kdsync".
//
// The path and the id are put in with one substitution pass, so a name that holds "%1" or "%2"
// stays as it is, and control characters and line breaks in names are written escaped ("\n",
// "\x01"), so that a file name can neither change nor forge a log line.

#include <QString>
#include <QtGlobal>

#include <string>

#include "kdsync/kdsync_global.h"
#include "platform/log/kdLog.h"

// The number in decimal, a minus sign for negative values.
KDSYNC_EXPORT QString int64ToQString(const qint64& value);
// |text| (UTF-8) with %1 := |path| and %2 := |id|.
KDSYNC_EXPORT std::string formatTaskLogText(const std::string& text, const std::wstring& path,
                                            const qint64& id);
// The same with %3 := |path2|.
KDSYNC_EXPORT std::string formatTaskLogText2(const std::string& text, const std::wstring& path,
                                             const qint64& id, const std::wstring& path2);

// One fixed log line of a task class and its priority.
struct TaskLogLine {
    int priority;
    const char* text;
};

// Writes |line| with its path and id (and second path) to the category "kdsync".
KDSYNC_EXPORT void logTask(const TaskLogLine& line, const std::wstring& path, const qint64& id);
KDSYNC_EXPORT void logTask2(const TaskLogLine& line, const std::wstring& path, const qint64& id,
                            const std::wstring& path2);

// The fixed lines, by class and event.
namespace TaskLogText {

constexpr TaskLogLine DownDelDirStart{kdLog::KD_INFO, "开始删除本地的 %1( %2 ) 文件夹"};
constexpr TaskLogLine DownDelDirSuccess{kdLog::KD_INFO, "本地 %1( %2 ) 文件夹已删除"};
constexpr TaskLogLine DownDelDirFailure{kdLog::KD_INFO, "本地 %1( %2 ) 文件夹删除失败"};
constexpr TaskLogLine DownMoveDirSuccess{kdLog::KD_INFO, "本地 %1( %2 ) 文件夹已移到 %3 目录"};
constexpr TaskLogLine DownMoveDirFailure{kdLog::KD_WARN, "本地 %1( %2 ) 文件夹移到 %3 目录失败"};
constexpr TaskLogLine DownRenameDirSuccess{kdLog::KD_INFO, "本地 %1( %2 ) 文件夹已重命名为 %3"};
constexpr TaskLogLine DownRenameDirFailure{kdLog::KD_WARN, "本地 %1( %2 ) 文件夹重命名为 %3 失败,任务退化"};
constexpr TaskLogLine DownDelFileSuccess{kdLog::KD_INFO, "本地 %1( %2 ) 文件已删除"};
constexpr TaskLogLine DownDelFileFailure{kdLog::KD_INFO, "本地 %1( %2 ) 文件删除失败"};
constexpr TaskLogLine DownMoveFileSuccess{kdLog::KD_INFO, "本地 %1( %2 ) 文件已移到 %3 目录"};
constexpr TaskLogLine DownMoveFileFailure{kdLog::KD_INFO, "本地 %1( %2 ) 文件移到 %3 目录失败,任务退化"};
constexpr TaskLogLine DownRenameFileStart{kdLog::KD_INFO, "开始把本地的 %1( %2 ) 文件重命名 %3"};
constexpr TaskLogLine DownRenameFileSuccess{kdLog::KD_INFO, "本地 %1( %2 ) 文件已重命名为 %3"};
constexpr TaskLogLine DownRenameFileFailure{kdLog::KD_WARN, "本地 %1( %2 ) 文件重命名为 %3 失败,任务退化"};
constexpr TaskLogLine UpDelDirStart{kdLog::KD_INFO, "开始删除服务器上的 %1( %2 ) 文件夹"};
constexpr TaskLogLine UpDelDirSuccess{kdLog::KD_INFO, "服务器上 %1( %2 )  文件夹删除成功"};
constexpr TaskLogLine UpDelDirFailure{kdLog::KD_ERROR, "服务器上 %1( %2 ) 文件夹删除失败"};
constexpr TaskLogLine UpDelFileSuccess{kdLog::KD_INFO, "服务器上 %1( %2 ) 文件已删除"};
constexpr TaskLogLine UpDelFileFailure{kdLog::KD_INFO, "服务器上 %1( %2 ) 文件删除失败"};
constexpr TaskLogLine UpMoveDirSuccess{kdLog::KD_INFO, "服务器上 %1( %2 ) 文件夹移到 %3 目录成功"};
constexpr TaskLogLine UpMoveDirFailure{kdLog::KD_ERROR, "服务器上 %1( %2 ) 文件夹移到 %3 目录失败"};
constexpr TaskLogLine UpRenameFileSuccess{kdLog::KD_INFO, "服务器上 %1( %2 ) 文件已重命名为 %3 "};
constexpr TaskLogLine UpRenameFileFailure{kdLog::KD_INFO, "服务器上 %1( %2 ) 文件重命名为 %3 失败"};

}  // namespace TaskLogText
