/*
 * Renames the file on the service, then its record, and finally notes the rename in SentRenames. A
 * refused request is sent once more when the service holds another version. Name and extension
 * travel separately to the service and the database, while paths and log lines use the joined
 * name.
 */
#include "kdsync/sync/tasks/up/UpRenameFileTask.h"

#include "kddb/IDBAccessor.h"
#include "kdsync/sync/SyncDatabase.h"
#include "kdsync/sync/analyze/SaveByRename.h"
#include "kdsync/sync/model/TaskLog.h"
#include "kdsync/sync/tasks/up/UpTaskSupport.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdutils/Conversions.h"
#include "kdutils/PathRules.h"

namespace {

// "report" and "pdf" give "report.pdf"; "Makefile" with an empty extension stays "Makefile",
// without a trailing dot.
std::wstring fullName(const std::wstring& name, const std::wstring& extension) {
    return extension.empty() ? name : name + L"." + extension;
}

}  // namespace

UpRenameFileTask::UpRenameFileTask(qint64 groupId, qint64 fileId, qint64 version, const std::wstring& oldPath,
                                   const std::wstring& newName, const std::wstring& newExtension)
    : UpPathChangeTask(UpRenameFile, groupId, oldPath, getDirPath(oldPath) + fullName(newName, newExtension)),
      m_fileId(fileId),
      m_version(version),
      m_newName(newName),
      m_newExtension(newExtension),
      m_newFullName(fullName(newName, newExtension)) {}

UpRenameFileTask::~UpRenameFileTask() = default;

int UpRenameFileTask::processTask() {
    logTask2(UpTaskLogText::RenameFileStart, m_oldPath, m_fileId, m_newFullName);
    setStatusText(UpTask::statusText());
    TervioAPI& api = TervioAPI::getInstance();
    int r = api.renameFile(groupId, m_fileId, m_version, ToQstr(m_newName), ToQstr(m_newExtension));
    // Another client changed the file meanwhile: the new name is given to its newer version, which
    // then comes down under that name (the record keeps the old version until it has).
    qint64 current = 0;
    // |r| is overwritten only by this second attempt; if the service has no other version, the
    // first code is answered.
    if (r != KD_OK && UpTask::newerOnServer(groupId, m_fileId, m_version, current))
        r = api.renameFile(groupId, m_fileId, current, ToQstr(m_newName), ToQstr(m_newExtension));
    if (r != KD_OK)
        return r;
    // The record is updated with the version this client has, even when the request that succeeded
    // carried |current|.
    const int done =
        changeDone(syncDB()->renameFileRecord(m_fileId, m_version, ToQstr(m_oldPath), ToQstr(m_newName),
                                              ToQstr(m_newExtension), ToQstr(m_newPath)));
    // Noted only when service and record both have the new name; after a database failure the
    // rename is still to be repeated.
    if (done == KD_OK)
        SentRenames::instance().note(groupId, m_fileId, m_oldPath, m_newPath);
    return done;
}

void UpRenameFileTask::OnSucceed() {
    addRecentFiles();
    logTask2(TaskLogText::UpRenameFileSuccess, m_oldPath, m_fileId, m_newFullName);
}

void UpRenameFileTask::OnFailed() {
    logTask2(TaskLogText::UpRenameFileFailure, m_oldPath, m_fileId, m_newFullName);
}
