/*
 * Logs in without windows, using the account, folder and password source from the settings. Both
 * the re-check and the first start go through logIn, which gets the password from password() and
 * calls the API client. The password is read once and kept for later logins, and m_lastFailure
 * holds the reason of the latest failure for the terminal. runWizard checks the folder both before
 * and after the login, because the second check needs the user id.
 */
#include "kdsync/core/login/PlainLoginUi.h"

#include <sys/stat.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTextStream>
#include <cstdio>

#include "kdsync/sync/spaces/SyncRootIdentity.h"
#include "kdtvsdk/TervioAPI.h"
#include "platform/log/kdLog.h"

namespace {

const char* const kCategory = "kdsync";

void logLine(int priority, const QString& text) {
    kdLog::logText(kCategory, priority, text);
}

}  // namespace

ILoginUi::~ILoginUi() = default;

PlainLoginUi::PlainLoginUi(const Settings& settings) : m_settings(settings) {}

PlainLoginUi::~PlainLoginUi() {
    // Overwrites the characters before the string is freed.
    m_password.fill(QChar(0));
}

bool PlainLoginUi::password(QString& out) {
    if (!m_passwordRead) {
        // Set before reading, so a failed attempt is not repeated: standard input is read at most
        // once, and later calls return false with the same m_passwordProblem.
        m_passwordRead = true;
        const QString source = m_settings.passwordFile;
        if (source == QStringLiteral("-")) {
            QTextStream in(stdin);
            m_password = in.readLine();
            if (m_password.isEmpty()) {
                m_passwordProblem = QStringLiteral("no password on standard input");
            }
        } else if (source.isEmpty()) {
            m_passwordProblem =
                QStringLiteral("no password: give --password-file FILE, or - for standard input");
        } else {
            struct stat st;
            const QByteArray path = QFile::encodeName(source);
            // Only a regular file is accepted; stat follows links, so a link to such a file
            // passes, while a folder or a pipe is refused.
            if (::stat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode)) {
                logLine(kdLog::KD_ERROR, QStringLiteral("密码文件不可用"));
                m_passwordProblem = QStringLiteral("the password file %1 is not a readable file").arg(source);
            } else if ((st.st_mode & 077) != 0) {
                logLine(kdLog::KD_ERROR, QStringLiteral("密码文件可被其他用户读取，不予使用"));
                m_passwordProblem =
                    QStringLiteral(
                        "the password file %1 is open to other users; it is not used (chmod 600 it)")
                        .arg(source);
            } else {
                QFile f(source);
                if (f.open(QIODevice::ReadOnly)) {
                    // readLine keeps the line ending, so "\n" or "\r\n" is removed; spaces remain
                    // part of the password.
                    m_password =
                        QString::fromUtf8(f.readLine()).remove(QLatin1Char('\n')).remove(QLatin1Char('\r'));
                }
                if (m_password.isEmpty()) {
                    m_passwordProblem = QStringLiteral("the password file %1 holds no password").arg(source);
                }
            }
        }
        m_heldPassword.set(m_password);
    }
    out = m_password;
    return !out.isEmpty();
}

int PlainLoginUi::logIn(const QString& account, LoginAccount& out) {
    QString pw;
    // An empty account ends the test first, so the password source is not touched. Either gap
    // gives -23 without a call to the API client.
    if (account.isEmpty() || !password(pw)) {
        logLine(kdLog::KD_ERROR, QStringLiteral("没有配置登录账号或密码，无法登录"));
        m_lastFailure =
            account.isEmpty() ? QStringLiteral("no account: give --account NAME") : m_passwordProblem;
        return -23;
    }
    QString features;
    QString access;
    QString refresh;
    qint64 userId = 0;
    QString errorText;
    const int r = TervioAPI::getInstance().loginWithinOpenSDK(account, pw, QStringLiteral("ALL"), QString(),
                                                              features, access, refresh, userId, errorText);
    // QString copies on write, so blanking pw leaves m_password intact for the next login.
    pw.fill(QChar(0));
    if (r != 0) {
        logLine(kdLog::KD_ERROR,
                QStringLiteral("登录失败：%1 %2").arg(r).arg(kdLog::escapeControls(errorText)));
        const QString who = kdLog::escapeControls(account);
        m_lastFailure = errorText.isEmpty() ? QStringLiteral("the login of %1 failed (%2)").arg(who).arg(r)
                                            : QStringLiteral("the login of %1 failed: %2 (%3)")
                                                  .arg(who, kdLog::escapeControls(errorText))
                                                  .arg(r);
        return r;
    }
    m_lastFailure.clear();
    out.userId = userId;
    out.account = account;
    out.features = features;
    out.accessToken = access;
    out.refreshToken = refresh;
    out.loginTime = QDateTime::currentMSecsSinceEpoch();
    return 0;
}

ILoginUi::ExamResult PlainLoginUi::examUserIdentity(qint64 userId, const QString& account,
                                                    LoginAccount& out) {
    // A stored user without an account name is checked with the account from the settings.
    const QString name = account.isEmpty() ? m_settings.account : account;
    LoginAccount fresh;
    // Each failed login, whatever its cause, ends in ExamExit; the caller's out is written only on
    // acceptance.
    if (logIn(name, fresh) != 0) {
        return ExamExit;
    }
    if (fresh.userId != userId) {
        // Only the stored user may continue here; another account is a change of user.
        logLine(kdLog::KD_WARN, QStringLiteral("密码验证的账号不是当前用户"));
        return ExamChangeUser;
    }
    out = fresh;
    return ExamAccepted;
}

ILoginUi::WizardResult PlainLoginUi::runWizard(const std::vector<UserSettingInfo>& stored,
                                               const QString& defaultRoot) {
    WizardResult result;
    QString root = m_settings.rootDir.isEmpty() ? defaultRoot : m_settings.rootDir;
    // Makes the folder absolute and clean with one trailing slash: "a/../Sync" under "/home/u"
    // becomes "/home/u/Sync/". cleanPath drops a trailing slash except for "/" itself, hence the
    // test before adding it.
    root = QDir::cleanPath(QDir(root).absolutePath());
    if (!root.endsWith(QLatin1Char('/'))) {
        root += QLatin1Char('/');
    }
    // Checked before the login, so an unusable folder costs no login. The text made with true goes
    // to m_lastFailure, the other one to the log.
    const QString nested = kdrootid::nestedSyncFolderProblem(root, true);
    if (!nested.isEmpty()) {
        logLine(kdLog::KD_ERROR, kdrootid::nestedSyncFolderProblem(root));
        m_lastFailure = nested;
        return result;
    }
    if (logIn(m_settings.account, result.login) != 0) {
        return result;
    }
    // Whose folder it is, the account tells: the same account's folder is taken again, another
    // account's never.
    const QString claimed = kdrootid::otherAccountsFolderProblem(root, result.login.userId, true);
    if (!claimed.isEmpty()) {
        logLine(kdLog::KD_ERROR, kdrootid::otherAccountsFolderProblem(root, result.login.userId));
        // result.login is already filled here while accepted stays false, so callers must look at
        // accepted first.
        m_lastFailure = claimed;
        return result;
    }
    result.accepted = true;
    result.rootDir = root;
    // The previous settings of this user are kept when they name the same folder.
    result.fullSetup = true;
    // User id and folder must both match. cleanPath on both sides makes "/d/Sync" and "/d/Sync/"
    // equal; without a match fullSetup stays true.
    for (const UserSettingInfo& s : stored) {
        if (s.userID == result.login.userId && QDir::cleanPath(s.rootDir) == QDir::cleanPath(root)) {
            result.fullSetup = false;
        }
    }
    return result;
}

void PlainLoginUi::storedLoginUsed(const QString& account) {
    const QString given = m_settings.account;
    // Accounts that differ only in case count as the same, so "Ann" given for a stored "ann"
    // brings no notice.
    if (given.isEmpty() || given.compare(account, Qt::CaseInsensitive) == 0) {
        return;
    }
    const QString stored = kdLog::escapeControls(account);
    const QString asked = kdLog::escapeControls(given);
    logLine(kdLog::KD_WARN,
            QStringLiteral("启动时给出的账号%1未使用，使用已保存的登录%2").arg(asked, stored));
    std::fprintf(stderr,
                 "tervio: logged in with the stored login of %s; the account %s given at the start is "
                 "used only by a first login (to log in as %s, log off first, from the preferences "
                 "on a desktop, or start with another data folder, --data-dir DIR)\n",
                 qPrintable(stored), qPrintable(asked), qPrintable(asked));
    std::fflush(stderr);
}
