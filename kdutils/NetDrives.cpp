/*
 * Maps, cancels and lists network drives through the kdnet connection layer and writes drive
 * labels through the kdreg registry. Connecting has two steps: once the mapping succeeds, the
 * share path is turned into a key name and the label is stored under it. The two connection
 * listings walk the same enumeration but match differently, one on the whole share path and the
 * other on a part of it, both with letter case counting. The listing functions clear their output
 * first, so a failed call leaves it empty.
 */
#include "kdutils/NetDrives.h"

#include <QString>

#include "kdutils/Conversions.h"
#include "platform/netdrive/NetConnections.h"

namespace {

const wchar_t* const kMountPoints2 =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MountPoints2\\";

bool letters(std::vector<std::wstring>& out, bool used) {
    out.clear();
    uint32_t mask = 0;
    if (!kdnet::netConnections()->usedDrives(mask)) {
        return false;
    }
    for (wchar_t c = L'A'; c <= L'Z'; ++c) {
        // Bit 0 is A: and bit 25 is Z:. A mask of 0x0C gives C: and D: as used, and the other 24
        // letters as unused.
        if (((mask >> (c - L'A')) & 1u) == (used ? 1u : 0u)) {
            out.push_back(std::wstring(1, c) + L":");
        }
    }
    return true;
}

}  // namespace

bool getUsedLetters(std::vector<std::wstring>& out) {
    return letters(out, true) && !out.empty();
}

bool getUnusedLetters(std::vector<std::wstring>& out) {
    return letters(out, false);
}

DWORD connectSmbDriver(std::wstring localName, std::wstring remoteName, std::wstring password,
                       std::wstring userName, bool isPersonal) {
    kdnet::INetConnections* net = kdnet::netConnections();
    QString secret = ToQstr(password);
    DWORD result = net->add(ToQstr(localName), ToQstr(remoteName), true, ToQstr(userName), secret);
    // Windows refuses a second set of credentials for a server that already has a session, so the
    // retry passes neither user name nor password. For a personal share the conflict is returned
    // as it is.
    if (result == kdnet::kNetCredentialConflict && !isPersonal) {
        result = net->add(ToQstr(localName), ToQstr(remoteName), false, QString(), QString());
    }
    secret.fill(QLatin1Char('\0'));
    // |password| is a by-value copy, so the caller's string keeps its content and clearing that
    // one is up to the caller.
    std::fill(password.begin(), password.end(), L'\0');
    if (result == kdnet::kNetOk) {
        std::wstring key = remoteName;
        // Explorer names a share's key this way: \\server\share becomes ##server#share. Left in
        // place, the backslashes would be read as separators between nested keys.
        for (wchar_t& c : key) {
            if (c == L'\\') {
                c = L'#';
            }
        }
        key = kMountPoints2 + key + L"\\";
        // A failed label leaves the mapping without one.
        installNotTokenRegkey(kdreg::HKEY_CURRENT_USER, key.c_str(), L"_LabelFromReg",
                              isPersonal ? L"个人区" : L"公共区");
    }
    return result;
}

DWORD cancleSmbDriver(const std::wstring& nameOrRemote) {
    // Forced only when files are open on it, so that a connection that can end cleanly does.
    kdnet::INetConnections* net = kdnet::netConnections();
    const DWORD r = net->cancel(ToQstr(nameOrRemote), false);
    // Only kNetOpenFiles leads to the forced call, whose result is then the answer. Other codes,
    // success included, come from the first attempt.
    return r == kdnet::kNetOpenFiles ? net->cancel(ToQstr(nameOrRemote), true) : r;
}

bool getAllPreSmbConnected_QVR(std::vector<smbConnectedInfo>& out,
                               const std::vector<std::wstring>& remoteNames) {
    out.clear();
    std::vector<kdnet::NetConnection> all;
    if (!kdnet::netConnections()->enumerate(all)) {
        return false;
    }
    // Every connection is examined; one without a share path is skipped, not the end of the list.
    for (const kdnet::NetConnection& c : all) {
        if (!c.disk || c.localName.isEmpty() || c.remoteName.isEmpty()) {
            continue;
        }
        const std::wstring remote = c.remoteName.toStdWString();
        for (const std::wstring& wanted : remoteNames) {
            if (remote == wanted) {
                smbConnectedInfo info;
                info.localName = c.localName.toStdWString();
                info.remoteName = remote;
                out.push_back(info);
                // One match is enough: a share path given twice in |remoteNames| still yields one
                // entry per connection.
                break;
            }
        }
    }
    return true;
}

bool getAllPreSmbConnected_AllParty(std::vector<smbConnectedInfo>& out,
                                    const std::vector<std::wstring>& parts) {
    out.clear();
    std::vector<kdnet::NetConnection> all;
    if (!kdnet::netConnections()->enumerate(all)) {
        return false;
    }
    for (const kdnet::NetConnection& c : all) {
        // Unlike in getAllPreSmbConnected_QVR, a connection without a letter or one that is not a
        // disk passes, so localName may be empty in the result.
        if (c.remoteName.isEmpty()) {
            continue;
        }
        const std::wstring remote = c.remoteName.toStdWString();
        for (const std::wstring& part : parts) {
            // An empty part would match every connection of the machine.
            if (!part.empty() && remote.find(part) != std::wstring::npos) {
                smbConnectedInfo info;
                info.localName = c.localName.toStdWString();
                info.remoteName = remote;
                // The search goes on after a match, so \\srv\team is added twice for the parts
                // "srv" and "team". Callers that want each connection once have to drop the
                // repeats.
                out.push_back(info);
            }
        }
    }
    return true;
}

bool installNotTokenRegkey(HKEY root, const wchar_t* subKey, const wchar_t* valueName, const wchar_t* text) {
    // Checked up front because |root| is dereferenced below and the three texts are read up to
    // their terminating null. An empty text is not null and is passed on.
    if (!root || !subKey || !valueName || !text) {
        return false;
    }
    return kdreg::registry()->setString(*root, QString::fromWCharArray(subKey),
                                        QString::fromWCharArray(valueName), QString::fromWCharArray(text));
}
