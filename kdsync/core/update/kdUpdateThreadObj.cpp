/*
 * Asks the update service for a newer client, downloads the package and records it for the next
 * start. A timer or start() runs checkNewAppSlot(), which calls getServerFileInfo() to fill
 * m_fileInfo and, for a newer version of an accepted type, downloadNewApp() and savePackage(),
 * both of which read it. Requests wait in a nested event loop, so slots can run in the middle of a
 * check; m_checking and m_stopped guard against that. The kdupdate functions need no checker
 * object: they check the recorded package again and build the command that starts it.
 */
#include "kdsync/core/update/kdUpdateThreadObj.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <QVariant>
#include <memory>

#include "kddb/IDBAccessor.h"
#include "kdsync/core/ReplyLimit.h"
#include "kdsync/core/addresses/ServiceAddressTable.h"
#include "kdsync/core/kdMomentLoop.h"
#include "kdsync/sync/SyncDatabase.h"
#include "kdtvsdk/LowDelay.h"
#include "kdutils/Config.h"
#include "kdutils/Conversions.h"
#include "platform/base/PrivateFiles.h"
#include "platform/log/kdLog.h"

const char* const kdUpdateThreadObj::kPackageExtension = "run";
const char* const kdUpdateThreadObj::kDebianPackageExtension = "deb";
const wchar_t* const kdUpdateThreadObj::kConfigSection = L"NewVer";
const wchar_t* const kdUpdateThreadObj::kPathKey = L"TervioInstPackagPath";
const wchar_t* const kdUpdateThreadObj::kSizeKey = L"TervioInstPackagSize";
const wchar_t* const kdUpdateThreadObj::kDigestKey = L"TervioInstPackagSha256";
const char* const kdUpdateThreadObj::kDescriptionKey = "fixBugListDescription";

namespace {

const char* const kCategory = "kdUpdateThreadObj";

std::wstring configArg(const QString& file) {
    return file.toStdWString();
}

// The result points into |file|, so callers keep the wide string in a local variable until the
// configuration call has returned.
const wchar_t* configPtr(const std::wstring& file) {
    return file.empty() ? nullptr : file.c_str();
}

// The buffer is zeroed first, so it reads as an empty string if nothing is written into it.
QString readConfig(const wchar_t* key, const QString& file) {
    const std::wstring f = configArg(file);
    wchar_t value[1024] = {0};
    getConfig(kdUpdateThreadObj::kConfigSection, key, value, 1024, configPtr(f));
    return QString::fromWCharArray(value);
}

bool writeConfig(const wchar_t* key, const QString& value, const QString& file) {
    const std::wstring f = configArg(file);
    const std::wstring v = value.toStdWString();
    return setConfig(kdUpdateThreadObj::kConfigSection, key, v.c_str(), configPtr(f)) != 0;
}

QByteArray sha256Hex(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

}  // namespace

// The timer is a child, so it moves along when this object is moved to another thread. The type is
// registered so that statusMessageReport can carry it through a queued connection.
kdUpdateThreadObj::kdUpdateThreadObj(const UpdateCheckerOptions& options, QObject* parent)
    : QObject(parent), m_checkTimer(new QTimer(this)), m_options(options) {
    qRegisterMetaType<StatusMsgType>("StatusMsgType");
}

kdUpdateThreadObj::~kdUpdateThreadObj() = default;

bool kdUpdateThreadObj::isAcceptedExtension(const QString& extension) {
    return extension == QLatin1String(kPackageExtension) ||
           extension == QLatin1String(kDebianPackageExtension);
}

QString kdUpdateThreadObj::packageFileName(const QString& version, const QString& extension) {
    const CAppVersion v(version.toStdString());
    return QStringLiteral("tervio-update-%1.%2.%3.%4.%5")
        .arg(v.getMajor())
        .arg(v.getMinor())
        .arg(v.getBuild())
        .arg(v.getRevision())
        .arg(isAcceptedExtension(extension) ? extension : QLatin1String(kPackageExtension));
}

QString kdUpdateThreadObj::packageFolder() const {
    return m_options.packageFolder.isEmpty() ? kdupdate::defaultPackageFolder() : m_options.packageFolder;
}

QString kdUpdateThreadObj::errorText(int code) {
    switch (code) {
        case kCannotWrite:
        case kDownloadFailed:
            return QStringLiteral("下载新版本失败，请稍候再试");
        case kDamaged:
            return QStringLiteral("新安装程序损坏，请稍候再试");
        case kNetworkError:
            return QStringLiteral("无法连接到Tervio服务器，请检查网络连接");
        case kBadJson:
            return QStringLiteral("与服务器通信异常，请检查网络连接");
        default:
            return QString();
    }
}

bool kdUpdateThreadObj::isTimerActive() const {
    return m_checkTimer->isActive();
}

// Made on first use rather than in the constructor, so the manager belongs to the thread that runs
// the checks. The low-delay setting comes before the manager is created.
QNetworkAccessManager& kdUpdateThreadObj::network() {
    if (!m_network) {
        kdlowdelay::enableForQtNetwork();
        m_network = new QNetworkAccessManager(this);
    }
    return *m_network;
}

// Runs a nested event loop until the reply finishes or the time is up. m_reply is set only during
// that loop, which is how stop() finds the request to abort.
bool kdUpdateThreadObj::waitFor(QNetworkReply* reply, int ms) {
    if (!reply->isFinished()) {
        kdMomentLoop loop(ms);
        connect(reply, &QNetworkReply::finished, &loop, &kdMomentLoop::quit);
        m_reply = reply;
        loop.exec();
        m_reply = nullptr;
    }
    // An aborted reply also counts as finished, so m_stopped is tested as well; otherwise a
    // request ended by stop() would pass for a completed one.
    if (!reply->isFinished() || m_stopped) {
        reply->abort();
        return false;
    }
    return true;
}

void kdUpdateThreadObj::start() {
    m_checkTimer->setInterval(m_options.checkIntervalMs);
    m_checkTimer->setSingleShot(false);
    // The unique connection keeps a second start() from making each timeout run the check twice.
    connect(m_checkTimer, &QTimer::timeout, this, &kdUpdateThreadObj::checkNewAppSlot,
            Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
    enableTimer(true);
    // The first check runs at once instead of after a full interval. The timer is started before
    // it because this call returns only when the check is over.
    checkNewAppSlot();
}

// Has to run in this object's thread, since it touches the timer and the network objects directly.
void kdUpdateThreadObj::stop() {
    m_stopped = true;
    m_checkTimer->stop();
    if (m_reply) {
        // Aborting emits finished, which ends the loop in waitFor() and lets the running check
        // unwind.
        m_reply->abort();
    }
    // The network objects belong to this thread: they go here, not after the thread has ended.
    if (m_network && !m_checking) {
        // During a check this call comes from inside the nested loop, and the functions below it
        // on the stack still own a reply of this manager. Deleting the manager then would destroy
        // that reply under them.
        delete m_network;
        m_network = nullptr;
    }
}

// After stop() the timer can't be turned on again, even by a download that returns later and calls
// enableTimer(true).
void kdUpdateThreadObj::enableTimer(bool on) {
    if (!on || m_stopped) {
        m_checkTimer->stop();
    } else if (!m_checkTimer->isActive()) {
        m_checkTimer->start();
    }
}

void kdUpdateThreadObj::checkNewAppSlot() {
    // The waits below run the thread's events: a check that arrives meanwhile is dropped instead
    // of starting a second request or download inside the first.
    if (m_checking || m_stopped) {
        return;
    }
    m_checking = true;
    int code = getServerFileInfo();
    if (code != kInfoReceived) {
        updateErrorText(code);
    } else if (CAppVersion(m_options.currentVersion.toStdString()) < m_fileInfo.version.toStdString()) {
        if (isAcceptedExtension(m_fileInfo.extension)) {
            // A download may take up to ten minutes by default. Stopping the timer avoids useless
            // timeouts, and starting it again afterwards counts a full interval from the end of
            // the download.
            enableTimer(false);
            code = downloadNewApp();
            enableTimer(true);
        } else {
            // This code has no error text, so an announcement with another extension passes
            // without a message.
            updateErrorText(kInfoReceived);
        }
    }
    // Cleared before the signal, so a directly connected slot may start the next check.
    m_checking = false;
    emit checkFinished(code);
}

// Replaces m_fileInfo only when it returns kInfoReceived; after any other code the previous
// announcement is still there.
int kdUpdateThreadObj::getServerFileInfo() {
    const QString url = m_options.checkUrl.isEmpty() ? g_strUpdateBaseUrl() + QStringLiteral("clouddrive")
                                                     : m_options.checkUrl;
    QNetworkRequest request{QUrl(url)};
    request.setRawHeader("t", "7");
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/x-www-form-urlencoded"));
    // Freed when the check ends: a reply cut off on its way closes its connection then, whether or
    // not this thread's event loop runs again soon.
    const std::unique_ptr<QNetworkReply> owned(network().post(request, QByteArray("ct=0")));
    QNetworkReply* reply = owned.get();
    bool tooLong = false;
    limitReplySize(reply, kMaxInfoBytes, &tooLong);
    const bool finished = waitFor(reply, m_options.requestTimeoutMs);
    // Tested before the other results, because a reply cut off for its length would otherwise be
    // reported as a timeout or network error.
    if (tooLong) {
        kdLog::logText(kCategory, 300, QStringLiteral("kdUpdateThreadObj::getServerFileInfo 应答过长"));
        return kBadJson;
    }
    if (!finished) {
        // A service that does not answer in time counts as unreachable.
        kdLog::logText(kCategory, 300, QStringLiteral("kdUpdateThreadObj::getServerFileInfo 请求超时"));
        // A request ended by stop() also returns this code, but updateErrorText() stays silent
        // then.
        return kNetworkError;
    }
    if (reply->error() != QNetworkReply::NoError) {
        return kNetworkError;
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(reply->readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        kdLog::logText("kdsync", 300, QStringLiteral("kdUpdateThreadObj::getServerFileInfo json解析出错"));
        return kBadJson;
    }
    // A missing "files" value, or one that is not an array, becomes an empty array and ends as
    // kNoFile. Of several entries only the first is used.
    const QJsonArray files = doc.object().value(QStringLiteral("files")).toArray();
    if (files.isEmpty()) {
        return kNoFile;
    }
    const QJsonObject first = files.first().toObject();
    UpdateFileInfo info;
    info.extension = first.value(QStringLiteral("extension")).toString();
    info.fileName = first.value(QStringLiteral("fileName")).toString();
    info.md5 = first.value(QStringLiteral("md5")).toString();
    info.description = first.value(QStringLiteral("description")).toString();
    // JSON numbers are read as doubles, which hold whole numbers exactly up to 2^53, far above the
    // default package limit. A missing size becomes 0.
    info.size = static_cast<qint64>(first.value(QStringLiteral("size")).toDouble());
    info.suc = first.value(QStringLiteral("suc")).toBool();
    // The version comes from the reply's "vs" header, not from the JSON body.
    info.version = QString::fromLatin1(reply->rawHeader("vs"));
    m_fileInfo = info;
    return kInfoReceived;
}

// Reports its own failures through updateErrorText(), so the caller only passes the code on.
int kdUpdateThreadObj::downloadNewApp() {
    // Refused before any request is made: with the default limit of 1 << 30, an announced size of
    // 1073741825 bytes stops here.
    if (m_fileInfo.size < 0 || m_fileInfo.size > m_options.maxPackageBytes) {
        updateErrorText(kDamaged);
        return kDamaged;
    }
    const QString url = m_options.downloadUrl.isEmpty() ? g_strClientDownloadUrl() : m_options.downloadUrl;
    const std::unique_ptr<QNetworkReply> owned(network().get(QNetworkRequest{QUrl(url)}));
    QNetworkReply* reply = owned.get();
    // A body longer than announced is cut off at once instead of being read whole.
    bool tooLong = false;
    limitReplySize(reply, m_fileInfo.size, &tooLong);
    const bool finished = waitFor(reply, m_options.downloadTimeoutMs);
    if (tooLong) {
        updateErrorText(kDamaged);
        return kDamaged;
    }
    if (!finished || reply->error() != QNetworkReply::NoError) {
        updateErrorText(kDownloadFailed);
        return kDownloadFailed;
    }
    const QByteArray body = reply->readAll();
    const QByteArray digest = QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex();
    // toHex() writes lower-case digits and the comparison is case-sensitive, so the announced
    // digest has to be lower case to match.
    if (body.size() != m_fileInfo.size || QString::fromLatin1(digest) != m_fileInfo.md5) {
        updateErrorText(kDamaged);
        return kDamaged;
    }
    QString path;
    const int saved = savePackage(body, path);
    if (saved != 0) {
        updateErrorText(saved);
        return saved;
    }
    // The description is stored only once the package is saved and recorded. Without a database it
    // is skipped and the download still counts.
    if (IDBAccessor* db = m_options.db ? m_options.db : syncDB()) {
        db->setValue(QLatin1String(kDescriptionKey), QVariant(m_fileInfo.description));
    }
    return kDownloaded;
}

// Returns 0 or kCannotWrite. |path| is assigned before the file is written, so it is meaningful
// only after 0.
int kdUpdateThreadObj::savePackage(const QByteArray& body, QString& path) {
    const QString folder = packageFolder();
    kdfs::ensurePrivateFolder(folder);
    // The folder may have existed before with other rights, so its state is checked after the call
    // above instead of assuming that call succeeded.
    if (!kdfs::isPrivateFolder(folder)) {
        kdLog::logText(kCategory, 300, QStringLiteral("更新目录不是本用户的私有目录"));
        return kCannotWrite;
    }
    path = QDir(folder).absoluteFilePath(packageFileName(m_fileInfo.version, m_fileInfo.extension));
    // Written beside its final name and renamed when complete: a failed write leaves nothing.
    QSaveFile file(path);
    // Without the fallback, open() fails if no temporary file can be made beside the target,
    // instead of overwriting the target in place.
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly)) {
        return kCannotWrite;
    }
    // Set while the file still has its temporary name, so the final name appears with mode 0700
    // from the start. The execute right is needed because a "run" package is started as a program.
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (file.write(body) != body.size() || !file.commit()) {
        file.cancelWriting();
        return kCannotWrite;
    }
    const QString config = m_options.configFile;
    // The path last: a reader that finds it finds the size and digest too.
    if (!writeConfig(kSizeKey, QString::number(body.size()), config) ||
        !writeConfig(kDigestKey, QString::fromLatin1(sha256Hex(body)), config) ||
        !writeConfig(kPathKey, path, config)) {
        // The chain above stops at the first failure, so the path is not recorded after a failed
        // size or digest. A package without a complete record is of no use and is removed.
        QFile::remove(path);
        return kCannotWrite;
    }
    return 0;
}

void kdUpdateThreadObj::updateErrorText(int code) {
    const QString text = errorText(code);
    if (text.isEmpty() || m_stopped) {
        return;
    }
    kdLog::logText(kCategory, 300, QStringLiteral("更新有异常，结果为：%1").arg(text));
    emit statusMessageReport(QStringLiteral("程序更新服务暂时不可用，原因：%1").arg(text), StatusMsgType(1));
}

namespace kdupdate {

QString defaultPackageFolder() {
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty()) {
        base = QDir::homePath() + QStringLiteral("/.local/share");
    }
    return base + QStringLiteral("/tervio/updates");
}

bool verifyWaitingPackage(const QString& path, const QString& configFile) {
    bool sizeOk = false;
    const qint64 size = readConfig(kdUpdateThreadObj::kSizeKey, configFile).toLongLong(&sizeOk);
    const QString digest = readConfig(kdUpdateThreadObj::kDigestKey, configFile);
    QFile file(path);
    // The cheap tests come first: a missing or unreadable size, an empty digest or a different
    // file length ends the check before anything is hashed.
    if (!sizeOk || digest.isEmpty() || !file.open(QIODevice::ReadOnly) || file.size() != size) {
        return false;
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // The file is hashed in pieces rather than loaded whole. Its size is read again afterwards to
    // notice a file that grew or shrank meanwhile.
    if (!hash.addData(&file) || file.size() != size) {
        return false;
    }
    return QString::fromLatin1(hash.result().toHex()) == digest;
}

const char* const kDebianPackageName = KD_PACKAGE_NAME;

// Starts nothing but dpkg-deb; the caller runs the result. |program| and |arguments| are set only
// when it returns true.
bool installerCommand(const QString& package, const PackageTools& tools, QString& program,
                      QStringList& arguments, QString* error) {
    auto refuse = [error](const QString& why) {
        if (error) {
            *error = why;
        }
        return false;
    };
    // suffix() is the part after the last dot, so the dots of the version do no harm:
    // "tervio-update-2.0.5.17.deb" gives "deb". The comparison is case-sensitive.
    if (QFileInfo(package).suffix() != QLatin1String(kdUpdateThreadObj::kDebianPackageExtension)) {
        program = package;
        arguments = QStringList{QStringLiteral("/VERYSILENT"), QStringLiteral("/NORESTART"),
                                QStringLiteral("/SUPPRESSMSGBOXES"), QStringLiteral("/update")};
        return true;
    }
    if (!QFileInfo(tools.pkexec).isExecutable()) {
        return refuse(QStringLiteral("no pkexec to ask for an administrator"));
    }
    QProcess dpkgDeb;
    dpkgDeb.setProcessChannelMode(QProcess::SeparateChannels);
    dpkgDeb.start(tools.dpkgDeb, QStringList{QStringLiteral("--field"), package, QStringLiteral("Package")});
    // A false result covers both a program that could not be started and one still running after
    // 30 seconds.
    if (!dpkgDeb.waitForFinished(30000) || dpkgDeb.exitStatus() != QProcess::NormalExit ||
        dpkgDeb.exitCode() != 0) {
        dpkgDeb.kill();
        // kill() does not wait, so this gives the process time to end before the QProcess object
        // is destroyed.
        dpkgDeb.waitForFinished(5000);
        return refuse(QStringLiteral("not a readable Debian package"));
    }
    // dpkg-deb ends the value with a line break, which would make the comparison below fail.
    const QString name = QString::fromUtf8(dpkgDeb.readAllStandardOutput()).trimmed();
    if (name != QLatin1String(kDebianPackageName)) {
        return refuse(
            QStringLiteral("a package of another name: %1").arg(kdLog::escapeControls(name.left(100))));
    }
    program = tools.pkexec;
    // pkexec takes the program to run as its first argument. The package has to be given as a path
    // with a slash, or apt-get would look it up as a package name; savePackage() records an
    // absolute path.
    arguments = QStringList{tools.aptGet, QStringLiteral("install"), QStringLiteral("--yes"),
                            QStringLiteral("--no-remove"), package};
    return true;
}

}  // namespace kdupdate
