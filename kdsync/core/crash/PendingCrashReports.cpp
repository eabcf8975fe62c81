/*
 * Collects the crash reports left in a folder, asks the user once about all of them and then
 * removes them whichever button was chosen. offer() blocks on the answer, while offerLater() gives
 * the prompter a callback. Both list the files before asking and pass that same list to
 * handleAnswer(), so a report written while the question is open is neither sent nor deleted.
 * send() turns the asynchronous feedback call into a blocking one with a local event loop, so
 * other events of the thread are still handled during the wait.
 */
#include "kdsync/core/crash/PendingCrashReports.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>

#include "kdsync/ui/UiPrompter.h"
#include "kdtvsdk/CmdFeedback.h"
#include "kdtvsdk/TervioAPI.h"
#include "platform/log/kdLog.h"

namespace kdcrash {

const char* const PendingCrashReports::kTitle = "发送错误报告";
const char* const PendingCrashReports::kText =
    "Tervio上次运行时意外退出，留下了 %1 份错误报告。<br/><br/>"
    "报告只包含程序和系统的版本、出错的信号和地址以及调用栈，不包含您的文件、账号或密码。<br/><br/>"
    "是否将报告发送给“Tervio”工作人员？无论是否发送，报告都会被删除。";
const char* const PendingCrashReports::kSendButton = "发送";
const char* const PendingCrashReports::kSkipButton = "不发送";
const char* const PendingCrashReports::kDescription = "Win_tervio_dump";
const char* const PendingCrashReports::kFeedbackType = "0";

namespace {

const char* const kCategory = "kdsync";

}  // namespace

QStringList PendingCrashReports::reports() const {
    // Whatever matches here ends up deleted, so the pattern must stay in step with appendName() in
    // CrashHandler.cpp. "PC01_2013-5-7 9.3.12 (2).txt" matches; "notes.txt" passes the *.txt
    // filter below but not this. Two digits in the brackets are enough because the handler stops
    // at 99.
    static const QRegularExpression kName(QStringLiteral(
        "^.*\\d{4,}-\\d{1,2}-\\d{1,2} \\d{1,2}\\.\\d{1,2}\\.\\d{1,2}( \\(\\d{1,2}\\))?\\.txt$"));
    QStringList out;
    const QFileInfoList entries = QDir(m_folder).entryInfoList(QStringList() << QStringLiteral("*.txt"),
                                                               QDir::Files | QDir::NoSymLinks, QDir::Name);
    for (const QFileInfo& info : entries) {
        if (kName.match(info.fileName()).hasMatch()) {
            out << info.absoluteFilePath();
        }
    }
    return out;
}

int PendingCrashReports::send(const QString& path, int waitMs) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return -41;
    }
    // Read at most one byte past the limit: a report that grows after a size check is still cut.
    QByteArray bytes = file.read(kMaxReportBytes + 1);
    file.close();
    // A file of exactly 1048576 bytes still goes out; one more byte gives -41, the same code as a
    // file that cannot be opened.
    if (bytes.size() > kMaxReportBytes) {
        return -41;
    }
    QString description = QString::fromUtf8(kDescription);
    QString type = QString::fromUtf8(kFeedbackType);
    QString name = QFileInfo(path).fileName();
    // The handler must live until its answer, which may come after this wait has given up: it
    // deletes itself then.
    auto* handler = new CFeedBackHandler(TervioAPI::getUserId(), description, type, name, bytes);
    QObject::connect(handler, &CFeedBackHandler::feedBackComeSingnal, handler, &QObject::deleteLater);
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    // Stays -45 unless the answer arrives: the timeout only quits the loop and leaves this value
    // alone.
    int result = -45;
    // The lambda holds references to locals of this call, so the loop must remain its context
    // object; otherwise a late answer would write into a dead stack frame.
    QObject::connect(handler, &CFeedBackHandler::feedBackComeSingnal, &loop, [&loop, &result](int r) {
        result = r;
        loop.quit();
    });
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    const int started = TervioAPI::getInstance().feedBackDumpFile(handler);
    // The call did not start, so the handler is deleted here instead of being left to wait for its
    // signal.
    if (started != 0) {
        delete handler;
        return started;
    }
    limit.start(waitMs);
    loop.exec();
    // Without an answer in time the handler stays until its answer comes; the connection to the
    // loop ends with the loop.
    return result;
}

namespace {

// Answer 0 is the send button, the first one given to the prompter. Reports go one after another,
// so three of them with a limit of 30000 ms can take about 90 seconds.
int handleAnswer(const QStringList& files, int answer, int waitMs) {
    int accepted = 0;
    for (const QString& path : files) {
        if (answer == 0) {
            const int result = PendingCrashReports::send(path, waitMs);
            if (result == 0) {
                ++accepted;
            }
            kdLog::logText(kCategory, result == 0 ? 600 : 300,
                           QStringLiteral("错误报告 %1 发送结果：%2")
                               .arg(kdLog::escapeControls(QFileInfo(path).fileName()))
                               .arg(result));
        }
        // Outside the branch on purpose: a declined report goes too, and so does one whose sending
        // failed, so nothing is offered a second time.
        QFile::remove(path);
    }
    return accepted;
}

}  // namespace

int PendingCrashReports::offer(UiPrompter& prompter, int waitMs) {
    const QStringList files = reports();
    if (files.isEmpty()) {
        return 0;
    }
    const int answer =
        prompter.question(QString::fromUtf8(kTitle), QString::fromUtf8(kText).arg(files.size()),
                          QString::fromUtf8(kSendButton), QString::fromUtf8(kSkipButton));
    return handleAnswer(files, answer, waitMs);
}

void PendingCrashReports::offerLater(UiPrompter& prompter, QObject* context, int waitMs) {
    const QStringList files = reports();
    if (files.isEmpty()) {
        return;
    }
    // The callback copies the list and the limit and does not capture this object, which may
    // therefore be gone by the time the user answers.
    prompter.ask(QString::fromUtf8(kTitle), QString::fromUtf8(kText).arg(files.size()),
                 QString::fromUtf8(kSendButton), QString::fromUtf8(kSkipButton), context,
                 [files, waitMs](int answer) { handleAnswer(files, answer, waitMs); });
}

}  // namespace kdcrash
