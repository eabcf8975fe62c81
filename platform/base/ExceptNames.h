#pragma once

// The file names that never take part in syncing. The sync engine and the file-manager extension
// (which shows such files as ignored) share this one rule.

#include <string>

#include "platform/platform_global.h"

namespace kdfs {

// True for ".ds_store", ".tervio", "desktop.ini", "icon\r" and "thumbs.db" in any letter case,
// for names beginning with "~$", for "~....tmp" names (ASCII letters compared without case), and
// for the lock, swap, temporary and partial files of a Linux desktop: ".~lock.NAME#", LibreOffice's
// "lu" + process number + random part + ".tmp" as it writes them ("lu21784chbms.tmp"), ".NAME.swp"
// (".swo", ".swx"), "NAME.part", "NAME.crdownload" and ".goutputstream-*". The sync leaves such a
// name out of the folder's listing, the service's tree and the records alike.
KDPLATFORM_EXPORT bool isExceptFileName(const std::wstring& name);

// The names of isExceptFileName that belong to a program at work on a document, not to the
// folder: the Windows temporaries ("~$*", "~*.tmp") and the lock, swap, partial and temporary
// files of a Linux desktop. They are never synced, and never removed by the client: a folder that
// holds one stays.
KDPLATFORM_EXPORT bool isWorkFileName(const std::wstring& name);

}  // namespace kdfs
