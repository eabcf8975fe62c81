// One change at a time in a synced tree of the personal space and a team area: the local pass
// finds exactly that change, and nothing when nothing changed or what changed cannot be seen.
// A pass that finds nothing is decided on the compact trees; these cases hold it to the full
// comparison's answer.

#include <fcntl.h>
#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>

#include <functional>

#include "PassesEnv.h"
#include "common/support/LookFaults.h"

namespace {

constexpr qint64 kTeam = 5401;

class LocalPassChangeTest;

struct ChangeCase {
    const char* name;
    std::function<void(LocalPassChangeTest&)> apply;
    QStringList expected;  // the tasks made, sorted; empty: the pass finds nothing (-1)
};

class LocalPassChangeTest : public kdtest::PassesTest, public ::testing::WithParamInterface<ChangeCase> {
public:
    void SetUp() override {
        PassesTest::SetUp();
        env.addTeam(kTeam, "alpha");
        ASSERT_EQ(spaces.addGroupFolder(kTeam, L"alpha", 2), 0);
        // Names whose UTF-8 order differs from their UTF-16 order: U+E000 sorts after U+1F600.
        for (const char* rel :
             {"top.txt", "docs/a.txt", "docs/sub/b.txt", "docs2/c.txt", "docs-x/d.txt", "\xee\x80\x80.txt",
              "\xf0\x9f\x98\x80.txt", "我的团队协作区/alpha/t.txt", "我的团队协作区/alpha/tdir/u.txt"}) {
            write(QString::fromUtf8(rel), QByteArray("content of ") + rel);
        }
        ASSERT_TRUE(QDir().mkpath(root + "empty"));
        qint64 id = 100;
        for (const char* rel : {"docs/", "docs/sub/", "docs2/", "docs-x/", "empty/"})
            recordFolder(QString::fromUtf8(rel), ++id);
        recordFolder("我的团队协作区/alpha/tdir/", ++id, 0, kTeam);
        for (const char* rel : {"top.txt", "docs/a.txt", "docs/sub/b.txt", "docs2/c.txt", "docs-x/d.txt",
                                "\xee\x80\x80.txt", "\xf0\x9f\x98\x80.txt"}) {
            recordFile(QString::fromUtf8(rel), ++id);
        }
        for (const char* rel : {"我的团队协作区/alpha/t.txt", "我的团队协作区/alpha/tdir/u.txt"})
            recordFile(QString::fromUtf8(rel), ++id, 0, kTeam);
    }

    qint64 mtimeMs(const QString& rel) { return QFileInfo(root + rel).lastModified().toMSecsSinceEpoch(); }
    void setMtimeMs(const QString& rel, qint64 ms) {
        struct timespec ts[2];
        ts[0].tv_sec = ms / 1000;
        ts[0].tv_nsec = (ms % 1000) * 1000000;
        ts[1] = ts[0];
        ASSERT_EQ(0,
                  ::utimensat(AT_FDCWD, QFile::encodeName(root + rel).constData(), ts, AT_SYMLINK_NOFOLLOW));
    }
    void rewriteKeepingTime(const QString& rel, const QByteArray& data) {
        const qint64 ms = mtimeMs(rel);
        write(rel, data);
        setMtimeMs(rel, ms);
    }
    void remove(const QString& rel) { ASSERT_TRUE(QFile::remove(root + rel)); }
    void setStatus(const QString& rel, int status) {
        FileMetaInfo f;
        ASSERT_EQ(env.db->findPathRecord((root + rel).toStdWString(), f), 0);
        ASSERT_EQ(env.db->setFileState(f.id, f.absPath, status), 0);
    }
    std::unique_ptr<kdtest::ScopedLookFault> fault;

    QString rootPath() const { return root; }
    void put(const QString& rel, const QByteArray& data) { write(rel, data); }

    QStringList sortedMade() {
        QStringList made = factories.made();
        made.sort();
        return made;
    }
};

TEST_P(LocalPassChangeTest, ThePassFindsExactlyTheChange) {
    // Synced: nothing to do, twice.
    ASSERT_EQ(passes.scanLocalDiff(), -1) << factories.made().join(", ").toStdString();
    ASSERT_EQ(passes.scanLocalDiff(), -1);
    ASSERT_TRUE(factories.made().isEmpty());

    const ChangeCase& c = GetParam();
    c.apply(*this);
    const int r = passes.scanLocalDiff();
    EXPECT_EQ(sortedMade(), c.expected);
    EXPECT_EQ(r, c.expected.isEmpty() ? -1 : -2);
    ASSERT_TRUE(waitIdle());
}

const QString kTeamDir = QString::fromUtf8("我的团队协作区/alpha/");

INSTANTIATE_TEST_SUITE_P(
    Changes, LocalPassChangeTest,
    ::testing::Values(
        ChangeCase{"Nothing", [](LocalPassChangeTest&) {}, {}},
        ChangeCase{"SizeOnly",
                   [](LocalPassChangeTest& t) { t.rewriteKeepingTime("docs/sub/b.txt", "longer content"); },
                   {"UpModifyFile docs/sub/b.txt"}},
        ChangeCase{"TimeOnly",
                   [](LocalPassChangeTest& t) { t.setMtimeMs("top.txt", t.mtimeMs("top.txt") + 5000); },
                   {"UpModifyFile top.txt"}},
        ChangeCase{"AddedFile",
                   [](LocalPassChangeTest& t) { t.put("docs2/new.txt", "new"); },
                   {"UpAddFile docs2/new.txt"}},
        ChangeCase{"AddedFileLast",
                   [](LocalPassChangeTest& t) { t.put(QString::fromUtf8("\xee\x80\x81.txt"), "new"); },
                   {QString::fromUtf8("UpAddFile \xee\x80\x81.txt")}},
        ChangeCase{
            "DeletedFile", [](LocalPassChangeTest& t) { t.remove("docs/a.txt"); }, {"UpDelFile docs/a.txt"}},
        ChangeCase{"DeletedFileNearTheTeamArea",
                   [](LocalPassChangeTest& t) { t.remove("\xee\x80\x80.txt"); },
                   {QString::fromUtf8("UpDelFile \xee\x80\x80.txt")}},
        ChangeCase{"AddedFolder",
                   [](LocalPassChangeTest& t) { QDir().mkpath(t.rootPath() + "docs/sub/newdir"); },
                   {"UpAddDir docs/sub/newdir/"}},
        ChangeCase{"DeletedFolder",
                   [](LocalPassChangeTest& t) { QDir().rmdir(t.rootPath() + "empty"); },
                   {"UpDelDir empty/"}},
        ChangeCase{"TeamFileAdded",
                   [](LocalPassChangeTest& t) { t.put(kTeamDir + "tdir/n.txt", "n"); },
                   {"UpAddFile " + kTeamDir + "tdir/n.txt"}},
        ChangeCase{"TeamFileChanged",
                   [](LocalPassChangeTest& t) { t.rewriteKeepingTime(kTeamDir + "t.txt", "x"); },
                   {"UpModifyFile " + kTeamDir + "t.txt"}},
        ChangeCase{"TeamFolderDeleted",
                   [](LocalPassChangeTest& t) { QDir(t.rootPath() + kTeamDir + "tdir").removeRecursively(); },
                   {"UpDelDir " + kTeamDir + "tdir/"}},
        // A file left in the team area outside every team folder belongs to no pass.
        ChangeCase{"StrayInTheTeamArea",
                   [](LocalPassChangeTest& t) { t.put(QString::fromUtf8("我的团队协作区/x.txt"), "x"); },
                   {}},
        // A record with an unfinished operation is neither deleted nor modified.
        ChangeCase{"PendingRecordGone",
                   [](LocalPassChangeTest& t) {
                       t.setStatus("docs2/c.txt", -4);
                       t.remove("docs2/c.txt");
                   },
                   {}},
        // What could not be seen is unknown, not deleted; the rest is still compared.
        ChangeCase{"UnreadableFolder",
                   [](LocalPassChangeTest& t) {
                       t.fault = std::make_unique<kdtest::ScopedLookFault>(kdtest::LookFault::Stat,
                                                                           t.rootPath() + "docs/sub/b.txt");
                       t.remove("docs/a.txt");
                   },
                   {"UpDelFile docs/a.txt"}},
        // Names the service refuses, and names differing only in letter case, are set aside.
        ChangeCase{"RefusedName", [](LocalPassChangeTest& t) { t.put("docs/a:b.txt", "colon"); }, {}},
        ChangeCase{"CaseTwin", [](LocalPassChangeTest& t) { t.put("docs/A.txt", "twin"); }, {}}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

}  // namespace
