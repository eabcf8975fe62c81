#pragma once

// The file names that never take part in syncing. The sync engine and the file-manager extension
// (which shows such files as ignored) share this one rule.

#include <string>

#include "platform/platform_global.h"

namespace kdfs {

// True for ".ds_store", ".tervio", "desktop.ini", "icon\r" and "thumbs.db" in any letter case,
// for names beginning with "~$", and for "~....tmp" names (ASCII letters compared without case).
KDPLATFORM_EXPORT bool isExceptFileName(const std::wstring& name);

}  // namespace kdfs
