#pragma once

#include <QString>

#include "kdtvsdk/kdtvsdk_global.h"

// Base addresses of the cloud service, each scheme + host + "/". The hosts come from the
// settings (TervioSdkSettings); the API client and the client library both read them here.

// The API origin, http form.
KDTVSDK_EXPORT QString g_strApiBaseUrl();
// The API origin, https form.
KDTVSDK_EXPORT QString g_strApiBaseUrlHttps();
// The web origin, http form.
KDTVSDK_EXPORT QString g_strWebBaseUrl();
// The web origin, https form.
KDTVSDK_EXPORT QString g_strWebBaseUrlHttps();
