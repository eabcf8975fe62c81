/*
 * Resolves the service's hosts from the settings, derives missing ones from others and builds the
 * client's addresses from them. readServiceHosts fills and checks a set of hosts;
 * applyServiceHosts puts it into the one process-wide store and passes it on to the API client and
 * the push handlers. serviceAddresses hands out a copy of the resulting table, which most of the
 * global functions at the end read. The store's mutex covers both changing and copying, so a copy
 * has hosts and https choice that belong together.
 */
#include "kdsync/core/addresses/ServiceAddressTable.h"

#include <QProcessEnvironment>
#include <QSslCertificate>
#include <mutex>

#include "kdtransfer/CNginXPushHandler.h"
#include "kdtransfer/DemoPushHandler.h"
#include "kdtvsdk/TervioSdkSettings.h"
#include "kdutils/Config.h"
#include "platform/base/IniFile.h"
#include "platform/log/kdSecrets.h"

namespace kdaddr {

namespace {

const char kSection[] = "service";
const char kStreamPort[] = "1935";

// The built-in credentials of the live-stream server (deployment settings).
const char kDefaultStreamUser[] = "tervio";
const char kDefaultStreamPassword[] = "Tvls2013";

// Decides how isValid checks a value: HostOnly is HostAndPort without a port, and CaFile is the
// one kind that may be empty. Credential and CaFile values are also read without trimming.
enum HostKind { HostAndPort, HostOnly, Credential, CaFile };

// Ties a member of ServiceHosts to its file key, environment variable and check. Reading and
// validation both run over the same rows, so a field without a row would be neither read nor
// checked.
struct Setting {
    QString ServiceHosts::*field;
    const char* fileKey;
    const char* envName;
    HostKind kind;
};

const Setting kSettings[] = {
    {&ServiceHosts::apiHost, "apiHost", "TERVIO_API_HOST", HostAndPort},
    {&ServiceHosts::webHost, "webHost", "TERVIO_WEB_HOST", HostAndPort},
    {&ServiceHosts::pushHost, "pushHost", "TERVIO_PUSH_HOST", HostAndPort},
    {&ServiceHosts::verifyHost, "verifyHost", "TERVIO_VERIFY_HOST", HostAndPort},
    {&ServiceHosts::updateHost, "updateHost", "TERVIO_UPDATE_HOST", HostAndPort},
    {&ServiceHosts::streamHost, "streamHost", "TERVIO_STREAM_HOST", HostOnly},
    {&ServiceHosts::smbHost, "smbHost", "TERVIO_SMB_HOST", HostOnly},
    {&ServiceHosts::smbShortHost, "smbShortHost", "TERVIO_SMB_SHORT_HOST", HostOnly},
    {&ServiceHosts::smbInternalHost, "smbInternalHost", "TERVIO_SMB_INTERNAL_HOST", HostOnly},
    {&ServiceHosts::streamUser, "streamUser", "TERVIO_STREAM_USER", Credential},
    {&ServiceHosts::streamPassword, "streamPassword", "TERVIO_STREAM_PASSWORD", Credential},
    {&ServiceHosts::caFile, "caFile", "TERVIO_CA_FILE", CaFile},
};

// |text| parsed as the authority of an http address; invalid when it is more than host[:port].
QUrl authority(const QString& text) {
    // These characters would let the text carry a path, user info, query or fragment: "user@host"
    // would parse as the host "host". They are refused before the text is wrapped into an address.
    for (const QChar c : text) {
        if (c.isSpace() || c.unicode() < 0x20 || c == QLatin1Char('/') || c == QLatin1Char('@') ||
            c == QLatin1Char('?') || c == QLatin1Char('#') || c == QLatin1Char('\\')) {
            return QUrl();
        }
    }
    const QUrl url(QStringLiteral("http://") + text + QStringLiteral("/"), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || url.path() != QLatin1String("/")) {
        return QUrl();
    }
    return url;
}

bool isValid(const QString& value, HostKind kind) {
    if (kind == CaFile) {
        // An empty path means no extra authorities. Otherwise the file must yield at least one PEM
        // certificate; FixedString keeps characters such as * or [ in the path from acting as a
        // wildcard.
        return value.isEmpty() ||
               !QSslCertificate::fromPath(value, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString)
                    .isEmpty();
    }
    if (kind == Credential) {
        for (const QChar c : value) {
            // Control characters and DEL are refused; spaces and non-ASCII letters pass, as
            // liveStreamPushBase percent-encodes them.
            if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
                return false;
            }
        }
        return !value.isEmpty();
    }
    const QUrl url = authority(value);
    if (url.isEmpty()) {
        return false;
    }
    // port() is -1 for "host" and for "host:" alike, so a bare trailing colon needs its own test
    // to be refused for HostOnly.
    return kind == HostAndPort || (url.port() == -1 && !value.endsWith(QLatin1Char(':')));
}

// The host name of a "host[:port]" text (brackets kept around an IPv6 address).
QString hostName(const QString& hostAndPort) {
    const QUrl url = authority(hostAndPort);
    // derive runs before validation, so text that does not parse is passed on unchanged and left
    // for firstInvalid to report.
    if (url.isEmpty()) {
        return hostAndPort;
    }
    const QString host = url.host();
    // QUrl::host() drops the brackets of an IPv6 address, and an address built from it needs them:
    // "[::1]:8080" gives "::1" here and "[::1]" as the result.
    return host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
}

// Fills the unset fields of |raw| with their defaults.
ServiceHosts derive(ServiceHosts raw) {
    const TervioSdkSettings sdk = tervioSdkSettings();
    auto orElse = [](QString& field, const QString& fallback) {
        if (field.isEmpty()) {
            field = fallback;
        }
    };
    // The order matters: the API and web hosts come first because later fallbacks read them, and
    // smbHost comes before the two share names that copy it. With only apiHost set, to
    // "api.example:8443", pushHost becomes "api.example:8443" and streamHost "api.example".
    orElse(raw.apiHost, sdk.apiHost);
    orElse(raw.webHost, sdk.webHost);
    orElse(raw.pushHost, raw.apiHost);
    orElse(raw.verifyHost, raw.webHost);
    orElse(raw.updateHost, raw.apiHost);
    orElse(raw.streamHost, hostName(raw.apiHost));
    orElse(raw.smbHost, hostName(raw.webHost));
    orElse(raw.smbShortHost, raw.smbHost);
    orElse(raw.smbInternalHost, raw.smbHost);
    orElse(raw.streamUser, QLatin1String(kDefaultStreamUser));
    orElse(raw.streamPassword, QLatin1String(kDefaultStreamPassword));
    return raw;
}

// The first setting whose value is not valid, or nullptr.
const Setting* firstInvalid(const ServiceHosts& hosts) {
    // Checked in the order of the rows, so a bad API host is reported itself and not the push or
    // stream host derived from it.
    for (const Setting& s : kSettings) {
        if (!isValid(hosts.*(s.field), s.kind)) {
            return &s;
        }
    }
    return nullptr;
}

// The process-wide state; its functions take the mutex before they touch the other members. The
// held password starts as the default one, so that is covered before any hosts are applied.
struct Store {
    std::mutex mutex;
    bool applied = false;  // hosts were set explicitly (applyServiceHosts)
    ServiceHosts hosts;
    bool https = true;
    // The password of the stream login in force stays out of the log and the feedback.
    kdLog::SecretHolder heldStreamPassword{ServiceHosts::defaults().streamPassword};
};

Store& store() {
    static Store s;
    return s;
}

// The table of the store; the caller holds the lock. Until hosts are applied, the defaults follow
// the API client's hosts.
ServiceAddressTable tableOf(const Store& s) {
    return ServiceAddressTable(s.applied ? s.hosts : ServiceHosts::defaults(), s.https);
}

// Both callers hold the store's lock, so two changes cannot interleave and leave the two handlers
// with different addresses.
void applyPushUrl(const ServiceAddressTable& table) {
    CNginXPushHandler::ServerURL = table.pushServerUrl();
    DemoPushHandler::ServerURL = table.pushServerUrl();
}

// The table of the built-in hosts, whatever is in force.
ServiceAddressTable builtInTable(bool https) {
    // A default-constructed TervioSdkSettings carries the built-in hosts, while
    // tervioSdkSettings() gives those in force. Setting both hosts before derive keeps it from
    // falling back to the latter.
    const TervioSdkSettings builtIn;
    ServiceHosts hosts;
    hosts.apiHost = builtIn.apiHost;
    hosts.webHost = builtIn.webHost;
    return ServiceAddressTable(derive(hosts), https);
}

}  // namespace

ServiceHosts ServiceHosts::defaults() {
    // With all fields empty, derive fills everything except caFile, which has no fallback and
    // stays empty.
    return derive(ServiceHosts());
}

QString serviceConfigPath() {
    const QString configured = qEnvironmentVariable("TERVIO_CONFIG");
    return configured.isEmpty() ? defaultConfigFilePath() : configured;
}

bool readServiceHosts(ServiceHosts& hosts, const QString& configPath, const QProcessEnvironment& env,
                      QString* error) {
    kdfs::IniFile file(configPath);
    if (!file.load()) {
        if (error) {
            *error = QStringLiteral("the config file %1 cannot be read").arg(configPath);
        }
        return false;
    }
    ServiceHosts raw;
    for (const Setting& s : kSettings) {
        const QString fromEnv = env.value(QLatin1String(s.envName));
        const QString value =
            !fromEnv.isEmpty() ? fromEnv : file.value(QLatin1String(kSection), QLatin1String(s.fileKey));
        // Spaces may belong to a password or a path, so those values are kept as given. A host
        // made of blanks becomes empty and gets its default in derive.
        raw.*(s.field) = s.kind == Credential || s.kind == CaFile ? value : value.trimmed();
    }
    // Defaults are filled in before the check, since an empty host or credential would not pass
    // it. The caller's hosts are written only once the whole set has passed.
    const ServiceHosts derived = derive(raw);
    if (const Setting* bad = firstInvalid(derived)) {
        if (error) {
            *error = QStringLiteral("the service setting %1 (%2) is not valid")
                         .arg(QLatin1String(bad->fileKey), QLatin1String(bad->envName));
        }
        return false;
    }
    hosts = derived;
    return true;
}

ServiceAddressTable::ServiceAddressTable() : m_hosts(ServiceHosts::defaults()), m_https(true) {}

// Takes the hosts as they are: nothing is derived or checked, so an empty field would give an
// address without a host.
ServiceAddressTable::ServiceAddressTable(const ServiceHosts& hosts, bool https)
    : m_hosts(hosts), m_https(https) {}

QString ServiceAddressTable::scheme() const {
    return m_https ? QStringLiteral("https://") : QStringLiteral("http://");
}

QString ServiceAddressTable::apiBaseUrl() const {
    return scheme() + m_hosts.apiHost + QLatin1Char('/');
}

QString ServiceAddressTable::webBaseUrl() const {
    return scheme() + m_hosts.webHost + QLatin1Char('/');
}

QString ServiceAddressTable::pushServerUrl() const {
    return scheme() + m_hosts.pushHost + QStringLiteral("/sub");
}

QString ServiceAddressTable::updateBaseUrl() const {
    return scheme() + m_hosts.updateHost + QLatin1Char('/');
}

QString ServiceAddressTable::verificodeImageUrl() const {
    return scheme() + m_hosts.verifyHost + QStringLiteral("/service/checkcode");
}

QString ServiceAddressTable::verificodeConfirmUrl() const {
    return scheme() + m_hosts.verifyHost + QStringLiteral("/bin/confirm");
}

QString ServiceAddressTable::helpCenterUrl() const {
    return webBaseUrl() + QStringLiteral("help/helpCenter.htm");
}

QString ServiceAddressTable::termsUrl() const {
    return webBaseUrl() + QStringLiteral("help/terms.htm");
}

QString ServiceAddressTable::clientDownloadUrl() const {
    return webBaseUrl() + QStringLiteral("downloadClient.do?ct=0");
}

QString ServiceAddressTable::dervikControlUrl() const {
    return webBaseUrl() + QStringLiteral("dervikControl.htm");
}

QString ServiceAddressTable::smbHostPrefix() const {
    return QStringLiteral("smb://") + m_hosts.smbHost + QLatin1Char('/');
}

QString ServiceAddressTable::smbShortHostPrefix() const {
    return QStringLiteral("smb://") + m_hosts.smbShortHost + QLatin1Char('/');
}

QString ServiceAddressTable::smbInternalHostPrefix() const {
    return QStringLiteral("smb://") + m_hosts.smbInternalHost + QLatin1Char('/');
}

QString ServiceAddressTable::smbPersonalShare() const {
    return smbHostPrefix() + QStringLiteral("personal");
}

QString ServiceAddressTable::smbGroupShare() const {
    return smbHostPrefix() + QStringLiteral("group");
}

QString ServiceAddressTable::liveStreamPushBase() const {
    // Encoding also covers ':', '@' and '/', so a user "a:b" becomes "a%3Ab" and cannot shift the
    // split between user, password and host. The port is added here because streamHost may not
    // contain one.
    return QStringLiteral("rtp://") + QString::fromLatin1(QUrl::toPercentEncoding(m_hosts.streamUser)) +
           QLatin1Char(':') + QString::fromLatin1(QUrl::toPercentEncoding(m_hosts.streamPassword)) +
           QLatin1Char('@') + m_hosts.streamHost + QLatin1Char(':') + QLatin1String(kStreamPort) +
           QStringLiteral("/live/");
}

bool ServiceAddressTable::isServiceHost(const QUrl& url) const {
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        url.host().isEmpty()) {
        return false;
    }
    const int defaultPort = scheme == QLatin1String("https") ? 443 : 80;
    const int port = url.port(defaultPort);
    const QString host = url.host().toLower();
    for (const QString* configured :
         {&m_hosts.apiHost, &m_hosts.webHost, &m_hosts.pushHost, &m_hosts.verifyHost, &m_hosts.updateHost}) {
        // A configured host that does not parse gives an empty QUrl and matches nothing; this can
        // happen in a table built from unchecked hosts.
        const QUrl a = authority(*configured);
        if (!a.isEmpty() && a.host().toLower() == host && a.port(defaultPort) == port) {
            return true;
        }
    }
    return false;
}

bool loadServiceAddresses(QString* error) {
    ServiceHosts hosts;
    if (!readServiceHosts(hosts, serviceConfigPath(), QProcessEnvironment::systemEnvironment(), error)) {
        return false;
    }
    // Only a failed read fills the error text; a refusal by applyServiceHosts leaves it as it was.
    return applyServiceHosts(hosts);
}

bool applyServiceHosts(const ServiceHosts& hosts) {
    // Done before locking, as the check needs nothing from the store and may read the CA file from
    // disk.
    if (firstInvalid(hosts)) {
        return false;
    }
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Starts from the settings in force, so that fields not assigned below keep their values.
    TervioSdkSettings sdk = tervioSdkSettings();
    sdk.apiHost = hosts.apiHost;
    sdk.webHost = hosts.webHost;
    sdk.https = s.https;
    sdk.caFile = hosts.caFile;
    // The API client comes first: if it refuses, the store, the held password and the push address
    // are still the old ones.
    if (!setTervioSdkSettings(sdk)) {
        return false;
    }
    s.hosts = hosts;
    s.applied = true;
    s.heldStreamPassword.set(hosts.streamPassword);
    // Must follow the assignments above, because tableOf reads the store and would otherwise build
    // the address from the previous hosts.
    applyPushUrl(tableOf(s));
    return true;
}

void setServiceHttps(bool https) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.https = https;
    setTervioSdkHttps(https);
    // Before any hosts are applied only the choice is kept and passed to the API client; the first
    // applyServiceHosts then gives the push handlers an address with that scheme.
    if (s.applied) {
        applyPushUrl(tableOf(s));
    }
}

// Returns a copy, so the caller can use it without the lock and does not see later changes.
// Addresses that must belong together should come from one copy, since a change may fall between
// two calls.
ServiceAddressTable serviceAddresses() {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    return tableOf(s);
}

bool isServiceHost(const QUrl& url) {
    return serviceAddresses().isServiceHost(url);
}

}  // namespace kdaddr

// The table is fetched anew on each call, here and in the functions below that use
// serviceAddresses(), so a string kept by the caller does not follow a later change of hosts or
// scheme.
QString g_strPushServerUrl() {
    return kdaddr::serviceAddresses().pushServerUrl();
}

QString g_strUpdateBaseUrl() {
    return kdaddr::serviceAddresses().updateBaseUrl();
}

QString g_strVerificodeImageUrl() {
    return kdaddr::serviceAddresses().verificodeImageUrl();
}

QString g_strVerificodeConfirmUrl() {
    return kdaddr::serviceAddresses().verificodeConfirmUrl();
}

QString g_strHelpCenterUrl() {
    return kdaddr::serviceAddresses().helpCenterUrl();
}

QString g_strClientDownloadUrl() {
    return kdaddr::serviceAddresses().clientDownloadUrl();
}

QString g_strDervikControlUrl() {
    return kdaddr::serviceAddresses().dervikControlUrl();
}

QString g_strSmbHostPrefix() {
    return kdaddr::serviceAddresses().smbHostPrefix();
}

QString g_strSmbShortHostPrefix() {
    return kdaddr::serviceAddresses().smbShortHostPrefix();
}

QString g_strSmbInternalHostPrefix() {
    return kdaddr::serviceAddresses().smbInternalHostPrefix();
}

QString g_strSmbPersonalShare() {
    return kdaddr::serviceAddresses().smbPersonalShare();
}

QString g_strSmbGroupShare() {
    return kdaddr::serviceAddresses().smbGroupShare();
}

QString g_strLiveStreamPushBase() {
    return kdaddr::serviceAddresses().liveStreamPushBase();
}

// Bypasses the store: neither applied hosts nor setServiceHttps changes the result, and the
// argument alone picks the scheme.
QString g_strInternalApiBaseUrl() {
    return kdaddr::builtInTable(false).apiBaseUrl();
}

QString g_strInternalApiBaseUrlHttps() {
    return kdaddr::builtInTable(true).apiBaseUrl();
}

QString g_strInternalWebBaseUrl() {
    return kdaddr::builtInTable(false).webBaseUrl();
}

QString g_strInternalWebBaseUrlHttps() {
    return kdaddr::builtInTable(true).webBaseUrl();
}

// Stays http because the choice is fixed to false, while g_strHelpCenterUrl follows the switch.
QString g_strInternalHelpCenterUrl() {
    return kdaddr::builtInTable(false).helpCenterUrl();
}
