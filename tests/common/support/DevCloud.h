#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>

#include "common/support/TempDir.h"

namespace kdtest {

// Runs the local stand-in of the cloud service ($KD_BINARY_DIR/bin/devcloud) for one test: started
// by the constructor on free loopback ports below the range of outgoing ports, stopped by the destructor. Its
// routes and its control API are described in devcloud/README.md.
class DevCloud {
public:
    explicit DevCloud(const QStringList& extraArgs = QStringList());
    ~DevCloud();
    DevCloud(const DevCloud&) = delete;
    DevCloud& operator=(const DevCloud&) = delete;

    // The devcloud program: $KD_BINARY_DIR/bin/devcloud, else next to the test program
    // (devcloud_checked instead, where it is built, after useCheckedServer(true)).
    static QString binary();

    bool isRunning() const { return m_httpPort > 0; }
    int httpPort() const { return m_httpPort; }
    int httpsPort() const { return m_httpsPort; }
    // "http://127.0.0.1:PORT/" and "https://127.0.0.1:PORT/" (the API base addresses).
    QString httpBase() const;
    QString httpsBase() const;
    // PEM file of the test CA that signed the https certificate.
    QString caFile() const { return m_caFile; }

    // One blocking call of the control API, e.g. control("POST", "/_control/faults", {{"command", 1800},
    // {"status", 500}}). Returns the JSON answer (null on a transport failure); |status| gets the HTTP
    // status (0 on a transport failure).
    QJsonDocument control(const QByteArray& method, const QString& path,
                          const QJsonObject& body = QJsonObject(), int* status = nullptr);
    // The same with a raw body in and the reply's body bytes out (chunked replies decoded).
    QByteArray controlRaw(const QByteArray& method, const QString& path,
                          const QByteArray& payload = QByteArray(), int* status = nullptr);

    // Shortcuts of the control API.
    void addUser(const QString& name, const QString& password, qint64 userId,
                 const QString& features = QString());
    // The newest session of the user:
    // {"accessToken","refreshToken","userId","accessExpired","refreshExpired"}.
    QJsonObject tokens(const QString& name);
    // A new session for the user without password.
    QJsonObject issueTokens(const QString& name);
    // "name.extension" of every file in the space |spaceId| on the service.
    QStringList spaceFileNames(qint64 spaceId);
    // The tree of the space |spaceId| as the model holds it: every folder as "a/b/" and every file
    // with a committed version as "a/b/c.txt" (a parent the space lacks counts as the top level).
    struct SpaceFile {
        qint64 id = 0;
        qint64 version = 0;  // the current one
        qint64 size = 0;
        QByteArray md5;  // lower-case hex
    };
    struct SpaceTree {
        QStringList folders;
        std::map<QString, SpaceFile> files;
    };
    SpaceTree spaceTree(qint64 spaceId);
    // The request log (optionally only entries after |since|).
    QJsonArray requests(qint64 since = 0);
    // The file and folder removes (commands 700 and 10, operation 4) in a request log.
    static int removesIn(const QJsonArray& requests);
    // The file commits (command 700, entries with "updateVersion") in a request log.
    static int commitsIn(const QJsonArray& requests);
    int addFault(const QJsonObject& fault);
    QJsonObject counters();

    // Whether to start the server built with the sanitizers (devcloud_checked, in the
    // AddressSanitizer build; it looks for leaks when it ends). Only devcloud's own tests need it:
    // the others start the plain one, which costs them far less time.
    static void useCheckedServer(bool on);

    // Stops the process (SIGTERM) and starts it again on the same ports with the same certificates.
    bool restart();
    void stop();

private:
    bool start();
    bool launch(QByteArray& output);

    QStringList m_extraArgs;
    TempDir m_tlsDir;
    std::unique_ptr<QProcess> m_process;
    int m_httpPort = 0;
    int m_httpsPort = 0;
    QString m_caFile;
};

}  // namespace kdtest
