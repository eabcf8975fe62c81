#pragma once

// Network-drive mapping of the user's shares: connect a share to a drive letter (with its label
// for the file manager), cancel a connection, list the connections that match given share paths
// or path parts, and list the used or unused letters. Free functions over the platform's network
// connection layer (platform/netdrive) and registry (platform/registry); they keep no state.

#include <string>
#include <vector>

#include "kdutils/kdutils_global.h"
#include "platform/base/winshim.h"
#include "platform/registry/Registry.h"

using kdreg::HKEY;

// One connected network resource.
struct KDUTILS_EXPORT smbConnectedInfo {
    std::wstring localName;   // "Y:", or "" for a connection without a letter
    std::wstring remoteName;  // \\server\share...
    smbConnectedInfo() : localName(L""), remoteName(L"") {}
};

// The letters "A:" to "Z:" in use, in order; false (and an empty list) when none is in use or
// the set cannot be read.
KDUTILS_EXPORT bool getUsedLetters(std::vector<std::wstring>& out);
// The letters not in use, in order; false when the set of used letters cannot be read.
KDUTILS_EXPORT bool getUnusedLetters(std::vector<std::wstring>& out);

// Connects |remoteName| to the letter |localName| with the credentials; on a credential conflict
// (1219) of a share that is not the personal one it tries once more with the existing session.
// On success the share's label ("个人区" or "公共区") is written to the current user's
// MountPoints2 key of the share. Returns 0 or the network error code. The password is never
// logged or kept.
KDUTILS_EXPORT DWORD connectSmbDriver(std::wstring localName, std::wstring remoteName, std::wstring password,
                                      std::wstring userName, bool isPersonal);

// Disconnects a letter or a share path, also with files open (forced only when files are open);
// 0, or 2250 when there is no such connection.
KDUTILS_EXPORT DWORD cancleSmbDriver(const std::wstring& nameOrRemote);

// Appends (after clearing |out|) every connected disk share that has a letter and whose share
// path equals one of |remoteNames| exactly; false when the connections cannot be listed.
KDUTILS_EXPORT bool getAllPreSmbConnected_QVR(std::vector<smbConnectedInfo>& out,
                                              const std::vector<std::wstring>& remoteNames);

// Appends (after clearing |out|), for every connection of any kind and for every one of |parts|
// that its share path contains, one entry; false when the connections cannot be listed.
KDUTILS_EXPORT bool getAllPreSmbConnected_AllParty(std::vector<smbConnectedInfo>& out,
                                                   const std::vector<std::wstring>& parts);

// Writes |text| as the text value |valueName| of |subKey| under |root|, creating the key; false
// for any null argument or a failed write.
KDUTILS_EXPORT bool installNotTokenRegkey(HKEY root, const wchar_t* subKey, const wchar_t* valueName,
                                          const wchar_t* text);
