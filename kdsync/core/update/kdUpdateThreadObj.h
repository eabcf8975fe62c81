#pragma once

// The update checker. It asks the update service for the newest client (command 7) every 30
// minutes, once at start and whenever the service rejects this version; when a newer one exists
// it downloads the package, checks its size and MD5 digest and records it for the next start,
// where the application core runs it instead of the client.
//
// Linux package forms: a self-contained installer program (extension "run", for example a
// self-extracting shell archive) that the core starts with the arguments "/VERYSILENT"
// "/NORESTART" "/SUPPRESSMSGBOXES" "/update"; or the client's Debian package (extension "deb"),
// which needs an administrator: the core hands it to apt-get through pkexec, which asks for one,
// after dpkg-deb has shown that it is the client's package (see kdupdate::installerCommand).
// Announcements of any other extension are ignored.
//
// The package is saved under a name of our own ("tervio-update-<a.b.c.d>.run" or ".deb"; the
// service's file name never becomes a path) in a folder of this user that nobody else can enter,
// with mode 0700. Its path, size and SHA-256 digest are recorded in the configuration file (section
// "NewVer"); verifyWaitingPackage checks them again right before the package is started.
// Every request has a time limit; a check that arrives while another one runs is dropped.

#include <QObject>
#include <QString>
#include <QStringList>

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/CKdSyncThread.h"

class IDBAccessor;
class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

struct KDSYNC_EXPORT UpdateFileInfo {
    QString fileName;
    QString extension;
    QString md5;
    QString version;
    QString description;
    qint64 size = 0;
    bool suc = false;
};

struct KDSYNC_EXPORT UpdateCheckerOptions {
    // The update request's address; empty: the update base of the service table + "clouddrive"
    // (https when the https switch is on).
    QString checkUrl;
    // The package's address; empty: the client download of the service table.
    QString downloadUrl;
    // Where packages are saved; empty: "updates" in the client's data folder.
    QString packageFolder;
    // The configuration file that records the package; empty: the per-user default.
    QString configFile;
    // Where the description of the new version is kept; null: the sync engine's database.
    IDBAccessor* db = nullptr;
    // This client's version.
    QString currentVersion = QStringLiteral("1.3.3");
    int checkIntervalMs = 1800000;
    int requestTimeoutMs = 60000;
    int downloadTimeoutMs = 600000;
    // Larger announcements are refused as damaged.
    qint64 maxPackageBytes = qint64(1) << 30;
};

class KDSYNC_EXPORT kdUpdateThreadObj : public QObject {
    Q_OBJECT
public:
    // Result codes.
    enum Code {
        kCannotWrite = 3,
        kDamaged = 4,
        kDownloadFailed = 5,
        kNetworkError = 6,
        kNotFinished = 8,
        kBadJson = 9,
        kNoFile = 11,
        kInfoReceived = 12,
        kDownloaded = 13,
    };
    // The check's reply is a short JSON text: a longer one is cut off and counts as unreadable.
    static constexpr qint64 kMaxInfoBytes = 256 * 1024;
    // The extensions of the packages this client accepts: an installer program, the Debian
    // package.
    static const char* const kPackageExtension;
    static const char* const kDebianPackageExtension;
    // Configuration section and keys of the waiting package.
    static const wchar_t* const kConfigSection;
    static const wchar_t* const kPathKey;
    static const wchar_t* const kSizeKey;
    static const wchar_t* const kDigestKey;
    // The database key of the new version's description.
    static const char* const kDescriptionKey;

    explicit kdUpdateThreadObj(const UpdateCheckerOptions& options = UpdateCheckerOptions(),
                               QObject* parent = nullptr);
    ~kdUpdateThreadObj() override;

    // The local name of a package of |version| (four numbers, as CAppVersion reads it) with
    // |extension| (one of the accepted ones).
    static QString packageFileName(const QString& version,
                                   const QString& extension = QLatin1String(kPackageExtension));
    static bool isAcceptedExtension(const QString& extension);
    // The folder of the packages (the option, or the default).
    QString packageFolder() const;
    // The text shown for a result code; empty for codes that show nothing.
    static QString errorText(int code);

    const UpdateFileInfo& fileInfo() const { return m_fileInfo; }
    bool isTimerActive() const;

signals:
    // Connected to the sync worker by the core; not emitted by the checker.
    void isVeryIdleSignal(bool* idle);
    void statusMessageReport(QString text, StatusMsgType type = StatusMsgInformation);
    // The result of every check: the code of the request, or of the download when one ran.
    void checkFinished(int code);

public slots:
    void start();
    void checkNewAppSlot();
    // Ends the request on its way and every check after it; before the thread is told to end.
    void stop();

private:
    int getServerFileInfo();
    int downloadNewApp();
    int savePackage(const QByteArray& body, QString& path);
    void updateErrorText(int code);
    void enableTimer(bool on);
    QNetworkAccessManager& network();
    // Waits for |reply| at most |ms|; false (and the reply aborted) when it did not finish.
    bool waitFor(QNetworkReply* reply, int ms);

    UpdateFileInfo m_fileInfo;
    QTimer* m_checkTimer = nullptr;
    UpdateCheckerOptions m_options;
    QNetworkAccessManager* m_network = nullptr;
    QNetworkReply* m_reply = nullptr;  // the request on its way
    bool m_checking = false;
    bool m_stopped = false;
};

namespace kdupdate {

// "updates" in the client's data folder ($XDG_DATA_HOME/tervio/updates).
KDSYNC_EXPORT QString defaultPackageFolder();

// True when the file |path| (the package path read from the configuration) still has the size and
// SHA-256 digest the checker recorded beside it in |configFile| (empty: the default).
KDSYNC_EXPORT bool verifyWaitingPackage(const QString& path, const QString& configFile = QString());

// The programs that hand a Debian package over, by absolute path (never looked up in PATH).
struct KDSYNC_EXPORT PackageTools {
    // Asks for an administrator and runs the installer with that right.
    QString pkexec = QStringLiteral("/usr/bin/pkexec");
    QString aptGet = QStringLiteral("/usr/bin/apt-get");
    // Reads the package's control fields.
    QString dpkgDeb = QStringLiteral("/usr/bin/dpkg-deb");
};

// The name of the client's Debian package.
KDSYNC_EXPORT extern const char* const kDebianPackageName;

// How a verified waiting package is started: the program and its arguments (each its own
// argument, no shell). A Debian package (".deb") goes to "pkexec apt-get install --yes --no-remove <path>"
// (apt-get checks its dependencies and, with --no-remove, gives up rather than remove another package), but
// only when dpkg-deb reads the client's package name from it and pkexec is there; false, with the reason in
// |error|, otherwise. Any other package is an installer program that runs itself with the installer's four
// arguments.
KDSYNC_EXPORT bool installerCommand(const QString& package, const PackageTools& tools, QString& program,
                                    QStringList& arguments, QString* error = nullptr);

}  // namespace kdupdate
