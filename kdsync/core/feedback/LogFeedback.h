#pragma once

// Sending the log files to the service as feedback (command 9800, "Win_Logs_Feedback", type
// "1"), only after the user agreed. The archive holds the files directly in the log folder and
// nothing else: never the database, never a symbolic link or what it points to, and the copies are
// cleared of every secret the client holds (kdLog::redactSecrets: the tokens, the password while it
// is known, the codes, the share password, the stream login) and of the values of pairs whose key
// names a secret. At most one upload runs at a time; a second command meanwhile builds nothing.
// The archive is deleted as soon as the upload has taken its bytes.

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "kdsync/kdsync_global.h"

class CFeedBackHandler;
class UiPrompter;

struct KDSYNC_EXPORT LogFeedbackOptions {
    // The log folder; empty: the client's (kdLog::defaultLogDir()).
    QString logFolder;
    // The account, part of the archive's name.
    QString account;
    // Texts blanked out of every file sent besides the secrets held at the moment (kdSecrets.h);
    // the current access token is always among them.
    QStringList secrets;
    // The time stamp of the archive's name; empty: the current local time.
    std::function<QDateTime()> now;
};

class KDSYNC_EXPORT LogFeedback : public QObject {
    Q_OBJECT
public:
    static const char* const kTitle;
    static const char* const kText;
    static const char* const kSubmitButton;
    static const char* const kCancelButton;
    static const char* const kDescription;
    static const char* const kFeedbackType;
    static const char* const kSuccessText;
    static const char* const kFailureText;
    // What replaces a secret in the files sent.
    static const char* const kRedacted;

    // Results of commit besides the start result of the upload (0).
    enum CommitResult { kDeclined = 1, kBusy = 2, kNoArchive = 3 };

    explicit LogFeedback(QObject* parent = nullptr);
    ~LogFeedback() override;

    // The archive's name: account (only letters, digits, '.', '-', '_' and '@' kept; others become
    // '_'), "_", the time as yyyyMMddhhmmss, "_Logs_ForWin.zip".
    static QString archiveName(const QString& account, const QDateTime& when);
    // The balloon text of an upload's result.
    static QString resultText(int result);

    // Writes the archive |archive| of the files directly in |logFolder| (no links), each cleared
    // of the secrets held and of |secrets|. False (and no archive left) when it could not be made.
    static bool buildArchive(const QString& logFolder, const QString& archive, const QStringList& secrets);

    // Asks the user; when agreed, builds the archive and starts its upload. 0 when the upload
    // started (feedbackFinished follows), else a CommitResult or the API client's refusal.
    int commit(UiPrompter& prompter, const LogFeedbackOptions& options);
    bool isUploading() const { return m_handler != nullptr; }

signals:
    void feedbackFinished(int result);

private:
    // Makes the private zip folder |folder| when it does not exist; false when it cannot be had.
    static bool CreateLogZipFileFoldIfNotExist(const QString& folder);
    // The archive's path in the zip folder |folder|: account and time of the command's options.
    QString GetLogZipFileAbsPath(const QString& folder) const;
    // Starts the upload of the archive |path| and deletes it; 0 or the API client's refusal.
    int UploadAndDelLogZipFile(const QString& path);
    void onFeedbackCome(int result);

    std::unique_ptr<CFeedBackHandler> m_handler;
    QString m_account;
    QDateTime m_time;
};
