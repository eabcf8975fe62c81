// The installer's task program against temporary folders, a temporary registry and a fake
// connection table, with our real registration and firewall tools and the real extension library.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <stdlib.h>

#include "common/support/TempDir.h"
#include "platform/netdrive/NetConnections.h"
#include "platform/registry/Registry.h"
#include "tvInstTask/InstallTask.h"

using kdreg::Root;

namespace {

// The tests look for the scheme key under CurrentUser and for the menu key under LocalMachine, so
// every lookup must name the matching root.
const QString kProtocol = QStringLiteral("Software\\Classes\\orvane");
const QString kMenuKey = QStringLiteral("Software\\Classes\\CLSID\\{E8170AAE-A9DA-46F4-9E55-460BFD350B98}");

// Gives each test its own folder tree, registry file and fake connection table. Calls to
// runInstallTask get the folders and tools through env, but reach the registry and the connections
// through the global pointers set in SetUp.
class InstallTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tools run as processes of their own: they find the registry and the firewall state
        // through the same variables.
        setenv("XDG_CONFIG_HOME", QFile::encodeName(tmp.file("config")).constData(), 1);
        setenv("XDG_STATE_HOME", QFile::encodeName(tmp.file("state")).constData(), 1);
        kdreg::setRegistry(&reg);
        kdnet::setNetConnections(&net);

        // cleanPath drops a trailing slash, so paths built from this folder, such as client(),
        // contain no double slash and compare equal as plain text.
        env.programFolder = QDir::cleanPath(tmp.mkdir("program"));
        env.commonDesktop = tmp.mkdir("desktop");
        env.commonPrograms = tmp.mkdir("programs");
        env.applicationsFolder = tmp.file("applications");
        env.regsvr32Program = KD_REGSVR32;
        env.netshProgram = KD_NETSH;
        env.oldServerPrefixes = QStringList{"\\\\disk\\", "\\\\disk.internal\\"};
        env.shares = QStringList{"\\\\disk.test\\personal", "\\\\disk.test\\group"};
        library = QDir::cleanPath(tmp.mkdir("lib")) + "/libkdshellext.so";
        // A copy, because uninstalling deletes the library file itself.
        ASSERT_TRUE(QFile::copy(KD_SHELLEXT_MODULE, library));
    }
    void TearDown() override {
        // Both globals point at members of this fixture and must be cleared before those members
        // are destroyed.
        kdnet::setNetConnections(nullptr);
        kdreg::setRegistry(nullptr);
    }
    QString text(Root root, const QString& key, const QString& name = QString()) {
        const auto v = reg.value(root, key, name);
        return v ? v->text : QStringLiteral("<none>");
    }
    // A missing rules file and an empty one both read as an empty string, so "no rules left" holds
    // in either case.
    QString firewallRules() {
        QFile f(tmp.file("state/tervio/firewall.rules"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    // No such file is created in the program folder; the tests only compare the path.
    QString client() const { return env.programFolder + "/tervio"; }

    // Must stay declared before reg, whose initializer already calls tmp.file().
    kdtest::TempDir tmp;
    // Lies under the folder that SetUp exports as XDG_CONFIG_HOME, so the test and the tool
    // processes work on the same registry.
    kdreg::FileRegistry reg{tmp.file("config/tervio/registry")};
    kdnet::FakeNetConnections net;
    kdinst::InstallEnvironment env;
    QString library;
};

}  // namespace

TEST_F(InstallTaskTest, WithoutArgumentsNothingHappens) {
    // Gives the desktop cleanup something to hit, so a run without arguments that cleaned up
    // anyway would show.
    tmp.write("desktop/Quillon.lnk", "x");
    EXPECT_EQ(1, kdinst::runInstallTask({}, env));
    EXPECT_TRUE(QFileInfo::exists(tmp.file("desktop/Quillon.lnk")));
    EXPECT_FALSE(reg.keyExists(Root::CurrentUser, kProtocol));
    EXPECT_TRUE(net.calls().isEmpty());
}

TEST_F(InstallTaskTest, InstallThenUninstallLeavesNothingOfOurs) {
    // Both kinds of outcome are covered: the old shortcuts go, while mine.lnk and keep.txt stay.
    // The first programs folder disappears once its only shortcut is gone; programs/Quillon
    // survives because keep.txt is still in it.
    for (const char* f :
         {"desktop/云盘.lnk", "desktop/访问Quillon主页.lnk", "desktop/mine.lnk",
          "programs/云盘/卸载 Tervio.lnk", "programs/Quillon/Tervio.lnk", "programs/Quillon/keep.txt"})
        tmp.write(QString::fromUtf8(f), "x");
    net.seed({"Y:", "\\\\disk\\share", true});
    net.seed({"", "\\\\disk.internal\\other", true});
    net.seed({"Z:", "\\\\elsewhere\\disk\\", true});
    net.seed({"P:", "\\\\disk.test\\personal", true});
    // Differs from the configured share only in the case of the host name and stays connected even
    // through the uninstall.
    net.seed({"Q:", "\\\\DISK.test\\group", true});

    ASSERT_EQ(0, kdinst::runInstallTask({library}, env));

    EXPECT_FALSE(QFileInfo::exists(tmp.file(QString::fromUtf8("desktop/云盘.lnk"))));
    EXPECT_FALSE(QFileInfo::exists(tmp.file(QString::fromUtf8("desktop/访问Quillon主页.lnk"))));
    EXPECT_TRUE(QFileInfo::exists(tmp.file("desktop/mine.lnk")));
    EXPECT_FALSE(QFileInfo::exists(tmp.file(QString::fromUtf8("programs/云盘"))));
    EXPECT_FALSE(QFileInfo::exists(tmp.file("programs/Quillon/Tervio.lnk")));
    EXPECT_TRUE(QFileInfo::exists(tmp.file("programs/Quillon/keep.txt")));

    EXPECT_EQ("URL:orvane Protocol", text(Root::CurrentUser, kProtocol));
    EXPECT_EQ(client(), text(Root::CurrentUser, kProtocol, "URL Protocol"));
    EXPECT_EQ("open", text(Root::CurrentUser, kProtocol + "\\shell"));
    EXPECT_EQ("open", text(Root::CurrentUser, kProtocol + "\\shell\\open"));
    // Both the program and %1 are quoted, so a path or an address with spaces stays one argument.
    EXPECT_EQ("\"" + client() + "\" \"%1\"", text(Root::CurrentUser, kProtocol + "\\shell\\open\\command"));
    QFile entry(env.applicationsFolder + "/tervio-orvane.desktop");
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QString desktop = QString::fromUtf8(entry.readAll());
    EXPECT_TRUE(desktop.contains("MimeType=x-scheme-handler/orvane;\n"));
    EXPECT_TRUE(desktop.contains("Exec=\"" + client() + "\" %u\n"));
    // Passed over by the desktop once the client is gone.
    EXPECT_TRUE(desktop.contains("TryExec=" + client() + "\n"));

    // A mapped drive is cancelled twice, first by its letter and then by its remote path; a
    // connection without a letter is cancelled by its path alone. P: and Q: do not start with an
    // old server prefix and are left alone here.
    EXPECT_EQ((QStringList{"cancel Y: force", "cancel \\\\disk\\share force",
                           "cancel \\\\disk.internal\\other force"}),
              net.calls());

    EXPECT_EQ("name=Vantrel\tdir=in\taction=allow\tprogram=" + client() + "\tenable=yes\tprofile=private\n",
              firewallRules());
    EXPECT_EQ(library, text(Root::LocalMachine, kMenuKey + "\\InprocServer32"));

    // The switch is upper case here and lower case in the other tests; both forms must start the
    // uninstall.
    ASSERT_EQ(0, kdinst::runInstallTask({library, "/U"}, env));
    // Only the exact share paths are disconnected.
    EXPECT_EQ("cancel P: force", net.calls().last());
    // calls() accumulates over both runs: three cancellations from the install and one for P: from
    // the uninstall, so none was made for Q:.
    EXPECT_EQ(4, net.calls().size());
    EXPECT_FALSE(reg.keyExists(Root::LocalMachine, kMenuKey));
    EXPECT_FALSE(reg.keyExists(Root::CurrentUser, kProtocol));
    EXPECT_FALSE(QFileInfo::exists(entry.fileName()));
    EXPECT_EQ(QString(), firewallRules());
    // Hidden files are listed too, so neither the library nor a renamed remnant of it may stay
    // behind.
    EXPECT_EQ(QStringList(), QDir(tmp.file("lib")).entryList(QDir::Files | QDir::Hidden));
}

TEST_F(InstallTaskTest, ALibraryThatAPackageOwnsIsLeftToThePackageManager) {
    // A dpkg-query that knows the files listed in "owned" (as "tervio: <path>", exit 0) and
    // answers like dpkg-query for any other path (nothing on standard output, exit 1).
    const QString owned = tmp.write("owned", "");
    // In grep, -x demands a match of the whole line and -F takes the dots in the path literally,
    // so a longer path that merely begins with the library's does not count as owned.
    const QString query = tmp.write("tools/dpkg-query", ("#!/bin/sh\n[ \"$1\" = --search ] || exit 2\n"
                                                         "grep -qxF \"$2\" '" +
                                                         owned +
                                                         "' || exit 1\n"
                                                         "echo \"tervio: $2\"\n")
                                                            .toUtf8());
    // setPermissions replaces the whole set, so read and write are named again beside execute; the
    // shell must be able to read the script.
    ASSERT_TRUE(QFile::setPermissions(query, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    env.packageQueryProgram = query;
    struct Row {
        const char* listed;  // what the package owns
        bool kept;
    };
    // LIBRARY is replaced by the real path, known only at run time. In the last row the list holds
    // libkdshellext.so.other, the query for libkdshellext.so exits with 1, and the library is
    // deleted as unowned.
    for (const Row& r : {Row{"LIBRARY", true}, Row{"", false}, Row{"LIBRARY.other", false}}) {
        SCOPED_TRACE(r.listed);
        // A row that expects deletion leaves no library for the next one. The check comes first
        // because QFile::copy fails when the target exists.
        ASSERT_TRUE(QFileInfo::exists(library) || QFile::copy(KD_SHELLEXT_MODULE, library));
        tmp.write("owned", (QString(r.listed).replace("LIBRARY", library) + "\n").toUtf8());
        ASSERT_EQ(0, kdinst::runInstallTask({library}, env));
        ASSERT_EQ(0, kdinst::runInstallTask({library, "/u"}, env));
        // This user's registration goes either way.
        EXPECT_FALSE(reg.keyExists(Root::LocalMachine, kMenuKey));
        EXPECT_FALSE(reg.keyExists(Root::CurrentUser, kProtocol));
        EXPECT_EQ(r.kept, QFileInfo::exists(library));
        EXPECT_EQ(r.kept ? QStringList{"libkdshellext.so"} : QStringList(),
                  QDir(tmp.file("lib")).entryList(QDir::Files | QDir::Hidden));
    }
}

TEST_F(InstallTaskTest, RemoveListAcceptsOnlyFilesOfTheLibraryFolder) {
    struct Row {
        const char* filePath;  // "" for an empty entry; null for no ini at all
        bool insideGone;
        bool outsideGone;
    };
    // TRAVERSAL becomes a path that starts with the library folder as text but leads out of it
    // through "..", so comparing unresolved prefixes would delete precious.txt.
    for (const Row& r : {Row{nullptr, false, false}, Row{"", false, false}, Row{"INSIDE", true, false},
                         Row{"OUTSIDE", false, false}, Row{"TRAVERSAL", false, false}}) {
        // Written anew in each round, because the INSIDE row deletes it.
        const QString inside = tmp.write("lib/old-plugin.so", "x");
        const QString outside = tmp.write("precious.txt", "x");
        const QString ini = tmp.file("lib/removeList.ini");
        if (r.filePath) {
            QString value = r.filePath;
            value.replace("INSIDE", inside).replace("OUTSIDE", outside);
            value.replace("TRAVERSAL", tmp.file("lib/../precious.txt"));
            tmp.write("lib/removeList.ini", ("[Remove]\nFilePath=" + value + "\n").toUtf8());
        }
        EXPECT_EQ(0, kdinst::runInstallTask({library}, env)) << (r.filePath ? r.filePath : "none");
        EXPECT_EQ(r.insideGone, !QFileInfo::exists(inside)) << (r.filePath ? r.filePath : "none");
        EXPECT_EQ(r.outsideGone, !QFileInfo::exists(outside)) << (r.filePath ? r.filePath : "none");
        // The list is used up by the run whatever it held, even when its entry was refused; a
        // refused entry does not change the exit code either.
        EXPECT_FALSE(QFileInfo::exists(ini));
        EXPECT_TRUE(QFileInfo::exists(library));
    }
}

TEST_F(InstallTaskTest, FailedRegistrationIsReportedAndTheOtherStepsStillRun) {
    env.regsvr32Program = tmp.file("program/no-such-tool");
    // An empty entry deletes nothing, but the disappearance of the ini proves that this step ran
    // after the failed registration.
    tmp.write("lib/removeList.ini", "[Remove]\nFilePath=\n");
    EXPECT_EQ(1, kdinst::runInstallTask({library}, env));
    EXPECT_FALSE(QFileInfo::exists(tmp.file("lib/removeList.ini")));
    EXPECT_EQ(client(), text(Root::CurrentUser, kProtocol, "URL Protocol"));

    // A library the tool cannot load: the tool runs, the registration fails.
    env.regsvr32Program = KD_REGSVR32;
    const QString broken = tmp.write("lib/broken.so", "not a library");
    EXPECT_EQ(1, kdinst::runInstallTask({broken}, env));
}

TEST_F(InstallTaskTest, TheProgramRunsFromTheCommandLine) {
    // The installed layout: the task program, the tools and the extension in one folder.
    const QString bin = QDir::cleanPath(tmp.mkdir("bin"));
    for (const char* p : {KD_TVINSTTASK, KD_REGSVR32, KD_NETSH})
        ASSERT_TRUE(QFile::copy(p, bin + "/" + QFileInfo(p).fileName()));
    // Also carries the XDG_CONFIG_HOME and XDG_STATE_HOME set in SetUp, so the child process
    // writes the registry and firewall files that the fixture reads. The inserts below keep its
    // other folders inside the temporary tree.
    QProcessEnvironment pe = QProcessEnvironment::systemEnvironment();
    pe.insert("HOME", tmp.mkdir("home"));
    pe.insert("XDG_DATA_HOME", tmp.file("data"));
    pe.insert("XDG_RUNTIME_DIR", tmp.mkdir("runtime"));
    auto run = [&](const QStringList& args) {
        QProcess p;
        p.setProcessEnvironment(pe);
        p.start(bin + "/tvInstTask", args);
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a lambda that
        // returns a value. The limit is five minutes.
        EXPECT_TRUE(p.waitForFinished(300000));
        return p.exitCode();
    };
    // What the installed client looks at to decide whether its user still needs the task.
    kdinst::InstallEnvironment installed = env;
    installed.programFolder = bin;
    // Must match the XDG_DATA_HOME given to the child, which places its desktop entry under
    // data/applications.
    installed.applicationsFolder = tmp.file("data/applications");
    EXPECT_EQ(1, run({}));
    EXPECT_FALSE(QFileInfo::exists(tmp.file("config/tervio/registry/hkcu.json")));
    EXPECT_FALSE(kdinst::isRegisteredForUser(installed, library));
    ASSERT_EQ(0, run({library}));
    EXPECT_TRUE(kdinst::isRegisteredForUser(installed, library));
    // The answer depends on the library path as well as on the program folder; each is changed
    // alone here to show that one mismatch is enough.
    EXPECT_FALSE(kdinst::isRegisteredForUser(installed, tmp.file("elsewhere/libkdshellext.so")));
    installed.programFolder = tmp.file("elsewhere");
    EXPECT_FALSE(kdinst::isRegisteredForUser(installed, library));
    installed.programFolder = bin;
    // With the registry keys intact, a missing desktop entry alone makes the user count as
    // unregistered, and running the task again restores it.
    QFile::remove(tmp.file("data/applications/tervio-orvane.desktop"));
    EXPECT_FALSE(kdinst::isRegisteredForUser(installed, library));
    ASSERT_EQ(0, run({library}));
    EXPECT_TRUE(kdinst::isRegisteredForUser(installed, library));
    // No program folder was passed to the child, yet the registered client lies beside the task
    // program. The value was written by another process and is read here through the test's own
    // reg.
    EXPECT_EQ(bin + "/tervio", text(Root::CurrentUser, kProtocol, "URL Protocol"));
    EXPECT_TRUE(QFileInfo::exists(tmp.file("data/applications/tervio-orvane.desktop")));
    EXPECT_TRUE(firewallRules().startsWith("name=Vantrel\t"));
    EXPECT_EQ(library, text(Root::LocalMachine, kMenuKey + "\\InprocServer32"));
    ASSERT_EQ(0, run({library, "/u"}));
    EXPECT_FALSE(kdinst::isRegisteredForUser(installed, library));
    EXPECT_FALSE(reg.keyExists(Root::CurrentUser, kProtocol));
    EXPECT_FALSE(reg.keyExists(Root::LocalMachine, kMenuKey));
    EXPECT_FALSE(QFileInfo::exists(tmp.file("data/applications/tervio-orvane.desktop")));
    EXPECT_EQ(QString(), firewallRules());
    EXPECT_FALSE(QFileInfo::exists(library));
}

TEST(DesktopExec, QuotesWhatTheFormatAsks) {
    EXPECT_EQ("\"/opt/t v/tervio\" %u", kdinst::desktopExec("/opt/t v/tervio"));
    // Two layers of escaping add up. Quoting puts a backslash before the quote, the dollar sign
    // and the backslash; then every backslash is doubled for the file. So one backslash ends as
    // four, a quote as two backslashes and the quote, and % as %%.
    EXPECT_EQ("\"/a\\\\\"b\\\\$c%%d\\\\\\\\e\" %u", kdinst::desktopExec("/a\"b$c%d\\e"));
    // Only the file's own escaping applies here: the backslash is doubled, the line break becomes
    // a backslash and an n, and no quotes are added.
    EXPECT_EQ("/a\\\\b\\nc", kdinst::desktopValue("/a\\b\nc"));
}
