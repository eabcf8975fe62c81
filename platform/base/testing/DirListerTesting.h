#pragma once

// Test hooks of the folder listing, for the tests of the platform layer and its users.

#include "platform/platform_global.h"

namespace kdplatform {

// When set, it is asked before every folder is opened; a non-zero result makes the open fail with
// that errno. nullptr removes it. Process-wide.
using DirOpenHook = int (*)(const char* path);
KDPLATFORM_EXPORT void setDirOpenHookForTests(DirOpenHook hook);

// When set, it is asked before the attributes of an entry are read: each entry of a listing (with
// the folder's path as given, '/' and the entry's name), DirLister::statPath and kdfs::statExact;
// a non-zero result makes that read fail with that errno (EIO, EACCES: faults that a test running
// as root cannot make otherwise). nullptr removes it. Process-wide.
using EntryStatHook = int (*)(const char* path);
KDPLATFORM_EXPORT void setEntryStatHookForTests(EntryStatHook hook);

}  // namespace kdplatform
