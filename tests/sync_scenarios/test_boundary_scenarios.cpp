// Folders inside the sync folder that are not the sync folder's own: a file system mounted there
// (found mounted at the start or later, unmounted while the client runs or while it is stopped,
// mounted again), and another client's sync folder with its cache folder.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QTest>
#include <mutex>

#include "ScenarioEnv.h"
#include "kddb/IDBAccessor.h"
#include "kdsync/sync/CKdSyncThread.h"
#include "kdsync/sync/run/TaskProcessor.h"
#include "kdutils/ThreadHandoff.h"

namespace kdtest {
namespace {

const QStringList kRootFiles = {"a.txt", "docs/b.txt"};
const QStringList kPhotos = {"p1.jpg", "p2.jpg", "deep/p3.jpg"};

class BoundaryScenario : public TwoWayScenario {
protected:
    ~BoundaryScenario() override {
        if (m_mounted) {
            QProcess::execute("umount", {"-l", mountPoint()});
        }
    }
    void start() {
        sync.start();
        // Connected in the sync thread, which emits: the connection is seen there as made.
        kdthread::runAndWait(sync.syncThread(), [this]() {
            QObject::connect(
                sync.syncThread(), &CKdSyncThread::messageBallonInvoke, &m_receiver,
                [this](const QString& text, const QString&, const QString&) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_balloons << text;
                },
                Qt::DirectConnection);
        });
    }
    void runToIdle() { ASSERT_TRUE(sync.runUntilIdle()) << sync.state().toStdString(); }
    // The reports that named |rel|.
    int reportsOf(const QString& rel) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return int(m_balloons.filter(rel).size());
    }
    qint64 lastSeq() {
        const QJsonArray log = sync.cloud.requests();
        return log.isEmpty() ? 0 : log.last().toObject().value("seq").toVariant().toLongLong();
    }
    int removesSince(qint64 since) { return DevCloud::removesIn(sync.cloud.requests(since)); }
    // The files of the personal space on devcloud, in one line.
    std::string serverFiles() {
        QStringList out;
        for (const auto& f : sync.cloud.spaceTree(SyncHarness::kUser).files) {
            out << f.first;
        }
        out.sort();
        return out.join(" | ").toStdString();
    }
    static std::string lines(QStringList list) {
        list.sort();
        return list.join(" | ").toStdString();
    }
    // A local change made after |what| happened, waited for on the service: a local pass has
    // run since.
    void waitForALocalPass(const QString& marker) {
        sync.create(Side::Local, marker, marker.toUtf8());
        ASSERT_TRUE(QTest::qWaitFor([&]() { return !sync.readServer(marker).isNull(); }, 120000))
            << sync.state().toStdString();
        runToIdle();
    }

    QString mountPoint() const { return sync.root + "photos"; }
    // A tmpfs mounted at photos/ holding the photos; the test skips where this cannot be done.
    void mountPhotos() {
        ASSERT_TRUE(QDir().mkpath(mountPoint()));
        if (::geteuid() != 0) {
            GTEST_SKIP() << "mounting a tmpfs needs root";
        }
        if (QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=4m", "tmpfs", mountPoint()}) != 0) {
            GTEST_SKIP() << "mount -t tmpfs failed here";
        }
        m_mounted = true;
        for (const QString& rel : kPhotos) {
            sync.create(Side::Local, "photos/" + rel, rel.toUtf8());
        }
    }
    void unmountPhotos() {
        ASSERT_EQ(QProcess::execute("umount", {mountPoint()}), 0);
        m_mounted = false;
    }

    QObject m_receiver;
    std::mutex m_mutex;
    QStringList m_balloons;
    bool m_mounted = false;
};

// ---- a file system mounted inside the sync folder --------------------------------------------

struct MountCase {
    const char* name;
    bool syncedBefore;      // the photos were synced as a plain folder, then moved onto the mount
    bool unmountedStopped;  // unmounted while the client is stopped (else while it runs)
};

void PrintTo(const MountCase& c, std::ostream* os) {
    *os << c.name;
}

class MountInsideTest : public BoundaryScenario, public ::testing::WithParamInterface<MountCase> {};

TEST_P(MountInsideTest, TheMountIsLeftOutAndItsGoingRemovesNothing) {
    const MountCase& c = GetParam();
    for (const QString& rel : kRootFiles) {
        sync.create(Side::Local, rel, rel.toUtf8());
    }
    QStringList onService = kRootFiles;
    if (c.syncedBefore) {
        for (const QString& rel : kPhotos) {
            sync.create(Side::Local, "photos/" + rel, rel.toUtf8());
            onService << "photos/" + rel;
        }
        start();
        expectConverged();
        sync.stop();
        ASSERT_TRUE(QDir(mountPoint()).removeRecursively());
    }
    mountPhotos();
    if (IsSkipped()) {
        return;
    }
    const qint64 since = lastSeq();

    // Found mounted: left out and said so once; nothing of it uploaded, nothing removed.
    start();
    waitForALocalPass("first.txt");
    onService << "first.txt";
    EXPECT_EQ(removesSince(since), 0);
    EXPECT_EQ(serverFiles(), lines(onService));
    EXPECT_EQ(reportsOf("photos/"), 1);

    // Unmounted: the empty mount point removes nothing on the service.
    if (c.unmountedStopped) {
        sync.stop();
        unmountPhotos();
        start();
    } else {
        unmountPhotos();
    }
    waitForALocalPass("second.txt");
    onService << "second.txt";
    EXPECT_EQ(removesSince(since), 0);
    EXPECT_EQ(serverFiles(), lines(onService));

    // Mounted again while the client runs: seen again without a restart, nothing duplicated.
    const int reportsBefore = reportsOf("photos/");
    mountPhotos();
    EXPECT_TRUE(QTest::qWaitFor([&]() { return reportsOf("photos/") > reportsBefore; }, 120000))
        << sync.state().toStdString();
    waitForALocalPass("third.txt");
    onService << "third.txt";
    EXPECT_EQ(removesSince(since), 0);
    EXPECT_EQ(serverFiles(), lines(onService));
    for (const QString& rel : kPhotos) {
        EXPECT_EQ(sync.readLocal("photos/" + rel), rel.toUtf8()) << rel.toStdString();
    }
    sync.stop();
}

const MountCase kMountCases[] = {
    {"FreshUnmountedRunning", false, false},
    {"FreshUnmountedStopped", false, true},
    {"SyncedBeforeUnmountedRunning", true, false},
    {"SyncedBeforeUnmountedStopped", true, true},
};

INSTANTIATE_TEST_SUITE_P(Ways, MountInsideTest, ::testing::ValuesIn(kMountCases),
                         [](const ::testing::TestParamInfo<MountCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- the selective sync applied while a folder is left out for a mount ------------------------

// photos/ and docs/ synced; a copy of photos/ (its times kept, as `cp -a` makes it) on a tmpfs
// mounted over photos/, which the client leaves out by itself; then the user unticks docs/ in the
// selective sync. Only docs/ loses its local copies: nothing on the mount, nor, once the mount is
// gone, the synced files it hid.
struct MountedSelection {
    const char* name;
    bool unmountedFirst;  // the mount is gone before the user unticks docs/
};

void PrintTo(const MountedSelection& c, std::ostream* os) {
    *os << c.name;
}

class SelectionWithAMountTest : public BoundaryScenario,
                                public ::testing::WithParamInterface<MountedSelection> {};

TEST_P(SelectionWithAMountTest, TheMountsFilesAndTheFolderItHidStay) {
    const QStringList docs = {"docs/b.txt", "docs/deep/c.txt"};
    for (const QString& rel : docs + QStringList{"a.txt"}) {
        sync.create(Side::Local, rel, rel.toUtf8());
    }
    for (const QString& rel : kPhotos) {
        sync.create(Side::Local, "photos/" + rel, "photo " + rel.toUtf8());
    }
    start();
    expectConverged();
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    const QString copy = sync.dir.path() + "photos-copy";
    ASSERT_EQ(QProcess::execute("cp", {"-a", mountPoint(), copy}), 0);
    if (QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=4m", "tmpfs", mountPoint()}) != 0) {
        GTEST_SKIP() << "mount -t tmpfs failed here";
    }
    m_mounted = true;
    ASSERT_EQ(QProcess::execute("cp", {"-a", copy + "/.", mountPoint()}), 0);
    ASSERT_TRUE(QTest::qWaitFor([&]() { return reportsOf("photos/") > 0; }, 120000))
        << sync.state().toStdString();
    waitForALocalPass("first.txt");
    if (GetParam().unmountedFirst) {
        unmountPhotos();
        waitForALocalPass("second.txt");
    }
    const qint64 since = lastSeq();

    // As the preferences store it: the list shown (the mount point unticked by the client) with
    // docs/ unticked by the user.
    std::vector<std::wstring> shown;
    ASSERT_EQ(sync.db().getExcludedPaths(shown, 0, 0), 0);
    ASSERT_EQ(shown, std::vector<std::wstring>{(sync.root + "photos/").toStdWString()});
    ASSERT_EQ(sync.db().saveExcludedPaths({sync.root + "docs/", sync.root + "photos/"}), 0);
    QMetaObject::invokeMethod(sync.syncThread(), &CKdSyncThread::onSelectSyncPathsChanged,
                              Qt::QueuedConnection);
    runToIdle();

    for (const QString& rel : kPhotos) {
        EXPECT_EQ(sync.readLocal("photos/" + rel), "photo " + rel.toUtf8()) << rel.toStdString();
        EXPECT_EQ(sync.readServer("photos/" + rel), "photo " + rel.toUtf8()) << rel.toStdString();
    }
    for (const QString& rel : docs) {
        EXPECT_FALSE(sync.existsLocal(rel)) << rel.toStdString();
        EXPECT_FALSE(sync.readServer(rel).isNull()) << rel.toStdString();
    }
    EXPECT_EQ(removesSince(since), 0);
    sync.stop();
}

INSTANTIATE_TEST_SUITE_P(Ways, SelectionWithAMountTest,
                         ::testing::Values(MountedSelection{"Mounted", false},
                                           MountedSelection{"MountGone", true}),
                         [](const ::testing::TestParamInfo<MountedSelection>& info) {
                             return std::string(info.param.name);
                         });

// ---- a file system mounted over a synced folder while a download is under way -----------------

// The service changes a file in a synced folder as another device does; devcloud holds the chunk
// request of its download while a tmpfs is mounted over that folder.
struct MountedDownloadCase {
    const char* name;
    const char* rel;    // the file the service changes (below photos/)
    bool syncedBefore;  // it was synced before, with the content "old"
};

void PrintTo(const MountedDownloadCase& c, std::ostream* os) {
    *os << c.name;
}

class MountedDuringADownloadTest : public BoundaryScenario,
                                   public ::testing::WithParamInterface<MountedDownloadCase> {
protected:
    // Long enough for the test to see the held request and mount the folder meanwhile.
    static constexpr int kHoldMs = 15000;

    // Everything below |folder| (hidden entries included, links not followed), one line each.
    static std::string everythingIn(const QString& folder) {
        QStringList out;
        QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile f(path);
            const bool file = it.fileInfo().isFile() && !it.fileInfo().isSymLink();
            out << QDir(folder).relativeFilePath(path) +
                       (file && f.open(QIODevice::ReadOnly) ? "=" + QString::fromUtf8(f.readAll()) : "/");
        }
        out.sort();
        return out.join(", ").toStdString();
    }
    // The MD5 the records hold for |rel| with nothing pending; empty when there is none.
    std::string recordedMd5(const QString& rel) {
        DbFolderList folders;
        DbFileList files;
        EXPECT_EQ(sync.db().getRecordedTree(SyncHarness::kUser, folders, files), 0);
        for (const auto& f : files) {
            if (f->absPath == (sync.root + rel).toStdWString() && f->status == 0) {
                return f->md5;
            }
        }
        return std::string();
    }
    static std::string md5Of(const QByteArray& data) {
        return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex().toStdString();
    }
};

TEST_P(MountedDuringADownloadTest, NothingIsWrittenOnTheMountAndTheFileComesDownAfterIt) {
    const MountedDownloadCase& c = GetParam();
    const QString rel = QString("photos/") + c.rel;
    const QByteArray fresh = "the service's " + QByteArray(c.rel);
    sync.create(Side::Local, "a.txt", "alpha");
    sync.create(Side::Local, "photos/synced.jpg", "synced before");
    if (c.syncedBefore) {
        sync.create(Side::Local, rel, "old");
    }
    start();
    expectConverged();
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    const std::string recordedBefore = c.syncedBefore ? md5Of("old") : std::string();
    ASSERT_EQ(recordedMd5(rel), recordedBefore);

    // The download's chunk request is held; the folder is mounted over meanwhile.
    const int earlier = requestCount(sync.cloud, 1200, 0);
    sync.failServer(1200, {{"delayMs", kHoldMs}, {"count", 1}});
    if (c.syncedBefore) {
        sync.overwrite(Side::Server, rel, fresh);
    } else {
        sync.create(Side::Server, rel, fresh);
    }
    ASSERT_TRUE(sync.waitForRequests(1200, earlier + 1)) << sync.state().toStdString();
    mountPhotos();
    if (IsSkipped()) {
        return;
    }
    const std::string onTheMount = everythingIn(mountPoint());

    // Released: the mount is left out and said so once; nothing was placed on it nor recorded.
    ASSERT_TRUE(QTest::qWaitFor([&]() { return reportsOf("photos/") > 0; }, 120000))
        << sync.state().toStdString();
    waitForALocalPass("first.txt");
    EXPECT_EQ(everythingIn(mountPoint()), onTheMount);
    EXPECT_EQ(recordedMd5(rel), recordedBefore);
    EXPECT_EQ(reportsOf("photos/"), 1);
    EXPECT_EQ(sync.readServer(rel), fresh);
    std::vector<std::wstring> excluded;
    sync.db().getExcludedPaths(excluded, 0, 0);
    EXPECT_EQ(excluded, std::vector<std::wstring>{(sync.root + "photos/").toStdWString()});

    // Unmounted and taken back into the sync: the file comes down into the folder itself.
    unmountPhotos();
    ASSERT_EQ(sync.db().saveExcludedPaths({}), 0);
    QMetaObject::invokeMethod(sync.syncThread(), &CKdSyncThread::onSelectSyncPathsChanged,
                              Qt::QueuedConnection);
    expectConverged();
    EXPECT_EQ(sync.readLocal(rel), fresh);
    EXPECT_EQ(sync.readLocal("photos/synced.jpg"), QByteArray("synced before"));
    EXPECT_EQ(recordedMd5(rel), md5Of(fresh));
    sync.stop();
}

const MountedDownloadCase kMountedDownloadCases[] = {
    {"Added", "new.jpg", false},
    {"Changed", "edited.jpg", true},
};

INSTANTIATE_TEST_SUITE_P(Ways, MountedDuringADownloadTest, ::testing::ValuesIn(kMountedDownloadCases),
                         [](const ::testing::TestParamInfo<MountedDownloadCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- another client's sync folder inside this one --------------------------------------------

TEST_F(BoundaryScenario, ACacheFolderBelowTheTopIsNeverUploaded) {
    const QString mark = "0123456789ab4def8123456789abcdef";
    sync.create(Side::Local, "a.txt", "alpha");
    sync.create(Side::Local, "other/.tervio.cache/.root-mark", mark.toUtf8());
    sync.create(Side::Local, "other/.tervio.cache/20260101/kept.txt", "a kept copy of the other client");
    sync.create(Side::Local, "deep/er/.Tervio.Cache/part.tmp", "a partial download");
    sync.create(Side::Local, "other/b.txt", "beta");
    start();
    waitForALocalPass("marker.txt");
    EXPECT_EQ(serverFiles(), lines({"a.txt", "marker.txt", "other/b.txt"}));
    for (const QString& folder : sync.cloud.spaceTree(SyncHarness::kUser).folders) {
        EXPECT_FALSE(folder.contains(".tervio.cache", Qt::CaseInsensitive)) << folder.toStdString();
    }
    sync.stop();
}

}  // namespace
}  // namespace kdtest
