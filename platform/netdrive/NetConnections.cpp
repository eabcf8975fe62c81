/*
 * Maps drive letters to share paths in a table, kept either as a JSON file with the shares mounted
 * by an external program, or in memory with scripted refusals. The file-backed class caches no
 * table: a request takes the mutex, loads the file, works on that copy and, if it changed
 * something, saves it. Adding mounts first and records afterwards, while cancelling unmounts
 * before it drops the record, so a failed mount or an unforced unmount that fails leaves the table
 * as it was. Both classes find entries through the same helpers, which rely on letters being
 * stored in the form "Y:".
 */
#include "platform/netdrive/NetConnections.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QUrl>

#include "platform/base/PrivateFiles.h"
#include "platform/base/internal/ServiceSlot.h"

namespace kdnet {

INetConnections::~INetConnections() = default;

namespace {

// Skipping empty parts drops the two leading backslashes: \\Srv\Docs splits into "Srv" and "Docs"
// and gives "srv". The lower case matches what setConflictingServer stores.
QString serverOf(const QString& remote) {
    const QStringList parts = remote.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
    return parts.isEmpty() ? QString() : parts.first().toLower();
}

bool sameName(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// The entry named by a letter or a share path; -1 when none.
int findConnection(const std::vector<NetConnection>& table, const QString& nameOrRemote) {
    const QString letter = driveName(nameOrRemote);
    for (size_t i = 0; i < table.size(); ++i) {
        if (letter.isEmpty() ? sameName(table[i].remoteName, nameOrRemote) : table[i].localName == letter)
            return static_cast<int>(i);
    }
    return -1;
}

// Needs a name in the form driveName gives: "Y:" is 'Y' - 'A' = 24, so bit 24. A lower-case 'y'
// would shift by 56, past the 32 bits, and an empty string has no character to read.
uint32_t letterBit(const QString& drive) {
    return 1u << (drive.at(0).unicode() - 'A');
}

QString defaultStateFolder() {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    // A relative or unset value does not count, as the state would then depend on the current
    // folder; the config folder is used instead.
    if (!runtime.isEmpty() && runtime.startsWith('/'))
        return QFile::decodeName(runtime) + "/tervio";
    return kdfs::userConfigDir() + "/tervio";
}

}  // namespace

QString driveName(const QString& name) {
    // Takes exactly a letter and a colon: "y:" gives "Y:", while "Y:\", "Y" and "1:" give an empty
    // string. Table lookups and letterBit depend on this one form.
    if (name.size() != 2 || name.at(1) != QLatin1Char(':'))
        return QString();
    const QChar c = name.at(0).toUpper();
    if (c < QLatin1Char('A') || c > QLatin1Char('Z'))
        return QString();
    return QString(c) + QLatin1Char(':');
}

// ---------------------------------------------------------------------------------------------

GioNetConnections::GioNetConnections(const QString& stateFolder, const QString& mountProgram,
                                     const QString& linkFolder)
    : m_stateFolder(stateFolder.isEmpty() ? defaultStateFolder() : stateFolder),
      m_program(mountProgram),
      m_linkFolder(linkFolder.isEmpty() ? QDir::homePath() + "/Tervio Drives" : linkFolder) {}

QString GioNetConnections::statePath() const {
    return m_stateFolder + "/drives.json";
}

QString GioNetConnections::smbUri(const QString& remote) {
    // The two leading backslashes are required, and so are a server and a share: \\srv alone names
    // nothing that could be mounted and gives an empty result.
    if (!remote.startsWith(QLatin1String("\\\\")))
        return QString();
    const QStringList parts = remote.mid(2).split(QLatin1Char('\\'), Qt::SkipEmptyParts);
    if (parts.size() < 2)
        return QString();
    QString uri = QStringLiteral("smb://");
    for (int i = 0; i < parts.size(); ++i) {
        if (i > 0)
            uri += QLatin1Char('/');
        uri += QString::fromLatin1(QUrl::toPercentEncoding(parts[i]));
    }
    return uri;
}

// A missing file is an empty table and a success. An unreadable or malformed file is a failure,
// and the callers must stop there: saving after it would replace the stored connections with an
// almost empty table.
bool GioNetConnections::load(std::vector<NetConnection>& out) {
    out.clear();
    QFile f(statePath());
    if (!f.exists())
        return true;
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll());
    if (!doc.isObject())
        return false;
    for (const QJsonValue& v : doc.object().value("connections").toArray()) {
        const QJsonObject o = v.toObject();
        // The disk flag is not in the file, since save writes just the two names; loaded entries
        // are therefore disk shares.
        out.push_back(NetConnection{o.value("local").toString(), o.value("remote").toString(), true});
    }
    return true;
}

bool GioNetConnections::save(const std::vector<NetConnection>& table) {
    QJsonArray arr;
    for (const NetConnection& c : table)
        arr.append(QJsonObject{{"local", c.localName}, {"remote", c.remoteName}});
    // The folder has to exist before the file can be written in it, and a failure there skips the
    // write.
    return kdfs::ensurePrivateFolder(m_stateFolder) &&
           kdfs::writePrivateFile(statePath(), QJsonDocument(QJsonObject{{"connections", arr}}).toJson());
}

// Runs with the caller's mutex held, so other requests on the same object wait until the program
// ends or times out.
DWORD GioNetConnections::mount(const QString& uri, bool withCredentials, const QString& user,
                               const QString& password) {
    QProcess gio;
    // Standard error stays apart from the prompts, because the reason for a failure is searched
    // for in it below.
    gio.setProcessChannelMode(QProcess::SeparateChannels);
    gio.start(m_program, {QStringLiteral("mount"), uri});
    if (!gio.waitForStarted(m_timeoutMs))
        return kNetBadNetPath;
    // The prompts of the mount (user, domain, password) are answered here, never on the command
    // line; without credentials nothing is answered and a prompt fails.
    if (withCredentials) {
        // For user "ann" and password "pw" this is "ann", an empty line for the domain, then "pw",
        // in the order of the prompts.
        QByteArray answers = user.toUtf8() + "\n\n" + password.toUtf8() + "\n";
        gio.write(answers);
        answers.fill('\0');
    }
    // The channel closes once the queued answers are written. A further prompt then meets the end
    // of input instead of waiting for the timeout.
    gio.closeWriteChannel();
    // Start and finish each get the full timeout, so with 30000 ms a call can take about 60 s,
    // plus up to 5 s for the killed process to be collected before the QProcess is destroyed.
    if (!gio.waitForFinished(m_timeoutMs)) {
        gio.kill();
        gio.waitForFinished(5000);
        return kNetBadNetPath;
    }
    const QString err = QString::fromUtf8(gio.readAllStandardError()).toLower();
    if (gio.exitStatus() == QProcess::NormalExit && gio.exitCode() == 0)
        return kNetOk;
    // The program reports a failure here, but the share is available, for example through another
    // letter, so it counts as connected. This test comes before the search for logon words, which
    // would turn the same text into an error.
    if (err.contains("already mounted"))
        return kNetOk;
    if (err.contains("password") || err.contains("permission denied") || err.contains("login"))
        return kNetLogonFailure;
    return kNetBadNetPath;
}

// The cause of a failure is not told apart: cancel just compares the result with kNetOk and picks
// its own code.
DWORD GioNetConnections::unmount(const QString& uri, bool force) {
    QStringList args{QStringLiteral("mount"), QStringLiteral("-u")};
    if (force)
        args << QStringLiteral("-f");
    args << uri;
    QProcess gio;
    gio.start(m_program, args);
    gio.closeWriteChannel();
    if (!gio.waitForStarted(m_timeoutMs) || !gio.waitForFinished(m_timeoutMs)) {
        gio.kill();
        gio.waitForFinished(5000);
        return kNetBadNetPath;
    }
    return gio.exitStatus() == QProcess::NormalExit && gio.exitCode() == 0 ? kNetOk : kNetBadNetPath;
}

DWORD GioNetConnections::add(const QString& local, const QString& remote, bool withCredentials,
                             const QString& user, const QString& password) {
    const QString letter = driveName(local);
    // An empty name is a valid request for a connection without a letter; a non-empty one that
    // does not normalize, such as "YY:", is an error.
    if (!local.isEmpty() && letter.isEmpty())
        return kNetBadDevice;
    const QString uri = smbUri(remote);
    if (uri.isEmpty())
        return kNetBadNetPath;
    // Held to the end of the call, mount included, so that no other request on this object can
    // take the letter between the check and the save.
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<NetConnection> table;
    if (!load(table))
        return kNetAccessDenied;
    // Checked before the mount, so a refused letter has no effect on the system. Connections
    // without a letter skip this and may repeat a share.
    if (!letter.isEmpty() && findConnection(table, letter) >= 0)
        return kNetAlreadyAssigned;
    if (!m_program.isEmpty()) {
        const DWORD r = mount(uri, withCredentials, user, password);
        if (r != kNetOk)
            return r;
    }
    table.push_back(NetConnection{letter, remote, true});
    if (!save(table))
        return kNetAccessDenied;
    if (!letter.isEmpty() && !m_program.isEmpty()) {
        // The letter as a link to gvfs's folder of the share (shown when gvfs made one).
        const QStringList parts = remote.mid(2).split(QLatin1Char('\\'), Qt::SkipEmptyParts);
        // With the runtime folder /run/user/1000, \\Srv\Docs\Sub gives
        // /run/user/1000/gvfs/smb-share:server=srv,share=docs/Sub. Reading parts[1] needs the two
        // parts that smbUri has already demanded.
        QString target = QFile::decodeName(qgetenv("XDG_RUNTIME_DIR")) +
                         "/gvfs/smb-share:server=" + parts[0].toLower() + ",share=" + parts[1].toLower();
        for (int i = 2; i < parts.size(); ++i)
            target += QLatin1Char('/') + parts[i];
        const QString link = m_linkFolder + QLatin1Char('/') + letter.left(1);
        if (QFileInfo::exists(target) && QDir().mkpath(m_linkFolder)) {
            // QFile::link does not overwrite, so a link left from earlier use of the letter has to
            // go first. The result is ignored: the connection is recorded whether or not the link
            // could be made.
            QFile::remove(link);
            QFile::link(target, link);
        }
    }
    return kNetOk;
}

DWORD GioNetConnections::cancel(const QString& nameOrRemote, bool force) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<NetConnection> table;
    if (!load(table))
        return kNetAccessDenied;
    const int at = findConnection(table, nameOrRemote);
    if (at < 0)
        return kNetNotConnected;
    // A copy, because the erase below would leave a reference pointing at another entry or past
    // the end, and the names are still needed for the unmount and the link.
    const NetConnection gone = table[static_cast<size_t>(at)];
    table.erase(table.begin() + at);
    if (!m_program.isEmpty()) {
        // The share stays mounted while another letter uses it. A mount that will not go without
        // force is busy; with force the connection ends whatever the unmount said.
        bool shared = false;
        for (const NetConnection& c : table)
            shared = shared || sameName(smbUri(c.remoteName), smbUri(gone.remoteName));
        if (!shared && unmount(smbUri(gone.remoteName), force) != kNetOk && !force)
            return kNetOpenFiles;
    }
    if (!save(table))
        return kNetAccessDenied;
    if (!gone.localName.isEmpty()) {
        const QString link = m_linkFolder + QLatin1Char('/') + gone.localName.left(1);
        // Limits the removal to links, so a real file of that name stays. isSymLink also holds for
        // a link whose target has just vanished with the unmount, where an existence test would
        // fail.
        if (QFileInfo(link).isSymLink())
            QFile::remove(link);
    }
    return kNetOk;
}

bool GioNetConnections::enumerate(std::vector<NetConnection>& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return load(out);
}

bool GioNetConnections::usedDrives(uint32_t& mask) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<NetConnection> table;
    if (!load(table))
        return false;
    // Set after the load has succeeded, so the caller's mask is unchanged on failure.
    mask = 0;
    for (const NetConnection& c : table) {
        if (!c.localName.isEmpty())
            mask |= letterBit(c.localName);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------

DWORD FakeNetConnections::add(const QString& local, const QString& remote, bool withCredentials,
                              const QString& user, const QString&) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const QString letter = driveName(local);
    // Recorded before the checks, so refused requests show up in calls() too. The three-argument
    // form of arg fills the places in one pass, so a "%1" inside a share path stays as it is.
    m_calls << QStringLiteral("add %1 %2 %3")
                   .arg(local, remote,
                        withCredentials ? "user=" + user : QStringLiteral("without-credentials"));
    if (!local.isEmpty() && letter.isEmpty())
        return kNetBadDevice;
    if (m_failing || GioNetConnections::smbUri(remote).isEmpty())
        return kNetBadNetPath;
    // The checks run in the same order as in GioNetConnections::add, with letters of local disks
    // also counting as taken.
    if (!letter.isEmpty() && (m_local.contains(letter) || findConnection(m_table, letter) >= 0))
        return kNetAlreadyAssigned;
    if (withCredentials && m_conflicting.contains(serverOf(remote)))
        return kNetCredentialConflict;
    m_table.push_back(NetConnection{letter, remote, true});
    return kNetOk;
}

DWORD FakeNetConnections::cancel(const QString& nameOrRemote, bool force) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls << QStringLiteral("cancel %1%2").arg(nameOrRemote, force ? " force" : "");
    const int at = findConnection(m_table, nameOrRemote);
    if (at < 0)
        return kNetNotConnected;
    // The whole share path must match the one given to setBusy, apart from case. The failing
    // switch plays no part in a cancel.
    if (!force && m_busy.contains(m_table[static_cast<size_t>(at)].remoteName.toLower()))
        return kNetOpenFiles;
    m_table.erase(m_table.begin() + at);
    return kNetOk;
}

bool FakeNetConnections::enumerate(std::vector<NetConnection>& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_failing)
        return false;
    out = m_table;
    return true;
}

bool FakeNetConnections::usedDrives(uint32_t& mask) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_failing)
        return false;
    mask = 0;
    for (const QString& l : m_local)
        mask |= letterBit(l);
    for (const NetConnection& c : m_table) {
        if (!c.localName.isEmpty())
            mask |= letterBit(c.localName);
    }
    return true;
}

// Bypasses the checks of add, so a letter must already be in the form "Y:" to be found later.
void FakeNetConnections::seed(const NetConnection& c) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_table.push_back(c);
}

void FakeNetConnections::setLocalDrives(const QStringList& letters) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_local.clear();
    // Normalized, so that "c:" blocks a later add of "C:". The list replaces the one set before.
    for (const QString& l : letters)
        m_local << driveName(l);
}

void FakeNetConnections::setConflictingServer(const QString& server) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Expects the bare server name, "srv" and not \\srv, because add looks it up with the result
    // of serverOf.
    m_conflicting.insert(server.toLower());
}

void FakeNetConnections::setBusy(const QString& remote) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_busy.insert(remote.toLower());
}

// While set, add gives 53 for a well-formed letter, and enumerate and usedDrives return false.
void FakeNetConnections::setFailing(bool failing) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failing = failing;
}

std::vector<NetConnection> FakeNetConnections::connections() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_table;
}

QStringList FakeNetConnections::calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

// ---------------------------------------------------------------------------------------------

namespace {
kdplatform::ServiceSlot<INetConnections, GioNetConnections> g_connections;
}  // namespace

INetConnections* netConnections() {
    return g_connections.get();
}

// A pointer fetched earlier from netConnections() still refers to the former object, so the
// replacement should be set before users fetch theirs.
void setNetConnections(INetConnections* connections) {
    g_connections.set(connections);
}

}  // namespace kdnet
