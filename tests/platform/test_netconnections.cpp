/*
 * Tests two stores that keep their state in files below a temporary folder: network connections
 * mounted through the gio tool, and a registry of keys and values. Most connection tests put a
 * shell script in place of gio, so they can check what the tool receives, how its exit code and
 * error text become a result, and what is then recorded. One more test runs the real tool against
 * a share that should not exist.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QFile>
#include <QStandardPaths>

#include "common/support/TempDir.h"
#include "platform/netdrive/NetConnections.h"
#include "platform/registry/Registry.h"

namespace {

// Answers 0 when the file cannot be looked at, so a missing file fails a comparison with 0600 or
// 0700.
mode_t modeOf(const QString& path) {
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A stand-in for the gio tool that records its arguments and its standard input, writes |err| to
// its error output and ends with |exitCode|.
QString fakeGio(const kdtest::TempDir& dir, int exitCode, const QString& err = QString()) {
    // The script appends, so the arguments of several runs pile up in one log. The error text
    // lands inside single quotes as a printf format, so it must hold no plain apostrophe and no
    // percent sign.
    const QString path =
        dir.write("gio", QString("#!/bin/sh\nprintf '%s\\n' \"$@\" >> '%1args'\ncat >> '%1stdin'\n"
                                 "printf '%2' >&2\nexit %3\n")
                             .arg(dir.path(), err)
                             .arg(exitCode)
                             .toUtf8());
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

TEST(GioNetConnections, MountsWithThePasswordOnStandardInputOnly) {
    kdtest::TempDir dir;
    kdnet::GioNetConnections net(dir.file("state"), fakeGio(dir, 0), dir.file("links"));
    // The drive is given in lower case but recorded as "Y:", and the backslash path reaches the
    // tool as an smb URL.
    ASSERT_EQ(kdnet::kNetOk, net.add("y:", "\\\\srv\\share\\personal", true, "alice", "pw-secret"));
    EXPECT_EQ("mount\nsmb://srv/share/personal\n", kdtest::readAll(dir.file("args")));
    // The tool reads one answer per line: the user name, an empty line, then the password.
    EXPECT_EQ("alice\n\npw-secret\n", kdtest::readAll(dir.file("stdin")));
    const QByteArray state = kdtest::readAll(net.statePath());
    EXPECT_TRUE(state.contains("Y:"));
    EXPECT_FALSE(state.contains("pw-secret"));
    EXPECT_EQ(0600u, modeOf(net.statePath()));
    EXPECT_EQ(0700u, modeOf(dir.file("state")));

    // Refused in turn: a drive already in use, though it was added as "y:"; a name that is not one
    // letter and a colon; a remote path without the leading backslashes.
    EXPECT_EQ(kdnet::kNetAlreadyAssigned, net.add("Y:", "\\\\srv\\share\\group", true, "alice", "pw"));
    EXPECT_EQ(kdnet::kNetBadDevice, net.add("YY", "\\\\srv\\share\\group", true, "alice", "pw"));
    EXPECT_EQ(kdnet::kNetBadNetPath, net.add("X:", "/srv/share", true, "alice", "pw"));

    std::vector<kdnet::NetConnection> all;
    ASSERT_TRUE(net.enumerate(all));
    ASSERT_EQ(1u, all.size());
    EXPECT_EQ("\\\\srv\\share\\personal", all[0].remoteName);
    uint32_t mask = 0;
    ASSERT_TRUE(net.usedDrives(mask));
    // Bit 0 stands for drive A, so Y alone sets bit 24.
    EXPECT_EQ(1u << ('Y' - 'A'), mask);

    // The log is cleared first, or the lines of the earlier mount would still stand before those
    // of the unmount.
    QFile::remove(dir.file("args"));
    // The connection is found by its remote name whatever the case; the URL keeps the spelling it
    // was added with, srv and not SRV. Force shows up as the -f argument.
    EXPECT_EQ(kdnet::kNetOk, net.cancel("\\\\SRV\\share\\personal", true));
    EXPECT_EQ("mount\n-u\n-f\nsmb://srv/share/personal\n", kdtest::readAll(dir.file("args")));
    EXPECT_EQ(kdnet::kNetNotConnected, net.cancel("Y:", true));

    // An unmount that fails without force leaves the connection in place (busy).
    ASSERT_EQ(kdnet::kNetOk, net.add("X:", "\\\\srv\\share", false, QString(), QString()));
    // The failing script gets its own folder so that it does not replace the one net runs. Both
    // objects share the state folder, so busy sees the X: that net added, and net later sees it
    // gone.
    kdtest::TempDir other;
    kdnet::GioNetConnections busy(dir.file("state"), fakeGio(other, 2, "gio: target is busy"),
                                  dir.file("links"));
    EXPECT_EQ(kdnet::kNetOpenFiles, busy.cancel("X:", false));
    // With force the connection is dropped even though the tool still exits with 2.
    EXPECT_EQ(kdnet::kNetOk, busy.cancel("X:", true));
    EXPECT_EQ(kdnet::kNetNotConnected, busy.cancel("X:", true));
    ASSERT_TRUE(net.usedDrives(mask));
    EXPECT_EQ(0u, mask);
}

TEST(GioNetConnections, FailedMountsAreNotRecorded) {
    struct Case {
        int exitCode;
        const char* err;
        DWORD result;
    };
    // All three runs exit with 2, so only the error text tells them apart. A location that is
    // already mounted counts as success and is recorded.
    const Case cases[] = {
        {2, "gio: smb://srv/share: Permission denied", kdnet::kNetLogonFailure},
        {2, "gio: smb://srv/share: volume doesn’t implement mount", kdnet::kNetBadNetPath},
        {2, "gio: smb://srv/share: Location is already mounted", kdnet::kNetOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        kdtest::TempDir dir;
        kdnet::GioNetConnections net(dir.file("state"), fakeGio(dir, c.exitCode, c.err), dir.file("links"));
        EXPECT_EQ(c.result, net.add("Z:", "\\\\srv\\share", true, "u", "p"));
        std::vector<kdnet::NetConnection> all;
        ASSERT_TRUE(net.enumerate(all));
        EXPECT_EQ(c.result == kdnet::kNetOk ? 1u : 0u, all.size());
    }
    kdtest::TempDir dir;
    kdnet::GioNetConnections missing(dir.file("state"), dir.file("no-such-program"), dir.file("links"));
    // A tool that cannot be started gives the same result as a bad network path.
    EXPECT_EQ(kdnet::kNetBadNetPath, missing.add("Z:", "\\\\srv\\share", true, "u", "p"));
}

TEST(GioNetConnections, RealToolFailsClearlyWithoutAServer) {
    const QString gio = QStandardPaths::findExecutable("gio");
    if (gio.isEmpty()) {
        GTEST_SKIP() << "the gio tool is not installed";
    }
    kdtest::TempDir dir;
    kdnet::GioNetConnections net(dir.file("state"), gio, dir.file("links"));
    net.setTimeoutMs(120000);
    const DWORD r = net.add("Y:", "\\\\127.0.0.1\\nosuchshare", true, "u", "p");
    // The reason for the failure depends on the machine, so any result but success is accepted, as
    // long as nothing gets recorded.
    EXPECT_NE(kdnet::kNetOk, r);
    std::vector<kdnet::NetConnection> all;
    ASSERT_TRUE(net.enumerate(all));
    EXPECT_TRUE(all.empty());
}

TEST(FileRegistry, KeysAndValues) {
    kdtest::TempDir dir;
    kdreg::FileRegistry reg(dir.file("registry"));
    const kdreg::Root cu = kdreg::Root::CurrentUser;
    ASSERT_TRUE(reg.setString(cu, "Software\\Tervio\\Drives", "Label", QString::fromUtf8("个人区")));
    // The number is above 2147483647, so it comes back intact only if it is kept as unsigned.
    ASSERT_TRUE(reg.setDWord(kdreg::Root::LocalMachine, "Software\\Tervio", "Count", 4000000000u));
    // Key and value names match in any case, and a trailing backslash on the key is ignored.
    EXPECT_EQ(QString::fromUtf8("个人区"), reg.value(cu, "software\\TERVIO\\drives\\", "label")->text);
    EXPECT_TRUE(reg.keyExists(cu, "Software\\Tervio"));
    EXPECT_FALSE(reg.value(kdreg::Root::LocalMachine, "Software\\Tervio\\Drives", "Label"));
    const auto count = reg.value(kdreg::Root::LocalMachine, "Software\\Tervio", "Count");
    ASSERT_TRUE(count);
    EXPECT_EQ(kdreg::RegValue::DWord, count->type);
    EXPECT_EQ(4000000000u, count->number);
    EXPECT_EQ(0600u, modeOf(reg.filePath(cu)));
    EXPECT_EQ(0700u, modeOf(dir.file("registry")));

    ASSERT_TRUE(reg.deleteValue(cu, "Software\\Tervio\\Drives", "label"));
    EXPECT_FALSE(reg.value(cu, "Software\\Tervio\\Drives", "Label"));
    // Deleting a key takes its subkeys along but matches whole names: TervioOther merely begins
    // with the same text and must stay.
    ASSERT_TRUE(reg.setString(cu, "Software\\Tervio\\Drives\\Y", "x", "1"));
    ASSERT_TRUE(reg.setString(cu, "Software\\TervioOther", "x", "1"));
    ASSERT_TRUE(reg.deleteKey(cu, "software\\tervio"));
    EXPECT_FALSE(reg.keyExists(cu, "Software\\Tervio\\Drives\\Y"));
    EXPECT_TRUE(reg.keyExists(cu, "Software\\TervioOther"));

    // A damaged file is left as it is; nothing is written over it.
    dir.write("registry/hkcu.json", "{damaged");
    EXPECT_FALSE(reg.setString(cu, "Software\\Tervio", "x", "1"));
    EXPECT_FALSE(reg.value(cu, "Software\\TervioOther", "x"));
    EXPECT_EQ("{damaged", kdtest::readAll(reg.filePath(cu)));
}

}  // namespace
