#pragma once

// The find-data record of one exact path. Paths use '/'. The whole-folder changes that go with it
// (empty, delete, create a path, move, rename) are in kdutils/gate/FolderChanges.h, which only the
// sync engine's write gate and its helpers include.

#include <string>

#include "kdutils/kdutils_global.h"
#include "platform/base/finddata.h"

// The find-data record of exactly |path| (letter case counts; a link describes itself).
// 0 when found, -3 when not.
KDUTILS_EXPORT int getSpecialFileInfo(const std::wstring& path, WIN32_FIND_DATAW& data);
