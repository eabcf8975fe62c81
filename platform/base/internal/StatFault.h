#pragma once

// The fault that the entry-stat test hook (testing/DirListerTesting.h) asks for |path|: 0 when no
// hook is set or it lets the read go on, else the errno the read fails with.

namespace kdplatform {

bool hasEntryStatHook();
int entryStatFault(const char* path);

}  // namespace kdplatform
