#pragma once

// Questions about the machine and the user's settings, and acting on processes: the default
// browser and opening a page in it, the system proxy, the computer name, the network adapters'
// hardware addresses, the local IP address, unique ids, starting a program and waiting for it,
// and finding or ending processes by their executable name.
//
// The desktop services behind these functions (browser, proxy, processes) are in platform/sys
// and can be replaced for tests there.

#include <QString>
#include <QVector>
#include <cstdint>
#include <string>

#include "kdutils/kdutils_global.h"

#ifndef E_FAIL
#define E_FAIL ((long)(int32_t)0x80004005u)
#endif

// Whether this is a 32-bit process on a 64-bit system. Returns 1 when answered (|isWow64| then
// non-zero for a 32-bit process on a 64-bit kernel, 0 for a native process), 0 when unknown
// (|isWow64| untouched).
KDUTILS_EXPORT int isCurWin64_OS(int& isWow64);

// Writes the program that opens web pages (the desktop's "xdg-open") into |path|, a buffer of
// 261 wide characters, terminated. False when there is none or it does not fit.
KDUTILS_EXPORT bool getDefaultBrowserPath(wchar_t* path);

// Opens |url| in the default browser. Only absolute http and https URLs without control
// characters are opened; the browser is started directly with the URL as its one argument,
// never through a shell. Returns 0 when the browser was started, E_FAIL otherwise (refused URL,
// no browser, start failed).
KDUTILS_EXPORT long openInBrowser(const wchar_t* url);

// The system proxy's host and port. Returns 1 when a proxy server is configured and could be
// read, -1 otherwise (|host| and |port| untouched). For "host:port" the port is the number after
// the last ':'; without ':' only |host| is set; in a per-protocol list the http entry is used,
// else the https entry.
KDUTILS_EXPORT int getIEProxy(std::string& host, int& port);

// 1 when the system proxy is switched on, 0 when off, -1 when that cannot be read.
KDUTILS_EXPORT int IEproxyEnable();

// The computer name (the host name up to its first '.', at most 15 characters); "" on failure.
KDUTILS_EXPORT QString getComupterName();

// One entry per network adapter with a six-byte hardware address (loopback and adapters whose
// address is all zeros left out), as "00-1a-2b-3c-4d-5e". Empty when nothing can be read.
KDUTILS_EXPORT QVector<QString> getLocalMacAddress();

// The first IPv4 address of the local host name. False when the host name cannot be read or
// resolved; true with |ip| unchanged when the name has no IPv4 address.
KDUTILS_EXPORT bool GetLocHostIP(QString& ip);

// A new random UUID as 36 lower-case characters in the 8-4-4-4-12 form, without braces.
KDUTILS_EXPORT QString GetUuid();

// Starts |file| with |parameters| (split into an argument vector the way a command line is
// quoted, never given to a shell), in |directory| when given, and waits for its end without a
// time limit. |window| and |showCmd| have no meaning here; |verb| must be null, empty or "open".
// Returns non-zero when the program was started.
KDUTILS_EXPORT int ShellExecuteTilTerminate(void* window, const wchar_t* verb, const wchar_t* file,
                                            const wchar_t* parameters, const wchar_t* directory, int showCmd);

// Ends the calling user's processes whose executable file name equals |exeName| exactly,
// except the process |exceptPid| (-1 spares none) and never the calling process. Each gets
// SIGTERM, then SIGKILL after a short grace. False for an empty name; true when at least one
// process was ended.
KDUTILS_EXPORT bool KillProcess(const std::wstring& exeName, int exceptPid);

// True when another process of the calling user (not the caller, not |exceptPid|) runs from an
// executable named |exeName|.
KDUTILS_EXPORT bool isOtherSameNameProcessOn(const std::wstring& exeName, int exceptPid = -1);

namespace kd {
// "00-1a-2b-3c-4d-5e" of the first six bytes of |bytes|; "" when fewer than six are given.
KDUTILS_EXPORT QString formatMacAddress(const unsigned char* bytes, int length);
}  // namespace kd
