#pragma once

// What the download tasks that change folders and move or delete files share: the status text,
// short names, the space's folders and the server path of a local path.
//
// Every path a task works on must lie strictly inside its space's root folder (a plain absolute
// path: no "." or ".." components), so that a server change can never reach outside the sync
// root or into another space; a task whose path fails the test does nothing.

#include <QString>
#include <QtGlobal>

#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "kdsync/kdsync_global.h"

class DownloadTaskFactory;
class ITask;

namespace downtask {

// The status text of a running download task.
KDSYNC_EXPORT QString statusText();

// |name| cut to its first 40 UTF-16 code units followed by "..." when it is longer (a character
// made of two units is never cut in half).
KDSYNC_EXPORT std::wstring briefName(const std::wstring& name);

// The local folder of space |groupId| ("" for a space that is no longer known), the sync root and
// the cache folder (both "" while no sync root is set).
KDSYNC_EXPORT std::wstring spaceRoot(qint64 groupId);
KDSYNC_EXPORT std::wstring syncRoot();
KDSYNC_EXPORT std::wstring cacheDir();

// What sits at a path, links not followed.
enum class Entry { None, Folder, File, Other };
KDSYNC_EXPORT Entry entryAt(const std::wstring& path);

// True when the space's root folder |root| is known and exists (the sync root may be reached
// through a link of the user's set-up).
KDSYNC_EXPORT bool spaceRootExists(const std::wstring& root);

// True when |path| belongs to space |groupId|: a plain absolute path strictly inside the space's
// root folder, and, for the personal space (whose folder is the sync root), outside the team-area
// folder and the cache folder, which hold other spaces and the client's own files.
KDSYNC_EXPORT bool isInsideSpace(const std::wstring& path, qint64 groupId);

// True when a move or rename of |oldPath| to |newPath| under the name |newName| stays inside
// space |groupId| and |newName| is a plain name; the refusal is logged otherwise.
KDSYNC_EXPORT bool mayRelocate(const std::wstring& oldPath, const std::wstring& newPath,
                               const std::wstring& newName, qint64 groupId);

// The server path of |path| in space |groupId|: |path| from the last character of the space's
// root on, so it begins with '/'. False (and |out| untouched) when |path| is not inside the space.
KDSYNC_EXPORT bool serverPathOf(const std::wstring& path, qint64 groupId, std::wstring& out);

// |path| without one trailing '/'.
KDSYNC_EXPORT std::wstring withoutSlash(const std::wstring& path);

// The full name of a file: |fileName|, then "." and |extension| when that is not empty; and the
// reverse split of a full name at its last '.'.
KDSYNC_EXPORT std::wstring fullFileName(const std::wstring& fileName, const std::wstring& extension);
KDSYNC_EXPORT void splitFileName(const std::wstring& fullName, std::wstring& fileName,
                                 std::wstring& extension);

// Logs one line of the category "kdsync".
KDSYNC_EXPORT void log(int priority, const QString& text);
// |path| for a log line (control characters escaped).
KDSYNC_EXPORT QString logPath(const std::wstring& path);

// The factory that builds the file downloads of a split move or rename (the engine's download task
// factory, installed when the engine starts; not owned). Without one nothing is split.
KDSYNC_EXPORT void setSplitTaskFactory(DownloadTaskFactory* factory);
KDSYNC_EXPORT DownloadTaskFactory* splitTaskFactory();

// Appends |task| to |queue|, which owns it from then on (the hand-over of a split to the task
// processor).
KDSYNC_EXPORT void appendTask(std::deque<ITask*>& queue, std::unique_ptr<ITask> task);

// Appends a new task of type T built from |args|.
template <class T, class... Args>
void appendTask(std::deque<ITask*>& queue, Args&&... args) {
    appendTask(queue, std::unique_ptr<ITask>(std::make_unique<T>(std::forward<Args>(args)...)));
}

}  // namespace downtask
