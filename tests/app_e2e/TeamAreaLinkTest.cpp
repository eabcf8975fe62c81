// The built client and a team area that the user replaced by a symbolic link to a folder outside
// the sync folder: joining a team and leaving one change nothing where the link leads (the
// user's own desktop.ini and marker there keep their inode, mode and bytes, and nothing is added).

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QJsonArray>

#include "HostFixture.h"

namespace kdtest {
namespace {

constexpr qint64 kTeam = 7400;
const QString kTeamArea = QString::fromWCharArray(L"我的团队协作区");

// What a file is: its identity, mode and bytes.
struct FileState {
    ino_t inode = 0;
    mode_t mode = 0;
    QByteArray bytes;
    bool operator==(const FileState& o) const {
        return inode == o.inode && mode == o.mode && bytes == o.bytes;
    }
};

FileState stateOf(const QString& path) {
    FileState s;
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0) {
        s.inode = st.st_ino;
        s.mode = st.st_mode;
        s.bytes = readAll(path);
    }
    return s;
}

// Every entry below |folder|, hidden ones included, relative, sorted.
QStringList entriesBelow(const QString& folder) {
    QStringList out;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        out << it.next().mid(folder.size());
    }
    out.sort();
    return out;
}

class TeamAreaLinkTest : public HostTest {
protected:
    void TearDown() override {
        for (auto& p : hosts) {
            killHost(*p);
        }
    }

    void addTeam(const QString& name) {
        int status = 0;
        cloud.control(
            "POST", "/_control/model/teams",
            {{"id", kTeam}, {"name", name}, {"members", QJsonArray{QJsonObject{{"userId", kAlice}}}}},
            &status);
        ASSERT_EQ(status, 200);
        cloud.control("POST", "/_control/model/files",
                      {{"space", kTeam}, {"path", "/plan.txt"}, {"text", "plan"}}, &status);
        ASSERT_EQ(status, 200);
    }

    // Waits until the client has said "all synced" once more after the log holds |line|.
    bool waitForTurnAfter(const QString& line) {
        int done = 0;
        return waitUntil([&]() {
                   if (countInLog(line) == 0) {
                       return false;
                   }
                   done = countInLog(QString::fromUtf8(kDone));
                   return true;
               }) &&
               waitDone(done + 1);
    }
};

// The team area a link to a folder with the user's own desktop.ini; the user joins a team: the
// team's folder is not made through the link, and nothing changes where it leads.
TEST_F(TeamAreaLinkTest, JoiningATeamWritesNothingThroughALinkedTeamArea) {
    const QString outside = dir.mkdir("outside");
    dir.write("outside/desktop.ini", "[.ShellClassInfo]\r\nIconResource=my-own.ico,0\r\n");
    dir.write("outside/notes.txt", "the user's own notes");
    ::chmod(QFile::encodeName(outside + "desktop.ini").constData(), 0644);
    writeLocal("mine.txt", "synced");
    QProcess& host = startHost();
    ASSERT_TRUE(waitDone()) << host.readAll().toStdString();
    QDir(root + kTeamArea).removeRecursively();
    ASSERT_TRUE(QFile::link(outside.chopped(1), root + kTeamArea));
    const FileState before = stateOf(outside + "desktop.ini");
    const QStringList entries = entriesBelow(outside);

    addTeam("Crew");
    ASSERT_TRUE(waitForTurnAfter(QStringLiteral("服务器群组变动"))) << host.readAll().toStdString();
    EXPECT_TRUE(stateOf(outside + "desktop.ini") == before) << readAll(outside + "desktop.ini").toStdString();
    EXPECT_EQ(entriesBelow(outside), entries);
    EXPECT_TRUE(QFileInfo(root + kTeamArea).isSymLink());
    EXPECT_EQ(serviceFiles().keys(), QStringList({"mine.txt"}));
}

// A team left on the service while its folder lies behind a link: the folder's customisation
// (desktop.ini and the marker) is not removed through the link.
TEST_F(TeamAreaLinkTest, LeavingATeamRemovesNothingThroughALinkedTeamArea) {
    addTeam("Crew");
    QProcess& first = startHost();
    ASSERT_TRUE(waitUntil([&]() { return readAll(root + kTeamArea + "/Crew/plan.txt") == "plan"; }))
        << first.readAll().toStdString();
    ASSERT_TRUE(waitDone()) << first.readAll().toStdString();
    EXPECT_EQ(terminate(first), 0);
    ASSERT_TRUE(QFileInfo(root + kTeamArea + "/Crew/desktop.ini").isFile());
    ASSERT_TRUE(QFileInfo(root + kTeamArea + "/Crew/.tervio").isFile());

    // The team area moved out of the sync folder and linked back; the user leaves the team.
    const QString outside = dir.path() + "outside";
    ASSERT_TRUE(QDir().rename(root + kTeamArea, outside));
    ASSERT_TRUE(QFile::link(outside, root + kTeamArea));
    const FileState ini = stateOf(outside + "/Crew/desktop.ini");
    const FileState marker = stateOf(outside + "/Crew/.tervio");
    const QStringList entries = entriesBelow(outside);
    int status = 0;
    cloud.control("POST", "/_control/model/members", {{"team", kTeam}, {"userId", kAlice}, {"remove", true}},
                  &status);
    ASSERT_EQ(status, 200);

    const int done = countInLog(QString::fromUtf8(kDone));
    QProcess& second = startHost();
    ASSERT_TRUE(waitDone(done + 1)) << second.readAll().toStdString();
    EXPECT_TRUE(stateOf(outside + "/Crew/desktop.ini") == ini);
    EXPECT_TRUE(stateOf(outside + "/Crew/.tervio") == marker);
    EXPECT_EQ(entriesBelow(outside), entries);
}

}  // namespace
}  // namespace kdtest
