/*
 * Supplies the proxy text of the environment and splits such texts into host and port.
 * EnvProxySource takes the first variable with content and derives its on/off answer from the same
 * lookup. parseProxyServerValue picks an entry from a list, strips what surrounds the host and
 * port, then separates the two. proxySource returns the installed source or a static default
 * through one atomic pointer.
 */
#include "platform/sys/ProxySource.h"

#include <QStringList>
#include <atomic>

namespace kdsys {

namespace {

std::atomic<ProxySource*> g_source{nullptr};

const char* const kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"};

// The entry for |scheme| of a "scheme=value;..." list, or a null string.
QString entryFor(const QStringList& entries, const QString& scheme) {
    for (const QString& entry : entries) {
        const int eq = entry.indexOf(QLatin1Char('='));
        // An entry that starts with '=' has no scheme and is skipped. Case and outer spaces do not
        // matter: " HTTP = a:1" yields "a:1" for "http".
        if (eq > 0 && entry.left(eq).trimmed().compare(scheme, Qt::CaseInsensitive) == 0) {
            return entry.mid(eq + 1).trimmed();
        }
    }
    return QString();
}

}  // namespace

ProxySource::~ProxySource() = default;

bool EnvProxySource::proxyServer(QString& value) const {
    for (const char* name : kProxyVariables) {
        const QString text = qEnvironmentVariable(name).trimmed();
        if (!text.isEmpty()) {
            value = text;
            return true;
        }
    }
    return false;
}

int EnvProxySource::proxyEnabled() const {
    QString unused;
    return proxyServer(unused) ? 1 : 0;
}

bool FakeProxySource::proxyServer(QString& value) const {
    if (!m_hasServer) {
        return false;
    }
    value = m_server;
    return true;
}

int parseProxyServerValue(const QString& text, std::string& host, int& port) {
    QString value = text.trimmed();
    if (value.contains(QLatin1Char('=')) || value.contains(QLatin1Char(';'))) {
        const QStringList entries = value.split(QLatin1Char(';'), Qt::SkipEmptyParts);
        QString chosen = entryFor(entries, QStringLiteral("http"));
        if (chosen.isEmpty()) {
            chosen = entryFor(entries, QStringLiteral("https"));
        }
        if (chosen.isEmpty() && entries.size() == 1 && !entries.front().contains(QLatin1Char('='))) {
            chosen = entries.front().trimmed();  // "host:port;" with a stray separator
        }
        value = chosen;
    }
    const int schemeEnd = value.indexOf(QLatin1String("://"));
    if (schemeEnd >= 0) {
        value = value.mid(schemeEnd + 3);
    }
    const int pathStart = value.indexOf(QLatin1Char('/'));
    if (pathStart >= 0) {
        value.truncate(pathStart);
    }
    // Searching for the last '@' keeps one inside a password in the dropped part: "u:p@x@host:1"
    // leaves "host:1".
    const int at = value.lastIndexOf(QLatin1Char('@'));
    if (at >= 0) {
        value = value.mid(at + 1);
    }
    if (value.isEmpty()) {
        return -1;
    }

    QString hostPart = value;
    QString portPart;
    bool hasPort = false;
    // An IPv6 address holds colons of its own, so the closing bracket, not the last colon, marks
    // its end. In "[::1]:8080" it is at index 4, which gives the host "::1" and the rest ":8080".
    if (value.startsWith(QLatin1Char('['))) {
        const int close = value.indexOf(QLatin1Char(']'));
        if (close < 0) {
            return -1;
        }
        hostPart = value.mid(1, close - 1);
        const QString rest = value.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(QLatin1Char(':'))) {
                return -1;
            }
            portPart = rest.mid(1);
            hasPort = true;
        }
    } else {
        const int colon = value.lastIndexOf(QLatin1Char(':'));
        if (colon >= 0) {
            hostPart = value.left(colon);
            portPart = value.mid(colon + 1);
            hasPort = true;
        }
    }
    if (hostPart.isEmpty()) {
        return -1;
    }
    int newPort = port;
    // "host" skips this check and keeps the caller's port, whereas "host:" has an empty port text,
    // which is no number, and fails.
    if (hasPort) {
        bool ok = false;
        const uint number = portPart.toUInt(&ok, 10);
        if (!ok || number < 1 || number > 65535) {
            return -1;
        }
        newPort = static_cast<int>(number);
    }
    // Both outputs are assigned only after the last check, which is what keeps them unchanged on
    // failure.
    host = hostPart.toStdString();
    port = newPort;
    return 1;
}

ProxySource& proxySource() {
    static EnvProxySource defaultSource;
    ProxySource* installed = g_source.load();
    return installed ? *installed : defaultSource;
}

void setProxySource(ProxySource* source) {
    g_source.store(source);
}

}  // namespace kdsys
