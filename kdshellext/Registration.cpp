/*
 * Writes and removes the registry entries through which the shell finds the module's overlays and
 * menu handler. registerServer passes one Writer through the rows of each overlay, the menu
 * handler and the type library, then writes the approval; unregisterServer deletes the keys that
 * removedClassKeys builds from the same tables. installServer chooses between them and rolls back
 * a failed registration. Both take the class root from g_perUser through classesRoot, so the mode
 * must be set before either runs and be the same for removal as for registration.
 */
#include "kdshellext/Registration.h"

#include <QStringList>

#include <atomic>

#include "kdshellext/ComServer.h"
#include "platform/registry/Registry.h"

namespace kdshellext {

const QString kApprovedKey =
    QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved");
const QString kOverlayIdentifiersKey =
    QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers");

namespace {

using kdreg::Root;

// Turned on by installServer and off only by resetRegistrationMode, so a later install call
// without "user" still works on the current user's classes.
std::atomic<bool> g_perUser{false};

const QString kClassesKey = QStringLiteral("Software\\Classes");
const QString kApprovalText = QStringLiteral("MenuHandler extension");
const QString kMenuDescription = QStringLiteral("TervioShlExt Class");
const QString kMenuHandlerName = QStringLiteral(".TervioExtMenu");
// An overlay's coclass and its key under the overlay identifiers.
struct OverlayClass {
    // A reference, not a copy: the CoClass object must outlive the table.
    const CoClass& coclass;
    const char* keyName;
};

// Registration and removal both walk this table, so an overlay added here is covered by both.
const OverlayClass kOverlays[] = {
    {IconOverlaySyncing, ".IconOverlaySyncing"},
    {IconOverlaySyncDone, ".IconOverlaySyncDone"},
    {IconOverlayIgnore, ".IconOverlayIgnore"},
};

const char* const kMenuFileTypes[] = {"*", "lnkFile", "Directory"};

Root classesRoot() {
    return g_perUser.load() ? Root::CurrentUser : Root::LocalMachine;
}

// For lnkFile this gives Software\Classes\lnkFile; the root it belongs to is chosen separately by
// classesRoot.
QString classesKey(const QString& key) {
    return kClassesKey + QLatin1Char('\\') + key;
}

// Writes the values of one table row; the first failure ends the registration.
class Writer {
public:
    // After one failure m_ok stays false and later calls do nothing, which lets the callers write
    // their rows without checking each and ask ok() once at the end.
    void set(Root root, const QString& key, const QString& name, const QString& value) {
        if (m_ok)
            m_ok = kdreg::registry()->setString(root, key, name, value);
    }
    void setDefault(Root root, const QString& key, const QString& value) { set(root, key, QString(), value); }
    void create(Root root, const QString& key) {
        if (m_ok)
            m_ok = kdreg::registry()->createKey(root, key);
    }
    bool ok() const { return m_ok; }

private:
    bool m_ok = true;
};

void writeOverlay(Writer& w, const OverlayClass& c, const QString& module) {
    const Root r = classesRoot();
    const QString clsid = guidText(c.coclass.clsid);
    const QString description = QString::fromLatin1(c.coclass.name) + QStringLiteral(" Class");
    // For a coclass named X the version-independent ProgID is kdshellext.X and the versioned one
    // kdshellext.X.1. removedClassKeys builds the same strings again, so a change here must be
    // made there too.
    const QString viProgId = QStringLiteral("kdshellext.") + QString::fromLatin1(c.coclass.name);
    const QString progId = viProgId + QStringLiteral(".1");
    w.setDefault(r, classesKey(progId), description);
    w.setDefault(r, classesKey(progId + QStringLiteral("\\CLSID")), clsid);
    w.setDefault(r, classesKey(viProgId), description);
    w.setDefault(r, classesKey(viProgId + QStringLiteral("\\CLSID")), clsid);
    w.setDefault(r, classesKey(viProgId + QStringLiteral("\\CurVer")), progId);
    const QString key = classesKey(QStringLiteral("CLSID\\") + clsid);
    w.setDefault(r, key, description);
    w.setDefault(r, key + QStringLiteral("\\ProgID"), progId);
    w.setDefault(r, key + QStringLiteral("\\VersionIndependentProgID"), viProgId);
    w.create(r, key + QStringLiteral("\\Programmable"));
    w.setDefault(r, key + QStringLiteral("\\InprocServer32"), module);
    w.set(r, key + QStringLiteral("\\InprocServer32"), QStringLiteral("ThreadingModel"),
          QStringLiteral("Apartment"));
    w.setDefault(r, key + QStringLiteral("\\TypeLib"), guidText(kdshellextLib.libid));
    // Written to the machine root in per-user mode as well, so a refusal there makes even a
    // per-user registration fail.
    w.setDefault(Root::LocalMachine,
                 kOverlayIdentifiersKey + QLatin1Char('\\') + QString::fromLatin1(c.keyName), clsid);
}

void writeMenuHandler(Writer& w, const QString& module) {
    const Root r = classesRoot();
    const QString clsid = guidText(CLSID_MenuHandler);
    const QString key = classesKey(QStringLiteral("CLSID\\") + clsid);
    w.setDefault(r, key, kMenuDescription);
    w.setDefault(r, key + QStringLiteral("\\InprocServer32"), module);
    w.set(r, key + QStringLiteral("\\InprocServer32"), QStringLiteral("ThreadingModel"),
          QStringLiteral("Apartment"));
    for (const char* type : kMenuFileTypes) {
        w.setDefault(r,
                     classesKey(QString::fromLatin1(type) +
                                QStringLiteral("\\ShellEx\\ContextMenuHandlers\\") + kMenuHandlerName),
                     clsid);
    }
}

QString typeLibKey() {
    return classesKey(QStringLiteral("TypeLib\\") + guidText(kdshellextLib.libid));
}

// The keys that unregistration removes (with everything below them).
QStringList removedClassKeys() {
    QStringList keys;
    for (const OverlayClass& c : kOverlays) {
        const QString viProgId = QStringLiteral("kdshellext.") + QString::fromLatin1(c.coclass.name);
        keys << classesKey(viProgId + QStringLiteral(".1")) << classesKey(viProgId)
             << classesKey(QStringLiteral("CLSID\\") + guidText(c.coclass.clsid));
    }
    keys << classesKey(QStringLiteral("CLSID\\") + guidText(CLSID_MenuHandler));
    for (const char* type : kMenuFileTypes) {
        keys << classesKey(QString::fromLatin1(type) + QStringLiteral("\\ShellEx\\ContextMenuHandlers\\") +
                           kMenuHandlerName);
    }
    keys << typeLibKey();
    return keys;
}

}  // namespace

HRESULT registerServer(const QString& modulePath) {
    Writer w;
    for (const OverlayClass& c : kOverlays)
        writeOverlay(w, c, modulePath);
    writeMenuHandler(w, modulePath);
    w.setDefault(classesRoot(),
                 typeLibKey() + QStringLiteral("\\%1.%2").arg(kdshellextLib.major).arg(kdshellextLib.minor),
                 QString::fromUtf8(kdshellextLib.help));
    w.setDefault(classesRoot(), typeLibKey() + QStringLiteral("\\1.0\\0\\linux64"), modulePath);
    // The outcome of the rows is kept while the approval is still attempted; if the approval fails
    // too, E_ACCESSDENIED is returned in place of SELFREG_E_CLASS.
    const HRESULT registered = w.ok() ? S_OK : SELFREG_E_CLASS;
    kdreg::IRegistry* reg = kdreg::registry();
    if (!reg->keyExists(Root::LocalMachine, kApprovedKey))
        return E_ACCESSDENIED;
    if (!reg->setString(Root::LocalMachine, kApprovedKey, guidText(CLSID_MenuHandler), kApprovalText))
        return E_ACCESSDENIED;
    return registered;
}

HRESULT unregisterServer() {
    kdreg::IRegistry* reg = kdreg::registry();
    bool ok = true;
    // deleteKey stands left of && so that it runs for each key even after an earlier one failed;
    // with ok first, one failure would leave the remaining keys in place.
    for (const QString& key : removedClassKeys())
        ok = reg->deleteKey(classesRoot(), key) && ok;
    for (const OverlayClass& c : kOverlays) {
        ok = reg->deleteKey(Root::LocalMachine,
                            kOverlayIdentifiersKey + QLatin1Char('\\') + QString::fromLatin1(c.keyName)) &&
             ok;
    }
    // Removing the approval does not count towards the result: its return value is dropped, and a
    // machine without the approval key is no failure.
    if (reg->keyExists(Root::LocalMachine, kApprovedKey))
        reg->deleteValue(Root::LocalMachine, kApprovedKey, guidText(CLSID_MenuHandler));
    return ok ? S_OK : SELFREG_E_CLASS;
}

HRESULT installServer(bool install, const wchar_t* commandLine, const QString& modulePath) {
    // The mode is set before the branch, so "user" also directs an uninstall to the current user's
    // classes. The whole text is compared: "USER" matches, "user" followed by a space does not.
    if (commandLine &&
        QString::fromWCharArray(commandLine).compare(QLatin1String("user"), Qt::CaseInsensitive) == 0)
        g_perUser = true;
    if (!install)
        return unregisterServer();
    const HRESULT hr = registerServer(modulePath);
    // A partial registration is removed again; the result of that cleanup is ignored and the
    // caller gets the registration's own error.
    if (FAILED(hr))
        unregisterServer();
    return hr;
}

bool perUserRegistration() {
    return g_perUser.load();
}

void resetRegistrationMode() {
    g_perUser = false;
}

}  // namespace kdshellext
