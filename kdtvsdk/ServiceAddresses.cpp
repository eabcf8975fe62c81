/*
 * Builds the base addresses from the settings afresh at each call, so a string kept by a caller
 * does not follow a later change of host.
 */
#include "kdtvsdk/ServiceAddresses.h"

#include "kdtvsdk/TervioSdkSettings.h"

QString g_strApiBaseUrl() {
    return QStringLiteral("http://") + tervioSdkSettings().apiHost + QStringLiteral("/");
}

QString g_strApiBaseUrlHttps() {
    return QStringLiteral("https://") + tervioSdkSettings().apiHost + QStringLiteral("/");
}

QString g_strWebBaseUrl() {
    return QStringLiteral("http://") + tervioSdkSettings().webHost + QStringLiteral("/");
}

QString g_strWebBaseUrlHttps() {
    return QStringLiteral("https://") + tervioSdkSettings().webHost + QStringLiteral("/");
}
