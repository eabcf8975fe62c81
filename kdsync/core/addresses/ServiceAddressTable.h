#pragma once

// The addresses of the cloud service that the client reaches, built from deployment settings.
//
// Every host is a setting. The values are read, in this order, each later source winning:
//   1. the built-in defaults (ServiceHosts below; they point at a devcloud on this machine);
//   2. the config file, INI (UTF-8), section [service]: the path in the environment variable
//      TERVIO_CONFIG when it is set, else the client's configuration file
//      ($XDG_CONFIG_HOME/tervio/config.ini, ~/.config/... without the variable; kdutils/Config.h);
//      a missing file is no error;
//   3. the environment variables.
// An empty value in the file or the environment counts as not set.
//
//   setting          file key          environment variable        default
//   API host         apiHost           TERVIO_API_HOST             TervioSdkSettings' apiHost
//   web host         webHost           TERVIO_WEB_HOST             TervioSdkSettings' webHost
//   push host        pushHost          TERVIO_PUSH_HOST            the API host
//   verification     verifyHost        TERVIO_VERIFY_HOST          the web host
//   update service   updateHost        TERVIO_UPDATE_HOST          the API host
//   live stream      streamHost        TERVIO_STREAM_HOST          the API host's name (no port)
//   share server     smbHost           TERVIO_SMB_HOST             the web host's name (no port)
//   its short name   smbShortHost      TERVIO_SMB_SHORT_HOST       the share server
//   internal server  smbInternalHost   TERVIO_SMB_INTERNAL_HOST    the share server
//   stream user      streamUser        TERVIO_STREAM_USER          "tervio"
//   stream password  streamPassword    TERVIO_STREAM_PASSWORD      the built-in value
//   extra CAs        caFile            TERVIO_CA_FILE              none
//
// The first five are "host" or "host:port"; the live-stream and share hosts are a host name
// only (their ports are fixed). The stream user and password are credentials of the live-stream
// server: never logged. caFile names a PEM file of certificate authorities that are trusted
// besides the system's (a service with a private CA); the API client's requests, its chunk
// transfers and the push channels use them, and certificates are always verified.
//
// The https switch (GlobalSettingInfo::isHttps, setServiceHttps) selects https or http for the
// API and web origins, the push server, the verification-code service, the help centre, the
// client download, the network-disk page and the update service. The share addresses (smb://)
// and the live-stream base (rtp://) do not change with it.
//
// The process-wide table is set on the GUI thread before the sync thread starts (start-up and
// login); it also sets the API client's hosts (TervioSdkSettings) and the push channels'
// subscribe address (CNginXPushHandler::ServerURL, DemoPushHandler::ServerURL). Reading it is
// thread-safe.

#include <QString>
#include <QUrl>

#include "kdsync/kdsync_global.h"

class QProcessEnvironment;

namespace kdaddr {

struct KDSYNC_EXPORT ServiceHosts {
    QString apiHost;
    QString webHost;
    QString pushHost;
    QString verifyHost;
    QString updateHost;
    QString streamHost;
    QString smbHost;
    QString smbShortHost;
    QString smbInternalHost;
    QString streamUser;
    QString streamPassword;
    QString caFile;  // empty: the system's authorities only

    // The built-in defaults of the table above.
    static ServiceHosts defaults();
};

// TERVIO_CONFIG when set, else the client's configuration file (defaultConfigFilePath()).
KDSYNC_EXPORT QString serviceConfigPath();

// Fills |hosts| from the defaults, the file at |configPath| and |env| (the order above).
// False (|hosts| untouched, |error| names the setting, never its value) when the file cannot be
// read or a value is not a valid host of its kind.
KDSYNC_EXPORT bool readServiceHosts(ServiceHosts& hosts, const QString& configPath,
                                    const QProcessEnvironment& env, QString* error = nullptr);

// The addresses of one set of hosts and one https choice.
class KDSYNC_EXPORT ServiceAddressTable {
public:
    ServiceAddressTable();  // the defaults, https
    ServiceAddressTable(const ServiceHosts& hosts, bool https);

    const ServiceHosts& hosts() const { return m_hosts; }
    bool https() const { return m_https; }

    QString apiBaseUrl() const;             // scheme://API host/
    QString webBaseUrl() const;             // scheme://web host/
    QString pushServerUrl() const;          // scheme://push host/sub
    QString updateBaseUrl() const;          // scheme://update host/
    QString verificodeImageUrl() const;     // scheme://verification host/service/checkcode
    QString verificodeConfirmUrl() const;   // scheme://verification host/bin/confirm
    QString helpCenterUrl() const;          // web base + "help/helpCenter.htm"
    QString termsUrl() const;               // web base + "help/terms.htm" (the service terms)
    QString clientDownloadUrl() const;      // web base + "downloadClient.do?ct=0"
    QString dervikControlUrl() const;       // web base + "dervikControl.htm"
    QString smbHostPrefix() const;          // "smb://" + share server + "/"
    QString smbShortHostPrefix() const;     // "smb://" + short name + "/"
    QString smbInternalHostPrefix() const;  // "smb://" + internal server + "/"
    QString smbPersonalShare() const;       // share prefix + "personal"
    QString smbGroupShare() const;          // share prefix + "group"
    // "rtp://" + stream user + ":" + stream password + "@" + stream host + ":1935/live/"; user and
    // password percent-encoded. Holds a credential: never log it.
    QString liveStreamPushBase() const;

    // |url| is http or https and its host (and port) is the API, web, push, verification or
    // update host of the table.
    bool isServiceHost(const QUrl& url) const;

private:
    QString scheme() const;

    ServiceHosts m_hosts;
    bool m_https = true;
};

// ---- the process-wide table ----

// Reads the hosts (serviceConfigPath, the process environment) and applies them. False (nothing
// applied) when readServiceHosts fails; |error| tells why.
KDSYNC_EXPORT bool loadServiceAddresses(QString* error = nullptr);
// Makes |hosts| the table's hosts (the https choice stays) and applies the table: the API
// client's hosts, https switch and extra CAs, the push channels' subscribe address. False
// (nothing changed) when a host is not valid or the CA file holds no certificate.
KDSYNC_EXPORT bool applyServiceHosts(const ServiceHosts& hosts);
// The https switch of the table, applied as above.
KDSYNC_EXPORT void setServiceHttps(bool https);
// A copy of the table in force.
KDSYNC_EXPORT ServiceAddressTable serviceAddresses();
// serviceAddresses().isServiceHost(url): for balloon links and web shortcuts.
KDSYNC_EXPORT bool isServiceHost(const QUrl& url);

}  // namespace kdaddr

// The addresses of the table in force, by role.
KDSYNC_EXPORT QString g_strPushServerUrl();
KDSYNC_EXPORT QString g_strUpdateBaseUrl();
KDSYNC_EXPORT QString g_strVerificodeImageUrl();
KDSYNC_EXPORT QString g_strVerificodeConfirmUrl();
KDSYNC_EXPORT QString g_strHelpCenterUrl();
KDSYNC_EXPORT QString g_strClientDownloadUrl();
KDSYNC_EXPORT QString g_strDervikControlUrl();
KDSYNC_EXPORT QString g_strSmbHostPrefix();
KDSYNC_EXPORT QString g_strSmbShortHostPrefix();
KDSYNC_EXPORT QString g_strSmbInternalHostPrefix();
KDSYNC_EXPORT QString g_strSmbPersonalShare();
KDSYNC_EXPORT QString g_strSmbGroupShare();
KDSYNC_EXPORT QString g_strLiveStreamPushBase();

// The built-in defaults the table starts from, before any setting applies: the internal
// environment, a devcloud on this machine (the built-in hosts of TervioSdkSettings). Nothing
// chooses them at run time; the table in force gives the addresses in use.
KDSYNC_EXPORT QString g_strInternalApiBaseUrl();       // "http://" + built-in API host + "/"
KDSYNC_EXPORT QString g_strInternalApiBaseUrlHttps();  // "https://" + built-in API host + "/"
KDSYNC_EXPORT QString g_strInternalWebBaseUrl();       // "http://" + built-in web host + "/"
KDSYNC_EXPORT QString g_strInternalWebBaseUrlHttps();  // "https://" + built-in web host + "/"
KDSYNC_EXPORT QString g_strInternalHelpCenterUrl();    // internal web base (http) + "help/helpCenter.htm"
