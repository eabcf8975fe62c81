#pragma once

// The client's small configuration file config.ini (INI format, UTF-8). Without an explicit
// file the per-user file $XDG_CONFIG_HOME/tervio/config.ini is used (~/.config when the variable
// is unset): folder mode 0700, file mode 0600. The known entry is section "NewVer", key
// "TervioInstPackagPath".

#include <QString>

#include "kdutils/kdutils_global.h"
#include "platform/base/winshim.h"

// Reads |key| of |section| into |out| (at most |size| characters including the closing NUL; a
// longer value is cut). A missing file, section or key gives "". Returns the count of characters
// copied, without the NUL.
KDUTILS_EXPORT DWORD getConfig(const wchar_t* section, const wchar_t* key, wchar_t* out, unsigned long size,
                               const wchar_t* file = nullptr);

// Writes |value| to |key| of |section|; a null |value| removes the key. Returns non-zero on
// success, 0 on failure.
KDUTILS_EXPORT DWORD setConfig(const wchar_t* section, const wchar_t* key, const wchar_t* value,
                               const wchar_t* file = nullptr);

// The default configuration file (computed once per process).
KDUTILS_EXPORT QString defaultConfigFilePath();
