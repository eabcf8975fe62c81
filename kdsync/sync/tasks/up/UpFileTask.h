#pragma once

// What the two upload tasks that move file contents (UpAddFileTask, UpModifyFileTask) share: the
// file record, the display name, the check of a task waiting in the to-do queue (file in use,
// cloud space), the end of a transfer (commit, record, shell) and the services they use.

#include <QString>
#include <QtGlobal>

#include <functional>
#include <string>

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/model/ITask.h"
#include "kdsync/sync/model/TaskLog.h"
#include "kdutils/FileMetaInfo.h"

class ITransfer;
class TaskProcessor;
class TransferAssistant;

class KDSYNC_EXPORT UpFileTask : public ITask {
public:
    // What the probe of a waiting file answers.
    enum ProbeResult { FileUsable = 0, FileMissing = 1, FileInUse = 2 };
    using FileProbe = std::function<ProbeResult(const QString& path)>;

    UpFileTask(TaskType type, qint64 groupId, const FileMetaInfo& info);
    ~UpFileTask() override;

    int processTodoTask() override;
    int onFileTransferFinished() override;
    std::wstring getBriefName() const override;
    const std::wstring& getAddPartPath() const override { return m_info.absPath; }

    const FileMetaInfo& fileInfo() const { return m_info; }
    // When |failure| is a refusal by the service (not a network failure): registrationForgotten.
    bool isForgottenByService(int failure) override;

    // The display name: fileName, then "." and the extension when there is one, cut to its first
    // 40 UTF-16 units followed by "..." when longer.
    static std::wstring briefNameOf(const FileMetaInfo& info);

    // Whether the file at |path| can be read now: missing (or no longer a plain file), in use (it
    // exists but cannot be opened for reading) or usable.
    static ProbeResult probeFile(const QString& path);

    // Test seams: the probe of waiting files and the processor whose transfer assistant the tasks
    // use (null restores the real probe / the processor running the task, else
    // TaskProcessor::instance()).
    static void setFileProbe(FileProbe probe);
    static void setTaskProcessor(TaskProcessor* processor);

protected:
    static TransferAssistant& assistant();
    static ITransfer& transfer();
    static std::wstring syncRoot();

    // Sets the status text |text| with %1 := the display name.
    void showStatus(const char* text);
    // The registration of |version| could not be recorded (|reason|): the service drops it, since
    // without its records the transfer could neither be resumed nor rolled back later.
    void abandonRegistration(qint64 fileId, qint64 version, int reason);
    // Continues the transfer stored for the record's id and version, once the file still matches
    // the chunks sent so far: -2 when it runs on, else why not.
    int continueStoredTransfer();
    // Asks the service for the version the task registered: true when it has no such file, or
    // no longer that version. A question that fails counts as known.
    bool registrationForgotten();
    // |r|, or KD_CANCLE when |r| is a failure and the service no longer knows the registered
    // version: the task is then dropped (OnCancel) and its file judged again by the next passes.
    int cancelIfForgotten(int r);
    // |r|, or KD_CANCLE when |r| is the service's refusal of a new content of a file whose current
    // version there is neither the base of the upload (m_baseVersion) nor the version it
    // registered: another device's content came first. The task is then dropped, the record stays
    // at the base, and the next server pass brings the other version and keeps the content here
    // as a conflict copy, at once instead of after a wait.
    int cancelIfOvertaken(int r);
    // |r| of a scan or transfer that was given up (KD_CANCLE): a file that cannot be read (a failing
    // disk, a file another program keeps from being read) waits (KD_FILEACCESSERR, its reason
    // noted) instead of being planned again at once; |r| otherwise. A file changed or gone since
    // the task was planned is not read again: the next pass judges it.
    int waitIfUnreadable(int r);
    // The bytes the upload adds to the space; the modify task answers the growth over the
    // recorded size (or a database failure through |result|).
    virtual qint64 requiredQuota(int& result) const = 0;
    // After the commit, inside the transaction of the record: what the kind adds to the records.
    virtual void afterCommit() {}

    FileMetaInfo m_info;
    // The recorded version a new content of the file is based on; 0 for a new file.
    qint64 m_baseVersion = 0;

private:
    // Whether the file's current version on the service is another than m_baseVersion and than
    // the one registered (logged); false when it cannot be told.
    bool overtakenOnService();

    // The committed version's record, the recent files and what afterCommit adds, in one
    // transaction.
    int recordCommit();

    Q_DISABLE_COPY(UpFileTask)
};

namespace UpFileLogText {

constexpr TaskLogLine TransferDone{kdLog::KD_INFO, "%1( %2 ) 文件上传完成"};

}  // namespace UpFileLogText
