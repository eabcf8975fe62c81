/*
 * Tests drive letters, share connections and registry values against a fake connection table and a
 * file-backed registry. The functions under test take neither as an argument; they reach them
 * through global pointers that the fixture sets before each test and clears afterwards. Tests
 * prepare the table, call a function, and then check its status, the calls the table recorded and
 * what the registry holds. The lists that functions fill are reused between calls to show that old
 * entries don't remain.
 */
#include <gtest/gtest.h>

#include <QFile>

#include <string>
#include <vector>

#include "common/support/TempDir.h"
#include "kdutils/NetDrives.h"
#include "platform/netdrive/NetConnections.h"
#include "platform/registry/Registry.h"

namespace {

// The fake connection table and a registry in a temporary folder, installed for one test.
class NetDrives : public ::testing::Test {
protected:
    // Only addresses of members are installed, so the destructor must clear both globals before
    // the members are destroyed.
    NetDrives() : registry(dir.file("registry")) {
        kdnet::setNetConnections(&net);
        kdreg::setRegistry(&registry);
    }
    ~NetDrives() override {
        kdnet::setNetConnections(nullptr);
        kdreg::setRegistry(nullptr);
    }

    // Flattens each connection to "letter=share", which compares both fields and the order at
    // once; a connection without a letter starts with "=".
    static std::vector<std::wstring> remotes(const std::vector<smbConnectedInfo>& list) {
        std::vector<std::wstring> out;
        for (const smbConnectedInfo& i : list) {
            out.push_back(i.localName + L"=" + i.remoteName);
        }
        return out;
    }

    // Declaration order matters: the registry's path is taken from dir, so dir has to be
    // constructed first and destroyed last.
    kdtest::TempDir dir;
    kdnet::FakeNetConnections net;
    kdreg::FileRegistry registry;
};

TEST_F(NetDrives, UsedAndUnusedLetters) {
    // The old entry must be gone even though the call returns false for having found no letter.
    std::vector<std::wstring> used{L"stale"};
    std::vector<std::wstring> unused;
    EXPECT_FALSE(getUsedLetters(used));
    EXPECT_TRUE(used.empty());
    // No letter in use is a valid state here and gives all 26, unlike the failing table at the end
    // of this test, which makes the call return false.
    ASSERT_TRUE(getUnusedLetters(unused));
    EXPECT_EQ(26u, unused.size());

    // Lower-case letters are reported in upper case. With C: and D: taken, 24 remain and the list
    // goes from B: straight to E:.
    net.setLocalDrives({"C:", "d:"});
    ASSERT_TRUE(getUsedLetters(used));
    EXPECT_EQ((std::vector<std::wstring>{L"C:", L"D:"}), used);
    ASSERT_TRUE(getUnusedLetters(unused));
    ASSERT_EQ(24u, unused.size());
    EXPECT_EQ(L"A:", unused.front());
    EXPECT_EQ(L"B:", unused[1]);
    EXPECT_EQ(L"E:", unused[2]);
    EXPECT_EQ(L"Z:", unused.back());

    net.setFailing(true);
    EXPECT_FALSE(getUnusedLetters(unused));
}

TEST_F(NetDrives, ConnectRetriesATeamShareWithTheExistingSession) {
    // The table now refuses credentials for this server. With a last argument of false, the call
    // tries again without them and succeeds; with true, it makes one attempt and returns 1219.
    net.setConflictingServer("srv");
    EXPECT_EQ(0u, connectSmbDriver(L"X:", L"\\\\srv\\share\\group", L"secret", L"alice", false));
    EXPECT_EQ(1219u, connectSmbDriver(L"Y:", L"\\\\srv\\share\\personal", L"secret", L"alice", true));
    EXPECT_EQ((QStringList{"add X: \\\\srv\\share\\group user=alice",
                           "add X: \\\\srv\\share\\group without-credentials",
                           "add Y: \\\\srv\\share\\personal user=alice"}),
              net.calls());
    ASSERT_EQ(1u, net.connections().size());
    EXPECT_EQ("X:", net.connections()[0].localName);
    // Only the successful mapping is labelled.
    const QString base = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MountPoints2\\";
    // The key name is the share path with each backslash turned into '#', so \\srv\share\group
    // becomes ##srv#share#group.
    EXPECT_EQ(QString::fromUtf8("公共区"),
              registry.value(kdreg::Root::CurrentUser, base + "##srv#share#group", "_LabelFromReg")->text);
    EXPECT_FALSE(registry.keyExists(kdreg::Root::CurrentUser, base + "##srv#share#personal"));
    // The password is nowhere in what was stored.
    EXPECT_FALSE(kdtest::readAll(registry.filePath(kdreg::Root::CurrentUser)).contains("secret"));
}

TEST_F(NetDrives, PersonalShareIsLabelledAndCancelled) {
    ASSERT_EQ(0u, connectSmbDriver(L"Y:", L"\\\\srv\\share\\personal", L"pw", L"alice", true));
    const auto label = registry.value(kdreg::Root::CurrentUser,
                                      "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MountPoints2\\"
                                      "##srv#share#personal",
                                      "_LabelFromReg");
    ASSERT_TRUE(label.has_value());
    EXPECT_EQ(QString::fromUtf8("个人区"), label->text);
    // Y: is already taken, and the earlier mapping must survive, as the listing below shows. This
    // failure isn't retried either: the recorded calls hold just one "add" for it.
    EXPECT_EQ(85u, connectSmbDriver(L"Y:", L"\\\\srv\\share\\group", L"pw", L"alice", false));

    std::vector<smbConnectedInfo> found;
    ASSERT_TRUE(getAllPreSmbConnected_QVR(found, {L"\\\\srv\\share\\personal"}));
    EXPECT_EQ((std::vector<std::wstring>{L"Y:=\\\\srv\\share\\personal"}), remotes(found));

    // The letter's case doesn't matter. The second cancel finds nothing mapped and returns 2250.
    EXPECT_EQ(0u, cancleSmbDriver(L"y:"));
    EXPECT_EQ(2250u, cancleSmbDriver(L"Y:"));
    ASSERT_TRUE(getAllPreSmbConnected_QVR(found, {L"\\\\srv\\share\\personal"}));
    EXPECT_TRUE(found.empty());
    // Files open on a connection: it is ended by force after the plain cancel found it busy.
    ASSERT_EQ(0u, connectSmbDriver(L"Z:", L"\\\\srv\\share\\group", L"pw", L"alice", false));
    net.setBusy("\\\\srv\\share\\group");
    // A connection can also be named by its share path instead of its letter.
    EXPECT_EQ(0u, cancleSmbDriver(L"\\\\srv\\share\\group"));
    EXPECT_TRUE(net.connections().empty());
    EXPECT_EQ(
        (QStringList{"add Y: \\\\srv\\share\\personal user=alice", "add Y: \\\\srv\\share\\group user=alice",
                     "cancel y:", "cancel Y:", "add Z: \\\\srv\\share\\group user=alice",
                     "cancel \\\\srv\\share\\group", "cancel \\\\srv\\share\\group force"}),
        net.calls());
}

TEST_F(NetDrives, ListingsMatchAsTheyShould) {
    net.seed({"", "\\\\srv\\x\\personal", false});       // no letter, not a disk
    net.seed({"P:", "", true});                          // no share path: skipped, the rest still read
    net.seed({"Q:", "\\\\SRV\\share\\personal", true});  // other letter case
    net.seed({"R:", "\\\\srv\\personal\\group", true});
    for (int i = 0; i < 300; ++i) {  // far more than one batch of the system's listing
        net.seed({"", QString("\\\\other\\s%1").arg(i), true});
    }
    net.seed({"S:", "\\\\srv\\share\\personal", true});

    // A leftover element that the listing has to clear.
    std::vector<smbConnectedInfo> found{smbConnectedInfo()};
    // This listing compares whole share paths, case included, so Q: is left out. The second path
    // exists only on the entry without a letter, which isn't reported, leaving S: alone.
    ASSERT_TRUE(getAllPreSmbConnected_QVR(found, {L"\\\\srv\\share\\personal", L"\\\\srv\\x\\personal"}));
    EXPECT_EQ((std::vector<std::wstring>{L"S:=\\\\srv\\share\\personal"}), remotes(found));

    // This listing looks for each text within the share path and adds one entry per match, so R:,
    // which contains both, appears twice. Entries without a letter count too. The empty text
    // matches nothing; otherwise it would add all shares.
    ASSERT_TRUE(getAllPreSmbConnected_AllParty(found, {L"\\personal", L"\\group", L""}));
    EXPECT_EQ((std::vector<std::wstring>{L"=\\\\srv\\x\\personal", L"Q:=\\\\SRV\\share\\personal",
                                         L"R:=\\\\srv\\personal\\group", L"R:=\\\\srv\\personal\\group",
                                         L"S:=\\\\srv\\share\\personal"}),
              remotes(found));

    net.setFailing(true);
    EXPECT_FALSE(getAllPreSmbConnected_QVR(found, {L"\\\\srv\\share\\personal"}));
    EXPECT_FALSE(getAllPreSmbConnected_AllParty(found, {L"\\personal"}));
}

TEST_F(NetDrives, RegistryValueNeedsEveryArgument) {
    EXPECT_TRUE(installNotTokenRegkey(kdreg::HKEY_CURRENT_USER, L"Software\\A", L"v", L"text"));
    // The file's bytes are kept so that the refused calls can be shown to write nothing at all,
    // not even an unrelated change.
    const QByteArray before = kdtest::readAll(registry.filePath(kdreg::Root::CurrentUser));
    EXPECT_FALSE(installNotTokenRegkey(kdreg::HKEY_CURRENT_USER, L"Software\\A", nullptr, L"other"));
    EXPECT_FALSE(installNotTokenRegkey(nullptr, L"Software\\A", L"v", L"other"));
    EXPECT_FALSE(installNotTokenRegkey(kdreg::HKEY_CURRENT_USER, nullptr, L"v", L"other"));
    EXPECT_FALSE(installNotTokenRegkey(kdreg::HKEY_CURRENT_USER, L"Software\\A", L"v", nullptr));
    EXPECT_EQ(before, kdtest::readAll(registry.filePath(kdreg::Root::CurrentUser)));
    // Key and value names are found regardless of case, and the first text is still there.
    EXPECT_EQ("text", registry.value(kdreg::Root::CurrentUser, "software\\a", "V")->text);
}

}  // namespace
