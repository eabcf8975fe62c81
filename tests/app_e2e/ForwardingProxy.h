#pragma once

// A small forwarding proxy on 127.0.0.1 for the tests of the built client: HTTP (absolute-URI
// requests, each forwarded in origin form, and CONNECT tunnels) and SOCKS5 (RFC 1928, CONNECT
// without authentication, or with a user name and password, RFC 1929) on one port, told apart by
// the first byte. It can ask for a user name and password (HTTP Basic, SOCKS5's own method). It resolves only
// the host names it was given (to 127.0.0.1) and the address 127.0.0.1 itself, so a service reached under
// such a name can be reached through this proxy and nothing else. Every connection and every
// forwarded HTTP request is logged. It can be stopped (listener and open connections closed: the
// proxy is down) and started again on the same port.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace kdtest {

class ForwardingProxy {
public:
    struct Entry {
        QString kind;              // "http" (one forwarded request), "connect" or "socks5" (a tunnel)
        QString target;            // host:port asked for
        QByteArray request;        // "http": method and origin-form path
        bool refused = false;      // the target could not be resolved or reached
        bool denied = false;       // the credentials were missing or wrong: not forwarded
        QByteArray credentials{};  // denied: "user:password" as they arrived (null: none came)
    };

    explicit ForwardingProxy(const QStringList& localNames);
    ~ForwardingProxy();
    ForwardingProxy(const ForwardingProxy&) = delete;
    ForwardingProxy& operator=(const ForwardingProxy&) = delete;

    // Listens on 127.0.0.1:|port| (0: a free one, kept for later starts). False when it cannot.
    bool start(int port = 0);
    // Closes the listener and every open connection; waits for the proxy's threads.
    void stop();
    int port() const { return m_port; }
    // From now on every request and tunnel needs |user| and |password|, byte for byte.
    void requireCredentials(const QByteArray& user, const QByteArray& password);

    std::vector<Entry> log() const;
    void clearLog();

private:
    void acceptLoop(int listener);
    void serve(int client);
    void serveSocks5(int client);
    void serveHttp(int client);
    // A TCP connection to |host|:|port| when the host is one this proxy resolves; -1 otherwise.
    int connectTo(const QString& host, int port);
    void note(const Entry& entry);
    // Whether |credentials| ("user:password") let a client through.
    bool admits(const QByteArray& credentials) const;
    // Answers 407 to every request head (its body dropped) that lacks the credentials, until one
    // has them; false when the client went first.
    bool admitHead(int client, QByteArray& pending, QByteArray& head);
    void track(int fd);
    void untrack(int fd);

    QStringList m_names;
    int m_port = 0;
    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    std::thread m_acceptor;
    mutable std::mutex m_mutex;
    std::vector<Entry> m_log;
    std::set<int> m_open;
    std::vector<std::thread> m_workers;
    QByteArray m_credentials;  // "user:password"; null: none asked for
};

}  // namespace kdtest
