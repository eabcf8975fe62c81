#pragma once

// Crash reports left by an earlier run (CrashHandler.h) are offered to the user at the next
// start: only when the user agrees are they sent to the service as feedback (command 9800); they
// are deleted afterwards either way. Every wait for the service has a time limit.

#include <QString>
#include <QStringList>

#include "kdsync/kdsync_global.h"

class QObject;
class UiPrompter;

namespace kdcrash {

class KDSYNC_EXPORT PendingCrashReports {
public:
    // The question to the user; the number of reports replaces %1.
    static const char* const kTitle;
    static const char* const kText;
    static const char* const kSendButton;
    static const char* const kSkipButton;
    // What the service is told about the file.
    static const char* const kDescription;
    static const char* const kFeedbackType;
    // Larger files are not reports of the handler and are never sent.
    static constexpr qint64 kMaxReportBytes = 1024 * 1024;

    explicit PendingCrashReports(const QString& folder) : m_folder(folder) {}

    // The report files of the folder, oldest name first.
    QStringList reports() const;

    // Asks once when there are reports; sends each (waiting at most |waitMs| for each answer) when
    // the user agrees. Every report is deleted after the question, sent or not. Returns the number
    // of reports the service accepted.
    int offer(UiPrompter& prompter, int waitMs = 30000);
    // The same without waiting for the user: the question stays open while the client goes on;
    // the reports are sent (or not) and deleted once it is answered, while |context| exists. A
    // question closed by the client's end counts as "no".
    void offerLater(UiPrompter& prompter, QObject* context, int waitMs = 30000);

    // Sends one report file and waits at most |waitMs| for the answer; the service's result, or
    // -45 when no answer came in time.
    static int send(const QString& path, int waitMs);

private:
    QString m_folder;
};

}  // namespace kdcrash
