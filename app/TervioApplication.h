#pragma once

// The host's application object: the QApplication of the client, kept to one instance per user.
// The first start listens on a local socket that only its user can reach; a later start hands
// its message ("activate!" or the address it was started with) to the first one and ends.

#include <QApplication>
#include <QLocalServer>
#include <QString>
#include <memory>

class TervioApplication : public QApplication {
    Q_OBJECT
public:
    TervioApplication(int& argc, char** argv);
    ~TervioApplication() override;

    // The folder of the instance socket: $XDG_RUNTIME_DIR when it is a private folder of this
    // user, else a folder of ours under the temporary folder (mode 0700). Empty when neither
    // can be had.
    static QString runtimeFolder();

    // Tries to become the one instance. True: this process listens from now on. False: another
    // instance runs (|message| was handed to it when |message| is not empty), or the socket
    // could not be had (|error| set).
    bool becomeInstance(const QString& message, QString* error);

    // Sends |message| to the running instance; true when it confirmed the receipt.
    static bool sendToInstance(const QString& socketPath, const QString& message, int timeoutMs);

    QString socketPath() const { return m_socketPath; }

signals:
    // Another start of the host handed over |message|; emitted from the event loop, never inside
    // the socket's own handler.
    void messageReceived(const QString& message);

private:
    void onNewConnection();

    QString m_socketPath;
    std::unique_ptr<QLocalServer> m_server;
    int m_lockFd = -1;
};
