#pragma once

#include <QString>
#include <string>

#include "platform/platform_global.h"

// The system's proxy setting, as the desktop's environment gives it.
namespace kdsys {

class KDPLATFORM_EXPORT ProxySource {
public:
    virtual ~ProxySource();
    // The proxy server text ("host:port", a URL such as "http://host:port/", or a list of
    // "scheme=host:port" entries separated by ';'); false when none is configured.
    virtual bool proxyServer(QString& value) const = 0;
    // 1 when a proxy is switched on, 0 when not, -1 when that cannot be read.
    virtual int proxyEnabled() const = 0;
};

// Reads the first non-empty of the variables http_proxy, HTTP_PROXY, https_proxy and
// HTTPS_PROXY; a proxy counts as switched on while one of them is set.
class KDPLATFORM_EXPORT EnvProxySource : public ProxySource {
public:
    bool proxyServer(QString& value) const override;
    int proxyEnabled() const override;
};

// A fixed answer; for tests.
class KDPLATFORM_EXPORT FakeProxySource : public ProxySource {
public:
    bool proxyServer(QString& value) const override;
    int proxyEnabled() const override { return m_enabled; }

    void setServer(const QString& value) { m_server = value, m_hasServer = true; }
    void clearServer() { m_server.clear(), m_hasServer = false; }
    void setEnabled(int enabled) { m_enabled = enabled; }

private:
    QString m_server;
    bool m_hasServer = false;
    int m_enabled = 0;
};

// Splits a proxy server text into host and port. Returns 1 on success, -1 when the text holds
// no usable proxy (empty, no http/https entry in a per-protocol list, empty host, or a port
// that is not a number from 1 to 65535); host and port are left untouched then.
//  - "host:port": the host is the text before the last ':', the port the number after it.
//  - "host" without ':': the host is the whole text and the port stays as it was.
//  - "http=a:1;https=b:2": the http entry is used, else the https entry.
//  - "http://user:pw@host:port/": scheme, credentials and path are dropped.
//  - "[::1]:8080": the host is the address inside the brackets.
KDPLATFORM_EXPORT int parseProxyServerValue(const QString& text, std::string& host, int& port);

// The process-wide source (an EnvProxySource unless one was installed).
KDPLATFORM_EXPORT ProxySource& proxySource();
// Installs |source| for the whole process (nullptr restores the default). Not owned.
KDPLATFORM_EXPORT void setProxySource(ProxySource* source);

class KDPLATFORM_EXPORT ScopedProxySource {
public:
    explicit ScopedProxySource(ProxySource* source) { setProxySource(source); }
    ~ScopedProxySource() { setProxySource(nullptr); }
    ScopedProxySource(const ScopedProxySource&) = delete;
    ScopedProxySource& operator=(const ScopedProxySource&) = delete;
};

}  // namespace kdsys
