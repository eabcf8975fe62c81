/*
 * Asks the user for consent, packs the log files with secrets masked into a zip and uploads it as
 * feedback. commit() runs these steps in order and returns once the upload has started, so its 0
 * does not mean the service accepted anything; that result comes later through onFeedbackCome()
 * and the feedbackFinished signal. m_handler is held from the start of an upload until its answer
 * and doubles as the busy mark. Plain copies and the archive exist on disk only for a short time,
 * inside the zip folder.
 */
#include "kdsync/core/feedback/LogFeedback.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "kdsync/ui/UiPrompter.h"
#include "kdtvsdk/CmdFeedback.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdutils/ZipWriter.h"
#include "platform/base/PrivateFiles.h"
#include "platform/log/kdLog.h"
#include "platform/log/kdSecrets.h"

const char* const LogFeedback::kTitle = "提交反馈";
const char* const LogFeedback::kText =
    "<B>当前无法正常使用？</B><br/><br/>您可以向“Tervio”工作人员提交本地的运行日志文件，这不<br>"
    "会涉及您的私人文件。<br/><br/>工作人员会尽快定位问题，并与您取得联系。确定提交吗？"
    "<br/><br/>提交的内容：日志文件夹中的运行日志和错误报告；不包括数据库、登录令牌和密码。";
const char* const LogFeedback::kSubmitButton = "提交";
const char* const LogFeedback::kCancelButton = "取消";
const char* const LogFeedback::kDescription = "Win_Logs_Feedback";
const char* const LogFeedback::kFeedbackType = "1";
const char* const LogFeedback::kSuccessText = "您的反馈提交成功";
const char* const LogFeedback::kFailureText = "由于网络原因，您的反馈提交失败，请稍后再试";
const char* const LogFeedback::kRedacted = "********";

namespace {

const char* const kCategory = "kdsync";

}  // namespace

LogFeedback::LogFeedback(QObject* parent) : QObject(parent) {}

LogFeedback::~LogFeedback() = default;

// Characters outside ASCII letters, digits and ". - _ @" become "_", so an account cannot add a
// path separator to the name. Account "a/b:c" at 2024-01-02 03:04:05 gives
// "a_b_c_20240102030405_Logs_ForWin.zip".
QString LogFeedback::archiveName(const QString& account, const QDateTime& when) {
    QString safe;
    for (const QChar c : account) {
        const bool plain = (c.unicode() < 0x80 && c.isLetterOrNumber()) || c == QLatin1Char('.') ||
                           c == QLatin1Char('-') || c == QLatin1Char('_') || c == QLatin1Char('@');
        safe += plain ? c : QLatin1Char('_');
    }
    if (safe.isEmpty() || safe == QLatin1String(".") || safe == QLatin1String("..")) {
        safe = QStringLiteral("user");
    }
    return safe + QLatin1Char('_') + when.toString(QStringLiteral("yyyyMMddhhmmss")) +
           QStringLiteral("_Logs_ForWin.zip");
}

QString LogFeedback::resultText(int result) {
    return QString::fromUtf8(result == 0 ? kSuccessText : kFailureText);
}

bool LogFeedback::CreateLogZipFileFoldIfNotExist(const QString& folder) {
    return kdfs::ensurePrivateFolder(folder) && kdfs::isPrivateFolder(folder);
}

QString LogFeedback::GetLogZipFileAbsPath(const QString& folder) const {
    return folder + QLatin1Char('/') + archiveName(m_account, m_time);
}

// Each file is read whole, masked, written as a "_back" copy and added from there, because ZipAdd
// takes a path and the original must not go in unmasked. The entry keeps the original file name.
// Subfolders are not entered, so the zip folder below the logs never packs itself.
bool LogFeedback::buildArchive(const QString& logFolder, const QString& archive, const QStringList& secrets) {
    const QString zipFolder = QFileInfo(archive).absolutePath();
    const std::wstring archiveWide = archive.toStdWString();
    HZIP zip = CreateZip(archiveWide.c_str(), nullptr);
    if (!zip) {
        return false;
    }
    bool ok = true;
    // Links are left out: a link in the log folder could name any file the user can read.
    const QFileInfoList files =
        QDir(logFolder).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Name);
    for (const QFileInfo& file : files) {
        QFile in(file.absoluteFilePath());
        // An unreadable log is skipped and does not fail the archive; a failed copy or ZipAdd, in
        // contrast, ends the whole build.
        if (!in.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QByteArray bytes = kdLog::redactSecrets(in.readAll(), secrets);
        in.close();
        // The copy lies in the private zip folder, not beside the logs.
        const QString copy = zipFolder + QLatin1Char('/') + file.fileName() + QStringLiteral("_back");
        // A failed write may leave part of a copy behind, hence the removal before leaving the
        // loop.
        if (!kdfs::writePrivateFile(copy, bytes)) {
            QFile::remove(copy);
            ok = false;
            break;
        }
        const std::wstring entry = file.fileName().toStdWString();
        const std::wstring source = copy.toStdWString();
        ok = ZipAdd(zip, entry.c_str(), source.c_str()) == KD_ZIP_OK;
        QFile::remove(copy);
        if (!ok) {
            break;
        }
    }
    // CloseZipZ stands first so that it runs even after an earlier failure; with "ok &&" in front,
    // the short circuit would leave the zip open.
    ok = CloseZipZ(zip) == KD_ZIP_OK && ok;
    // An incomplete archive must not remain where it could be taken for a finished one.
    if (!ok) {
        QFile::remove(archive);
    }
    return ok;
}

int LogFeedback::commit(UiPrompter& prompter, const LogFeedbackOptions& options) {
    const int answer = prompter.question(QString::fromUtf8(kTitle), QString::fromUtf8(kText),
                                         QString::fromUtf8(kSubmitButton), QString::fromUtf8(kCancelButton));
    if (answer != 0) {
        return kDeclined;
    }
    // Set by UploadAndDelLogZipFile() and emptied when the answer comes or the start fails.
    if (m_handler) {
        // One upload at a time; nothing is built meanwhile.
        return kBusy;
    }
    const QString logFolder = options.logFolder.isEmpty() ? kdLog::defaultLogDir() : options.logFolder;
    const QString zipFolder = logFolder + QStringLiteral("/zip");
    QStringList secrets = options.secrets;
    // The session token is added to the caller's list, so it is masked even if the caller did not
    // name it.
    secrets << TervioAPI::getToken();
    // GetLogZipFileAbsPath() builds the name from these two members, so both must be set before it
    // is called.
    m_account = options.account;
    m_time = options.now ? options.now() : QDateTime::currentDateTime();
    const QString archive = GetLogZipFileAbsPath(zipFolder);
    if (!CreateLogZipFileFoldIfNotExist(zipFolder) || !buildArchive(logFolder, archive, secrets)) {
        kdLog::logText(kCategory, 300, QStringLiteral("反馈日志压缩包生成失败"));
        return kNoArchive;
    }
    return UploadAndDelLogZipFile(archive);
}

// The archive is loaded into memory and deleted before the upload begins, so no outcome of the
// upload leaves it on disk. The handler gets the bytes, and the name is taken from the path string
// alone.
int LogFeedback::UploadAndDelLogZipFile(const QString& path) {
    QFile file(path);
    QByteArray bytes;
    if (file.open(QIODevice::ReadOnly)) {
        bytes = file.readAll();
        file.close();
    }
    QFile::remove(path);
    QString description = QString::fromUtf8(kDescription);
    QString type = QString::fromUtf8(kFeedbackType);
    QString name = QFileInfo(path).fileName();
    m_handler = std::make_unique<CFeedBackHandler>(TervioAPI::getUserId(), description, type, name, bytes);
    connect(m_handler.get(), &CFeedBackHandler::feedBackComeSingnal, this, &LogFeedback::onFeedbackCome);
    const int started = TervioAPI::getInstance().feedBackDumpFile(m_handler.get());
    // Releasing the handler clears the busy mark, so the user can try again at once. The caller
    // learns of this failure from the return value.
    if (started != 0) {
        m_handler.reset();
        return started;
    }
    return 0;
}

void LogFeedback::onFeedbackCome(int result) {
    // The handler is released after its signal has been delivered.
    if (m_handler) {
        // This runs inside the handler's own signal, so deleting it directly would destroy the
        // sender in mid-emission. release() gives up ownership first, or the object would be
        // deleted twice.
        m_handler.release()->deleteLater();
    }
    // Emitted last, when m_handler is already empty: a slot that calls commit() again is not
    // turned away as busy.
    emit feedbackFinished(result);
}
