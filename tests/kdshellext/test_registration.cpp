// Registration of the extension into a registry in a temporary folder: the keys of the tables,
// idempotence, the removal that leaves parents and foreign entries, the approval rule, per-user
// mode.

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include "common/support/TempDir.h"
#include "kdshellext/ComServer.h"
#include "kdshellext/Registration.h"
#include "platform/registry/Registry.h"

using namespace kdshellext;
using kdreg::Root;

namespace {

const QString kModule = QStringLiteral("/opt/tervio/lib/libkdshellext.so");

// Gives each test a registry store of its own in a temporary folder and puts it in place of the
// process-wide one. Tests drive the registration functions, then look at the store through three
// views: text() for one value, keys() for the key names on disk, file() for the raw bytes.
class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The per-user mode outlives a single call, so it is reset here and again in TearDown;
        // otherwise an install with the user word would steer the next test.
        resetRegistrationMode();
        kdreg::setRegistry(&reg);
    }
    void TearDown() override {
        // The global pointer refers to the member reg, so it has to be cleared before the fixture
        // is destroyed.
        kdreg::setRegistry(nullptr);
        resetRegistrationMode();
    }
    QString text(Root root, const QString& key, const QString& name = QString()) {
        // An empty name reads the key's unnamed value. A missing value becomes a marker text,
        // which keeps it distinct from a value that is present but empty.
        const auto v = reg.value(root, key, name);
        return v ? v->text : QStringLiteral("<none>");
    }
    // Every key of a root, lower-cased as the store keeps them.
    QStringList keys(Root root) {
        QFile f(reg.filePath(root));
        if (!f.open(QIODevice::ReadOnly))
            return {};
        const QJsonObject o = QJsonDocument::fromJson(f.readAll()).object();
        // Key names may lie under a "keys" member or at the top level; both layouts are accepted.
        const QJsonObject k = o.contains("keys") ? o.value("keys").toObject() : o;
        return k.keys();
    }
    QByteArray file(Root root) {
        QFile f(reg.filePath(root));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Declared before reg, because reg's initializer takes its path from tmp and because members
    // are destroyed in reverse: the folder outlives the store.
    kdtest::TempDir tmp;
    kdreg::FileRegistry reg{tmp.file("registry")};
};

const QString kClasses = QStringLiteral("Software\\Classes\\");
const QString kMenuClsid = QStringLiteral("{E8170AAE-A9DA-46F4-9E55-460BFD350B98}");

// From coclass the test derives the other names: IconOverlaySyncing gives the description
// "IconOverlaySyncing Class" and the ProgIDs kdshellext.IconOverlaySyncing and
// kdshellext.IconOverlaySyncing.1. The key starts with a dot and is looked up below
// kOverlayIdentifiersKey.
struct OverlayRow {
    const char* coclass;
    const char* clsid;
    const char* key;
};
const OverlayRow kOverlayRows[] = {
    {"IconOverlaySyncing", "{C47483AA-5B4A-4CF7-AB40-C3C6743B94A0}", ".IconOverlaySyncing"},
    {"IconOverlaySyncDone", "{DC098570-10AF-4CA8-9821-EC2F44E8B0BA}", ".IconOverlaySyncDone"},
    {"IconOverlayIgnore", "{009A41DB-3978-49FE-A522-A78BF00B013A}", ".IconOverlayIgnore"},
};

}  // namespace

TEST_F(RegistrationTest, RegisterWritesEveryKeyOnceAndUnregisterRemovesOnlyOurs) {
    // Registration needs this key to exist beforehand and fails with E_ACCESSDENIED without it, as
    // the next test shows.
    ASSERT_TRUE(reg.createKey(Root::LocalMachine, kApprovedKey));
    ASSERT_TRUE(
        reg.setString(Root::LocalMachine, kClasses + "*\\ShellEx\\ContextMenuHandlers\\Other", "", "x"));
    ASSERT_EQ(S_OK, registerServer(kModule));

    const Root m = Root::LocalMachine;
    for (const OverlayRow& r : kOverlayRows) {
        const QString description = QString(r.coclass) + " Class";
        const QString vi = QString("kdshellext.") + r.coclass;
        EXPECT_EQ(description, text(m, kClasses + vi + ".1"));
        EXPECT_EQ(r.clsid, text(m, kClasses + vi + ".1\\CLSID"));
        EXPECT_EQ(description, text(m, kClasses + vi));
        EXPECT_EQ(r.clsid, text(m, kClasses + vi + "\\CLSID"));
        EXPECT_EQ(vi + ".1", text(m, kClasses + vi + "\\CurVer"));
        const QString key = kClasses + "CLSID\\" + r.clsid;
        EXPECT_EQ(description, text(m, key));
        EXPECT_EQ(vi + ".1", text(m, key + "\\ProgID"));
        EXPECT_EQ(vi, text(m, key + "\\VersionIndependentProgID"));
        EXPECT_TRUE(reg.keyExists(m, key + "\\Programmable"));
        EXPECT_EQ(kModule, text(m, key + "\\InprocServer32"));
        EXPECT_EQ("Apartment", text(m, key + "\\InprocServer32", "ThreadingModel"));
        EXPECT_EQ("{6A12AFC2-2EA0-4D4A-9F44-AB0D79B4AC83}", text(m, key + "\\TypeLib"));
        EXPECT_EQ(r.clsid, text(m, kOverlayIdentifiersKey + "\\" + r.key));
    }
    EXPECT_EQ("TervioShlExt Class", text(m, kClasses + "CLSID\\" + kMenuClsid));
    EXPECT_EQ(kModule, text(m, kClasses + "CLSID\\" + kMenuClsid + "\\InprocServer32"));
    for (const char* type : {"*", "lnkFile", "Directory"}) {
        EXPECT_EQ(kMenuClsid, text(m, kClasses + type + "\\ShellEx\\ContextMenuHandlers\\.TervioExtMenu"));
    }
    // The approval is a value named by the CLSID, not a key. The scan of key names after the
    // removal can't see it, so it gets a check of its own there.
    EXPECT_EQ("MenuHandler extension", text(m, kApprovedKey, kMenuClsid));
    EXPECT_TRUE(keys(Root::CurrentUser).isEmpty());

    // Twice: one set.
    const QByteArray once = file(m);
    ASSERT_EQ(S_OK, registerServer(kModule));
    // Comparing whole files also catches a changed or extra value, not just an extra key.
    EXPECT_EQ(once, file(m));

    ASSERT_EQ(S_OK, unregisterServer());
    for (const QString& k : keys(m)) {
        // Search texts are in lower case to match the stored key names; {6a12afc2 is the start of
        // the id expected under TypeLib above.
        EXPECT_FALSE(k.contains("kdshellext.")) << k.toStdString();
        EXPECT_FALSE(k.contains(".iconoverlay")) << k.toStdString();
        EXPECT_FALSE(k.contains(".tervioextmenu")) << k.toStdString();
        EXPECT_FALSE(k.contains(kMenuClsid.toLower())) << k.toStdString();
        EXPECT_FALSE(k.contains("{6a12afc2")) << k.toStdString();
    }
    EXPECT_EQ("<none>", text(m, kApprovedKey, kMenuClsid));
    for (const QString& parent :
         {kClasses + "CLSID", kClasses + "*\\ShellEx\\ContextMenuHandlers", kClasses + "lnkFile\\ShellEx",
          kClasses + "Directory\\ShellEx\\ContextMenuHandlers", kOverlayIdentifiersKey, kApprovedKey}) {
        EXPECT_TRUE(reg.keyExists(m, parent)) << parent.toStdString();
    }
    EXPECT_EQ("x", text(m, kClasses + "*\\ShellEx\\ContextMenuHandlers\\Other"));
    // Unregistering again (the approval gone already) is no error.
    EXPECT_EQ(S_OK, unregisterServer());
}

TEST_F(RegistrationTest, WithoutTheApprovalKeyInstallFailsAndLeavesNothing) {
    EXPECT_EQ(E_ACCESSDENIED, registerServer(kModule));
    EXPECT_EQ(E_ACCESSDENIED, installServer(true, nullptr, kModule));
    // The test is turned round: an allowed path must start with k. Thus the parent
    // software\classes\clsid and its ancestor software\classes pass, while a key below the parent,
    // such as one ending in a CLSID, is longer than the path and fails.
    for (const QString& k : keys(Root::LocalMachine))
        EXPECT_TRUE(QString("software\\classes\\*\\shellex\\contextmenuhandlers").startsWith(k) ||
                    kOverlayIdentifiersKey.toLower().startsWith(k) ||
                    QString("software\\classes\\lnkfile\\shellex\\contextmenuhandlers").startsWith(k) ||
                    QString("software\\classes\\directory\\shellex\\contextmenuhandlers").startsWith(k) ||
                    QString("software\\classes\\clsid").startsWith(k) ||
                    QString("software\\classes\\typelib").startsWith(k))
            << k.toStdString();
    EXPECT_FALSE(reg.keyExists(Root::LocalMachine, kClasses + "CLSID\\" + kMenuClsid));
    EXPECT_FALSE(reg.keyExists(Root::LocalMachine, kOverlayIdentifiersKey + "\\.IconOverlayIgnore"));
}

TEST_F(RegistrationTest, InstallForUserOnlyWithTheWholeWord) {
    ASSERT_TRUE(reg.createKey(Root::LocalMachine, kApprovedKey));
    const QString menuKey = kClasses + "CLSID\\" + kMenuClsid;
    // A word that merely begins with user selects the machine-wide mode.
    ASSERT_EQ(S_OK, installServer(true, L"userx", kModule));
    EXPECT_FALSE(perUserRegistration());
    EXPECT_TRUE(reg.keyExists(Root::LocalMachine, menuKey));
    EXPECT_FALSE(reg.keyExists(Root::CurrentUser, menuKey));
    ASSERT_EQ(S_OK, installServer(false, L"userx", kModule));
    EXPECT_FALSE(reg.keyExists(Root::LocalMachine, menuKey));

    // The word is accepted in upper case, and the menu handler's class key then goes to the
    // current user's root.
    ASSERT_EQ(S_OK, installServer(true, L"USER", kModule));
    EXPECT_TRUE(perUserRegistration());
    EXPECT_TRUE(reg.keyExists(Root::CurrentUser, menuKey));
    EXPECT_FALSE(reg.keyExists(Root::LocalMachine, menuKey));
    // The overlay keys and the approval stay machine-wide.
    EXPECT_TRUE(reg.keyExists(Root::LocalMachine, kOverlayIdentifiersKey + "\\.IconOverlaySyncing"));
    // No word is passed, yet the user's key goes: this removal does not depend on repeating the
    // word given at install.
    ASSERT_EQ(S_OK, installServer(false, nullptr, kModule));
    EXPECT_FALSE(reg.keyExists(Root::CurrentUser, menuKey));
}

// Ties the CLSID constants to the texts used in the tests above: braces, hyphens and upper-case
// digits.
TEST(GuidText, IsTheRegistryForm) {
    EXPECT_EQ(QString("{C47483AA-5B4A-4CF7-AB40-C3C6743B94A0}"), guidText(CLSID_IconOverlaySyncing));
    EXPECT_EQ(QString("{E8170AAE-A9DA-46F4-9E55-460BFD350B98}"), guidText(CLSID_MenuHandler));
}
