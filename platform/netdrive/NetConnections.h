#pragma once

// Network drives: shares of the form \\server\share\... connected to drive letters A: to Z:.
// Linux has no drive letters, so the letters are the layer's own: a connection table per user
// records which letter stands for which share. Results are Windows-style codes (0 success, 85
// letter in use, 1219 credential conflict, 1326 bad user or password, 2250 no such connection,
// ...), so that the callers' logic and logs stay as they are.

#include <QSet>
#include <QString>
#include <QStringList>
#include <mutex>

#include <cstdint>
#include <vector>

#include "platform/base/winshim.h"
#include "platform/platform_global.h"

namespace kdnet {

// Results of the layer.
enum NetResult : DWORD {
    kNetOk = 0,
    kNetAccessDenied = 5,
    kNetBadNetPath = 53,
    kNetAlreadyAssigned = 85,
    kNetBadDevice = 1200,
    kNetCredentialConflict = 1219,
    kNetLogonFailure = 1326,
    kNetNotConnected = 2250,
    kNetOpenFiles = 2401,  // files are open on the connection (a cancel without force)
};

struct NetConnection {
    QString localName;   // "Y:", or empty for a connection without a letter
    QString remoteName;  // \\server\share...
    bool disk = true;    // a disk share (other kinds are printers and the like)
};

class KDPLATFORM_EXPORT INetConnections {
public:
    virtual ~INetConnections();
    // Connects |remote| to the letter |local| (empty: no letter). With |withCredentials| false the
    // session that already exists to the server is used. The password is a secret: a layer never
    // logs it, stores it or puts it on a command line.
    virtual DWORD add(const QString& local, const QString& remote, bool withCredentials, const QString& user,
                      const QString& password) = 0;
    // Disconnects the letter or the share path (|force|: also with files open; without, a busy
    // connection stays and gives 2401).
    virtual DWORD cancel(const QString& nameOrRemote, bool force) = 0;
    // Every connection; false when the table cannot be read.
    virtual bool enumerate(std::vector<NetConnection>& out) = 0;
    // The letters in use as bits (A: = bit 0); false when that cannot be read.
    virtual bool usedDrives(uint32_t& mask) = 0;
};

// "Y:" for a letter name of any case; empty when |name| is no drive name.
KDPLATFORM_EXPORT QString driveName(const QString& name);

// The connection table in $XDG_RUNTIME_DIR/tervio/drives.json (else $XDG_CONFIG_HOME/tervio;
// folder 0700, file 0600) with the real mounts made by the gio tool (user-space gvfs) when
// |mountProgram| is not empty: "gio mount smb://server/share", the user, domain and password
// answered on its standard input. A mounted share is also shown as the link
// ~/Tervio Drives/<letter> to its mount folder.
class KDPLATFORM_EXPORT GioNetConnections : public INetConnections {
public:
    explicit GioNetConnections(const QString& stateFolder = QString(), const QString& mountProgram = "gio",
                               const QString& linkFolder = QString());

    DWORD add(const QString& local, const QString& remote, bool withCredentials, const QString& user,
              const QString& password) override;
    DWORD cancel(const QString& nameOrRemote, bool force) override;
    bool enumerate(std::vector<NetConnection>& out) override;
    bool usedDrives(uint32_t& mask) override;

    QString statePath() const;
    // smb://server/share/path for \\server\share\path; empty when |remote| is no share path.
    static QString smbUri(const QString& remote);
    // How long a mount or unmount may take before it counts as failed.
    void setTimeoutMs(int ms) { m_timeoutMs = ms; }

private:
    bool load(std::vector<NetConnection>& out);
    bool save(const std::vector<NetConnection>& table);
    DWORD mount(const QString& uri, bool withCredentials, const QString& user, const QString& password);
    DWORD unmount(const QString& uri, bool force);

    QString m_stateFolder;
    QString m_program;
    QString m_linkFolder;
    int m_timeoutMs = 30000;
    std::mutex m_mutex;
};

// An in-memory connection table for tests: servers with a session of other credentials (1219),
// connections made beforehand, and a record of every request (without passwords).
class KDPLATFORM_EXPORT FakeNetConnections : public INetConnections {
public:
    DWORD add(const QString& local, const QString& remote, bool withCredentials, const QString& user,
              const QString& password) override;
    DWORD cancel(const QString& nameOrRemote, bool force) override;
    bool enumerate(std::vector<NetConnection>& out) override;
    bool usedDrives(uint32_t& mask) override;

    // A connection that exists already (any kind, with or without a letter).
    void seed(const NetConnection& c);
    // Letters in use by something else (local disks).
    void setLocalDrives(const QStringList& letters);
    // The server answers credentialed connections with 1219.
    void setConflictingServer(const QString& server);
    // Files are open on the connections to |remote|: only a forced cancel ends them.
    void setBusy(const QString& remote);
    void setFailing(bool failing);

    std::vector<NetConnection> connections() const;
    // "add Y: \\srv\share user=<user>|without-credentials" and "cancel <name> force", in order.
    QStringList calls() const;

private:
    mutable std::mutex m_mutex;
    std::vector<NetConnection> m_table;
    QStringList m_local;
    QSet<QString> m_conflicting;
    QSet<QString> m_busy;
    QStringList m_calls;
    bool m_failing = false;
};

// The layer of the process (a GioNetConnections until another one is set). The object passed to
// setNetConnections stays owned by the caller and must outlive its use; null restores the default.
KDPLATFORM_EXPORT INetConnections* netConnections();
KDPLATFORM_EXPORT void setNetConnections(INetConnections* connections);

}  // namespace kdnet
