/*
 * Drives a sync engine between a temporary folder and a test cloud, and compares both sides with
 * the database's records. setUp() points the API client at the cloud, opens the database and
 * builds the watcher and the task processor; start() then builds the engine and moves it to its
 * own thread, and stop() takes it down so that it can start again. Engine signals update counters
 * that the waiting functions poll from the test's thread. Changes go to one side through the file
 * system or the cloud's control requests, and LocalFaults remembers the local faults in order to
 * undo them.
 */
#include "common/syncharness/SyncHarness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QMetaObject>
#include <QSet>
#include <QTest>
#include <QUrl>
#include <QVariant>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/support/FastRetryAssistant.h"
#include "common/support/FixedFreeSpace.h"
#include "common/support/HeldFile.h"
#include "common/support/ImmutableGuard.h"
#include "common/support/LookFaults.h"
#include "common/support/SyncUser.h"
#include "kddb/SqliteDbAccessor.h"
#include "kdfilemanage/FileManage.h"
#include "kdsync/sync/CKdSyncThread.h"
#include "kdsync/sync/SyncDatabase.h"
#include "kdsync/sync/errors/CSyncErr.h"
#include "kdsync/sync/passes/SyncDiffPasses.h"
#include "kdsync/sync/run/TaskProcessor.h"
#include "kdsync/sync/shell/ShellNotify.h"
#include "kdsync/sync/spaces/SyncSourcerManager.h"
#include "kdsync/sync/tasks/up/UpFileTask.h"
#include "kdtransfer/CNginXPushHandler.h"
#include "kdtransfer/TransferAssistant.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdtvsdk/TervioSdkSettings.h"
#include "kdutils/ThreadHandoff.h"
#include "platform/base/clock.h"
#include "platform/base/testing/DirListerTesting.h"
#include "platform/base/testing/FileHandleTesting.h"

namespace kdtest {

namespace {

QByteArray hashOf(const QByteArray& data, QCryptographicHash::Algorithm algorithm) {
    return QCryptographicHash::hash(data, algorithm).toHex();
}

QString withoutSlash(QString rel) {
    while (rel.endsWith('/')) {
        rel.chop(1);
    }
    return rel;
}

// ---- local faults -------------------------------------------------------------------------------

// Paths the platform's test hooks refuse to open (as root, where modes do not bind).
std::mutex g_unreadableMutex;
// Shared by the whole process, because the hooks are plain functions without an object to hold
// state.
QSet<QByteArray> g_unreadable;

// Cuts trailing slashes so that "/x/a/" finds the stored "/x/a"; a lone "/" stays as it is.
QByteArray hookKey(const char* path) {
    QByteArray p(path);
    while (p.size() > 1 && p.endsWith('/')) {
        p.chop(1);
    }
    return p;
}

// Returns the errno the open shall fail with, or 0 to let it through. The lock is needed because
// the engine's thread asks while the test's thread changes the set.
int refuseUnreadable(const char* path) {
    std::lock_guard<std::mutex> lock(g_unreadableMutex);
    return g_unreadable.contains(hookKey(path)) ? EACCES : 0;
}

// The engine's pauses cut short: the clocks move on by what a pause would have taken.
class QuickClock : public kdclock::Clock {
public:
    int64_t systemMs() const override { return QDateTime::currentMSecsSinceEpoch() + m_skew.load(); }
    int64_t monotonicMs() const override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() + m_skew.load();
    }
    void sleepMs(int64_t ms) override {
        // The real sleep is held to 0..20 ms and the rest goes into the skew. sleepMs(5000) sleeps
        // 20 ms and adds 4980, so both clocks still move on by 5000; a negative pause adds
        // nothing.
        const int64_t real = std::min<int64_t>(std::max<int64_t>(ms, 0), 20);
        m_skew += std::max<int64_t>(ms, 0) - real;
        std::this_thread::sleep_for(std::chrono::milliseconds(real));
    }
    void skip(int64_t ms) { m_skew += ms; }
    void reset() { m_skew = 0; }

private:
    // Added to both clocks, so they move together. Atomic, as the test may skip ahead while an
    // engine thread sleeps or reads the time.
    std::atomic<int64_t> m_skew{0};
};

// Both live as long as the process: a thread of the engine may still be inside one of them when
// a test puts the real one back.
QuickClock& quickClock() {
    static QuickClock clock;
    return clock;
}

FixedFreeSpace& fixedFreeSpace() {
    static FixedFreeSpace space;
    return space;
}

}  // namespace

// Holds what is needed to undo each local fault. There are two sets of means, because mode bits do
// not stop root: a normal user gets chmod, root gets immutable folders and refusing hooks.
struct SyncHarness::LocalFaults {
    QString root;
    // Not as root: path -> its mode before.
    std::map<QString, mode_t> readOnly;
    std::map<QString, mode_t> unreadable;
    // As root: the immutable folders, and the paths the platform's hooks refuse.
    std::map<QString, std::unique_ptr<ImmutableGuard>> immutable;
    // This harness's own part of g_unreadable, so that its end takes out no path of another one.
    QSet<QByteArray> hooked;
    QSet<QString> looks;  // paths with a stat or content fault
    std::map<QString, std::unique_ptr<HeldFile>> holders;
    bool freeSpace = false;
    bool clock = false;

    static bool isRoot() { return ::geteuid() == 0; }
    QString pathOf(const QString& rel) const { return withoutSlash(root + rel); }

    // Undoes the faults that are still set; those already lifted by makeWritable(), makeReadable()
    // or releaseFile() have left the containers.
    ~LocalFaults() {
        holders.clear();
        immutable.clear();
        for (const auto& m : readOnly) {
            ::chmod(QFile::encodeName(m.first).constData(), m.second);
        }
        for (const auto& m : unreadable) {
            ::chmod(QFile::encodeName(m.first).constData(), m.second);
        }
        {
            std::lock_guard<std::mutex> lock(g_unreadableMutex);
            for (const QByteArray& path : hooked) {
                g_unreadable.remove(path);
            }
            // The hooks serve the whole process, so they stay while another harness still has
            // paths in the set.
            if (g_unreadable.isEmpty()) {
                kdplatform::setDirOpenHookForTests(nullptr);
                kdplatform::setFileReadHookForTests(nullptr);
            }
        }
        for (const QString& path : looks) {
            // An error of 0 clears a fault.
            setLookFault(LookFault::Stat, path, 0);
            setLookFault(LookFault::Content, path, 0);
        }
        if (freeSpace) {
            setFreeSpaceProvider(nullptr);
        }
        if (clock) {
            kdclock::setClock(nullptr);
        }
    }
};

// Without task factories m_passes stays null, and start() hands the engine null passes.
SyncHarness::SyncHarness() {
    setUp();
}

SyncHarness::SyncHarness(UploadTaskFactory& upFactory, DownloadTaskFactory& downFactory)
    : m_upFactory(&upFactory), m_downFactory(&downFactory) {
    // The passes are wired to the processor and the watcher, so both must exist first.
    setUp();
    UpFileTask::setTaskProcessor(m_processor.get());
    m_passes = std::make_unique<SyncDiffPasses>(upFactory, downFactory);
    m_passes->setProcessor(m_processor.get());
    m_passes->setWatcher(m_watcher.get());
}

void SyncHarness::setUp() {
    TervioAPI::getInstance();  // the API client lives in the test's thread
    TervioSdkSettings settings;
    settings.https = false;
    settings.apiHost = QStringLiteral("127.0.0.1:%1").arg(cloud.httpPort());
    settings.webHost = QStringLiteral("127.0.0.1:%1").arg(cloud.httpPort());
    settings.transferTimeoutMs = 20000;
    setTervioSdkSettings(settings);
    // The user must exist before tokens can be issued for it, and the login below needs those
    // tokens.
    cloud.addUser("alice", "pw", kUser);
    const QJsonObject t = cloud.issueTokens("alice");
    TervioAPI::getInstance().backgroundLogin(kUser, t.value("accessToken").toString(),
                                             t.value("refreshToken").toString());
    CNginXPushHandler::ServerURL = cloud.httpBase() + QStringLiteral("sub");

    // absolutePath() drops the trailing slash and one is added back. Other code relies on it:
    // paths are built as root + rel, and relative ones are cut off by root's length.
    root = QDir(dir.mkdir("sync")).absolutePath() + "/";
    m_faults = std::make_unique<LocalFaults>();
    m_faults->root = root;
    openDatabase();
    m_watcher = std::make_unique<FileManage>();
    m_processor = std::make_unique<TaskProcessor>(m_db.get(), &kdtest::fastRetryAssistant);
}

// Also used after a lost database, so it writes the user and the sync folder each time; a new file
// would not have them. setSyncDB() hands out a bare pointer to m_db, which must be cleared before
// m_db goes.
void SyncHarness::openDatabase() {
    kddb::DbOptions options;
    options.path = dir.file("Kedvault.db");
    options.encrypted = false;
    m_db = std::make_unique<kddb::SqliteDbAccessor>(options);
    kdtest::openSyncUser(*m_db, kUser, root);
    setSyncDB(m_db.get());
}

SyncHarness::~SyncHarness() {
    // The engine's thread must have ended before the objects it uses are taken away. After that
    // the global pointers to members of this harness are cleared, as their holders outlive it.
    stop();
    UpFileTask::setTaskProcessor(nullptr);
    m_processor.reset();
    SyncSourcerManager::instance().setPushChannel(nullptr);
    SyncSourcerManager::instance().setWatcher(nullptr);
    setSyncDB(nullptr);
    setShellNotifyDB(nullptr);
    TervioAPI::getInstance().backgroundLogin(0, "", "");
    m_faults.reset();  // before the temporary folder goes: an immutable folder could not be removed
}

void SyncHarness::start() {
    if (m_running) {
        return;
    }
    m_sync = std::make_unique<CKdSyncThread>();
    m_sync->setPasses(m_passes.get());
    m_sync->setProcessor(m_processor.get());
    m_sync->setWatcher(m_watcher.get());
    m_sync->setLocalSettleMs(m_settleMs);
    m_sync->setLocalMaxWaitMs(m_maxWaitMs);
    m_sync->setPollIntervalMs(kPollIntervalMs);
    if (m_passes) {
        // The passes work in the engine's thread while it runs, and stop() moves them back.
        m_passes->moveToThread(&m_thread);
    }
    m_sync->moveToThread(&m_thread);
    m_thread.start();
    // The push channel lives in the sync thread, and is handed to the loop there.
    kdthread::runAndWait(m_sync.get(), [this]() {
        m_push = std::make_unique<CNginXPushHandler>();
        m_sync->setPushChannel(m_push.get());
    });
    QObject::connect(
        m_sync.get(), &CKdSyncThread::syncFinished, &m_receiver,
        [this]() {
            // Two grades of quiet are counted. An idle tick needs the processor completely idle; a
            // settled tick needs it idle with no normal task queued. These handlers are direct
            // connections, so they run in the emitting thread without waiting for the test's event
            // loop.
            if (m_processor->isCompletelyIdle()) {
                ++m_idleTicks;
            }
            if (m_processor->isIdle() && m_processor->normalTaskCount() == 0) {
                ++m_settledTicks;
            }
            ++m_turns;
        },
        Qt::DirectConnection);
    QObject::connect(
        m_sync.get(), &CKdSyncThread::diffDetected, &m_receiver,
        [this]() {
            // A found difference means new work, so the waits must see a fresh run of quiet ticks
            // from here.
            m_idleTicks = 0;
            m_settledTicks = 0;
            ++m_turns;
        },
        Qt::DirectConnection);
    auto failed = [this](int code, void*) {
        // The codes 0 and -2 are not counted as errors and do not break a run of quiet ticks.
        if (code == -2 || code == 0) {
            return;
        }
        m_idleTicks = 0;
        m_settledTicks = 0;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_errors << code;
    };
    QObject::connect(m_sync.get(), &CKdSyncThread::errorSignal, &m_receiver, failed, Qt::DirectConnection);
    QObject::connect(m_processor.get(), &TaskProcessor::errorSignal, &m_receiver, failed,
                     Qt::DirectConnection);
    QObject::connect(
        m_sync.get(), &CKdSyncThread::rootDirDeleted, &m_receiver, [this]() { ++m_rootMissing; },
        Qt::DirectConnection);
    // As the core does when its error state ends: the loop is restored.
    QObject::connect(
        m_sync.get(), &CKdSyncThread::syncErrResolved, &m_receiver, [this]() { m_sync->abortErrorSolving(); },
        Qt::QueuedConnection);
    m_running = true;
    m_idleTicks = 0;
    CKdSyncThread* sync = m_sync.get();
    // Called in the engine's thread, where the engine now lives, and not directly from here.
    kdthread::post(sync, [sync]() { sync->start(); });
}

void SyncHarness::stop() {
    if (!m_running) {
        return;
    }
    m_sync->stopTimers();
    kdthread::runAndWait(m_sync.get(), [this]() {
        // Destroyed in the thread that created it, while that thread still runs its event loop.
        m_push.reset();
        // Back to the test's thread with the thread's objects, so that a later start can
        // move them again.
        if (m_passes) {
            // An object can only be moved away from the thread it lives in, so this must happen
            // here and not after the thread has ended.
            m_passes->moveToThread(QCoreApplication::instance()->thread());
        }
    });
    m_thread.quit();
    // Once this returns, nothing runs in the engine's thread, so the engine can be destroyed from
    // the test's thread below.
    m_thread.wait();
    // The processor outlives a log-off: the next start connects it again, and an error is
    // counted once.
    QObject::disconnect(m_processor.get(), nullptr, &m_receiver, nullptr);
    // endAsAtExit() destroys the processor right after this, so it is not made ready for another
    // run.
    if (!m_ending) {
        m_processor->restart();
    }
    m_sync.reset();
    m_running = false;
}

// Stops the engine and replaces the processor and the passes, while the database and the files
// stay. What the old objects held only in memory is gone, so the next start() has to work from
// what was stored.
void SyncHarness::endAsAtExit() {
    m_ending = true;
    stop();
    m_ending = false;
    UpFileTask::setTaskProcessor(nullptr);
    // The passes point to the processor, so they go before it.
    m_passes.reset();
    m_processor.reset();
    // The next start of the client.
    m_processor = std::make_unique<TaskProcessor>(m_db.get(), &kdtest::fastRetryAssistant);
    if (m_upFactory && m_downFactory) {
        UpFileTask::setTaskProcessor(m_processor.get());
        m_passes = std::make_unique<SyncDiffPasses>(*m_upFactory, *m_downFactory);
        m_passes->setProcessor(m_processor.get());
        m_passes->setWatcher(m_watcher.get());
    }
}

// ---- modifiers ----------------------------------------------------------------------------------

QString SyncHarness::serverPathOf(const QString& rel) const {
    // Server paths start with a slash and do not end with one: "a/b/" becomes "/a/b".
    return "/" + withoutSlash(rel);
}

void SyncHarness::create(Side side, const QString& rel, const QByteArray& data) {
    if (side == Side::Local) {
        dir.write("sync/" + rel, data);
        return;
    }
    // The path is percent-encoded because it travels in the query, where a '&' or '#' in a file
    // name would cut it short.
    int status = 0;
    cloud.controlRaw("POST",
                     QStringLiteral("/_control/model/files/raw?space=%1&path=%2")
                         .arg(kUser)
                         .arg(QString::fromUtf8(QUrl::toPercentEncoding(serverPathOf(rel)))),
                     data, &status);
    EXPECT_EQ(status, 200) << rel.toStdString();
}

void SyncHarness::mkdir(Side side, const QString& rel) {
    if (side == Side::Local) {
        EXPECT_TRUE(QDir().mkpath(root + rel)) << rel.toStdString();
        return;
    }
    int status = 0;
    cloud.control("POST", "/_control/model/folders", {{"space", kUser}, {"path", serverPathOf(rel)}},
                  &status);
    EXPECT_EQ(status, 200) << rel.toStdString();
}

void SyncHarness::append(Side side, const QString& rel, const QByteArray& data) {
    if (side == Side::Local) {
        QFile f(root + rel);
        ASSERT_TRUE(f.open(QIODevice::Append)) << rel.toStdString();
        f.write(data);
        return;
    }
    // The server's file is read whole and stored again with |data| at its end. If it does not
    // exist, it is created with |data| alone.
    create(Side::Server, rel, readServer(rel) + data);
}

void SyncHarness::overwrite(Side side, const QString& rel, const QByteArray& data) {
    if (side == Side::Local) {
        QFile f(root + rel);
        // The file is emptied and written in place, so it keeps its inode. Unlike create(), this
        // makes no parent folders.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << rel.toStdString();
        f.write(data);
        return;
    }
    create(Side::Server, rel, data);
}

// Makes an edit that a look at size and modification time alone cannot see. The inode's change
// time still moves, as utimensat() cannot set it back.
void SyncHarness::editKeepingSizeAndTime(const QString& rel, const QByteArray& data) {
    const QByteArray path = QFile::encodeName(root + rel);
    struct stat st;
    ASSERT_EQ(::stat(path.constData(), &st), 0) << rel.toStdString();
    ASSERT_EQ(qint64(st.st_size), qint64(data.size())) << "the new content must keep the size";
    overwrite(Side::Local, rel, data);
    // Taken from the stat before the write, to the nanosecond: first the access time, then the
    // modification time.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.constData(), times, 0), 0);
}

void SyncHarness::remove(Side side, const QString& rel) {
    if (side == Side::Local) {
        QFileInfo info(root + withoutSlash(rel));
        // isDir() follows links. A link to a folder must be removed as a link, or the content of
        // its target would be deleted. The trailing slash is cut off above because a path ending
        // in one would lead to the target.
        if (info.isDir() && !info.isSymLink()) {
            EXPECT_TRUE(QDir(info.filePath()).removeRecursively()) << rel.toStdString();
        } else {
            EXPECT_TRUE(QFile::remove(info.filePath())) << rel.toStdString();
        }
        return;
    }
    int status = 0;
    cloud.control("POST", "/_control/model/change",
                  {{"space", kUser}, {"op", "remove"}, {"path", serverPathOf(rel)}}, &status);
    EXPECT_EQ(status, 200) << rel.toStdString();
}

void SyncHarness::move(Side side, const QString& rel, const QString& toFolder) {
    // The item keeps its name: "a/b.txt" moved to "c" ends as "c/b.txt". An empty |toFolder| means
    // the top of the space or of the sync folder.
    const QString name = QFileInfo(withoutSlash(rel)).fileName();
    if (side == Side::Local) {
        const QString target = root + (toFolder.isEmpty() ? QString() : withoutSlash(toFolder) + "/") + name;
        EXPECT_TRUE(QDir().rename(root + withoutSlash(rel), target)) << rel.toStdString();
        return;
    }
    int status = 0;
    cloud.control("POST", "/_control/model/change",
                  {{"space", kUser},
                   {"op", "move"},
                   {"path", serverPathOf(rel)},
                   {"to", toFolder.isEmpty() ? QStringLiteral("/") : serverPathOf(toFolder)}},
                  &status);
    EXPECT_EQ(status, 200) << rel.toStdString();
}

void SyncHarness::rename(Side side, const QString& rel, const QString& newName) {
    if (side == Side::Local) {
        const QString from = root + withoutSlash(rel);
        EXPECT_TRUE(QDir().rename(from, QFileInfo(from).path() + "/" + newName)) << rel.toStdString();
        return;
    }
    int status = 0;
    cloud.control("POST", "/_control/model/change",
                  {{"space", kUser}, {"op", "rename"}, {"path", serverPathOf(rel)}, {"to", newName}},
                  &status);
    EXPECT_EQ(status, 200) << rel.toStdString();
}

// ---- reading ------------------------------------------------------------------------------------

QByteArray SyncHarness::readLocal(const QString& rel) const {
    QFile f(root + rel);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool SyncHarness::existsLocal(const QString& rel) const {
    // exists() follows links, so a link whose target is gone counts as missing.
    return QFileInfo::exists(root + withoutSlash(rel));
}

QByteArray SyncHarness::readServer(const QString& rel) {
    // Fetches the listing of the whole space, rebuilds each file's path from the folder ids until
    // one equals |rel|, then downloads that file's current version. |rel| has no leading slash.
    const QJsonObject space =
        cloud.control("GET", QStringLiteral("/_control/model/space?id=%1").arg(kUser)).object();
    std::map<qint64, QString> folders;  // id -> path with '/'
    std::map<qint64, QJsonObject> byId;
    for (const QJsonValue& v : space.value("folders").toArray()) {
        byId[v.toObject().value("id").toVariant().toLongLong()] = v.toObject();
    }
    // Climbs through the parent ids until 0 or an unknown id. If folder 7 is "b" in folder 3, and
    // 3 is "a" with parent 0, the result for 7 is "a/b/".
    std::function<QString(qint64)> pathOf = [&](qint64 id) -> QString {
        if (id == 0 || byId.count(id) == 0) {
            return QString();
        }
        const QJsonObject f = byId[id];
        return pathOf(f.value("pid").toVariant().toLongLong()) + f.value("name").toString() + "/";
    };
    for (const QJsonValue& v : space.value("files").toArray()) {
        const QJsonObject f = v.toObject();
        QString name = f.value("fileName").toString();
        // The server keeps the extension apart and without its dot: "report" and "txt" make
        // "report.txt". A file without one gets no dot.
        if (!f.value("extension").toString().isEmpty()) {
            name += "." + f.value("extension").toString();
        }
        if (pathOf(f.value("dirId").toVariant().toLongLong()) + name == rel) {
            int status = 0;
            const QByteArray data =
                cloud.controlRaw("GET",
                                 QStringLiteral("/_control/model/content?space=%1&file=%2&version=%3")
                                     .arg(kUser)
                                     .arg(f.value("id").toVariant().toLongLong())
                                     .arg(f.value("current").toVariant().toLongLong()),
                                 QByteArray(), &status);
            // A null array means no such file or a failed download; an empty file gives an array
            // that is empty but not null, so a caller can tell them apart.
            return status == 200 ? (data.isNull() ? QByteArray("") : data) : QByteArray();
        }
    }
    return QByteArray();
}

// ---- kept copies and transfers -----------------------------------------------------------------

QByteArray SyncHarness::keptCopy(const QString& rel, const QByteArray& content) const {
    // Builds the name a kept copy must have and looks for it in the cache. The mark goes before
    // the last dot: "a.tar.gz" becomes "a.tar(deleted MD5).gz", and "README" becomes
    // "README(deleted MD5)", with the hash of |content| in place of MD5.
    const QString name = QFileInfo(withoutSlash(rel)).fileName();
    const int lastDot = name.lastIndexOf('.');
    QString kept = (lastDot < 0 ? name : name.left(lastDot)) + "(deleted " +
                   QString::fromLatin1(hashOf(content, QCryptographicHash::Md5)) + ")";
    // A name that ends in a dot has no extension to add, so "a." gives "a(deleted MD5)" without
    // the dot.
    if (lastDot >= 0 && lastDot + 1 < name.size()) {
        kept += name.mid(lastDot);
    }
    const QDir cache(root + ".tervio.cache");
    // The copy may lie in any of the cache's subfolders, and the first one that opens is returned.
    // As in readServer(), null means not found and an empty copy is not null.
    for (const QString& day : cache.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(cache.filePath(day + "/" + kept));
        if (f.open(QIODevice::ReadOnly)) {
            const QByteArray data = f.readAll();
            return data.isNull() ? QByteArray("") : data;
        }
    }
    return QByteArray();
}

qint64 SyncHarness::downloadedBytes() {
    return cloud.counters().value("bytes").toObject().value("chunkOut").toVariant().toLongLong();
}

// ---- waiting ------------------------------------------------------------------------------------

bool SyncHarness::waitForTurns(int since, int count, int timeoutMs) {
    // |since| is a turn count read earlier: with 5 and a |count| of 2 this waits until the counter
    // reaches 7. Finished rounds and found differences both count as turns.
    return QTest::qWaitFor([&]() { return m_turns >= since + count; }, timeoutMs);
}

bool SyncHarness::runUntilIdle(int timeoutMs, int idleTicks) {
    // Ticks from before this call do not count. The processor is asked again in the condition,
    // because a task may have come in after the last tick.
    m_idleTicks = 0;
    return QTest::qWaitFor([&]() { return m_idleTicks >= idleTicks && m_processor->isCompletelyIdle(); },
                           timeoutMs);
}

bool SyncHarness::runUntilSettled(int timeoutMs, int ticks) {
    m_settledTicks = 0;
    return QTest::qWaitFor(
        [&]() {
            return m_settledTicks >= ticks && m_processor->isIdle() && m_processor->normalTaskCount() == 0;
        },
        timeoutMs);
}

int SyncHarness::waitingCount() const {
    return m_processor->todoTaskCount();
}

bool SyncHarness::runUntilIdleWithRetries(int timeoutMs) {
    // Each round moves the clock past the retry interval, so that waiting tasks become due, then
    // gives the engine two seconds to show two idle ticks. The check itself waits, so the whole
    // call can run past |timeoutMs| by about one round. The quick clock stays in place afterwards.
    return QTest::qWaitFor(
        [this]() {
            skipAhead(TaskProcessor::kTodoRetryIntervalMs + 1000);
            return runUntilIdle(2000, 2);
        },
        timeoutMs);
}

QString SyncHarness::state() const {
    return QStringLiteral("idle ticks %1, processor flags %2, queued %3, to-do %4, errors %5")
        .arg(m_idleTicks.load())
        .arg(m_processor->stateFlags())
        .arg(m_processor->normalTaskCount())
        .arg(m_processor->todoTaskCount())
        .arg(errors().size());
}

QList<int> SyncHarness::errors() const {
    // The engine's thread may add an error at the same time, so a copy is made under the lock.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_errors;
}

// ---- convergence --------------------------------------------------------------------------------

std::map<QString, SyncHarness::Entry> SyncHarness::localTree(const QString& base, bool skipTeams) const {
    std::map<QString, Entry> out;
    // The keys are the paths with this prefix cut off, so |base| must end in a slash. Folder keys
    // end in a slash and file keys do not.
    const QString from = base.isEmpty() ? root : base;
    QDirIterator it(from, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QString cache = root + ".tervio.cache";
    // For an empty name teamFolder() ends in two slashes; one is cut here, and the check below
    // cuts the other to match the folder itself.
    const QString teams = root + teamFolder(QString()).chopped(1);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        // The slash after the cache's name keeps a neighbour such as ".tervio.cache2" in the
        // listing.
        if (path == cache || path.startsWith(cache + "/") || info.fileName() == ".tervio" ||
            info.fileName() == "desktop.ini") {
            continue;
        }
        if (skipTeams && (path == teams.chopped(1) || path.startsWith(teams))) {
            continue;
        }
        Entry e;
        const QString rel = path.mid(from.size());
        // A link to a folder is not entered as a folder, and the iterator does not go into it.
        if (info.isDir() && !info.isSymLink()) {
            e.folder = true;
            out[rel + "/"] = e;
            continue;
        }
        struct stat st;
        if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && !S_ISREG(st.st_mode) &&
            !S_ISLNK(st.st_mode)) {
            // A FIFO or a device is not read (it could block): its content stands for nothing.
            e.sha256 = "special";
            out[rel] = e;
            continue;
        }
        QFile f(path);
        // A file that cannot be opened is entered as if it were empty, with the hashes of no
        // bytes.
        const QByteArray data = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        e.size = data.size();
        e.sha256 = hashOf(data, QCryptographicHash::Sha256);
        e.md5 = hashOf(data, QCryptographicHash::Md5);
        out[rel] = e;
    }
    return out;
}

std::map<QString, SyncHarness::Entry> SyncHarness::serverTree(bool withContent, qint64 spaceId) {
    std::map<QString, Entry> out;
    const DevCloud::SpaceTree tree = cloud.spaceTree(spaceId);
    for (const QString& folder : tree.folders) {
        Entry e;
        e.folder = true;
        out[folder] = e;
    }
    for (const auto& f : tree.files) {
        Entry e;
        e.size = f.second.size;
        e.md5 = f.second.md5;
        // The content is downloaded and hashed here, so a comparison does not depend on the md5
        // the server reports. Without it sha256 stays empty.
        if (withContent) {
            const QByteArray data =
                cloud.controlRaw("GET", QStringLiteral("/_control/model/content?space=%1&file=%2&version=%3")
                                            .arg(spaceId)
                                            .arg(f.second.id)
                                            .arg(f.second.version));
            e.sha256 = hashOf(data, QCryptographicHash::Sha256);
        }
        out[f.first] = e;
    }
    return out;
}

QStringList SyncHarness::differences() {
    return differences(kUser, QString());
}

// Compares three views of one space: the files on disk, the server's tree and the database's
// records. Each line returned names one disagreement, and an empty list means that all three
// agree. A path missing on disk but known to the other two gives two lines.
QStringList SyncHarness::differences(qint64 spaceId, const QString& folder) {
    QStringList out;
    const QString base = root + folder;
    // Team folders lie inside the user's sync folder but belong to other spaces, so they are left
    // out when the user's own space is compared.
    const std::map<QString, Entry> local = localTree(base, spaceId == kUser);
    const std::map<QString, Entry> server = serverTree(true, spaceId);
    DbFolderList folders;
    DbFileList files;
    m_db->getRecordedTree(spaceId, folders, files);
    std::map<QString, Entry> recorded;
    std::map<QString, int> states;
    for (const auto& f : folders) {
        Entry e;
        e.folder = true;
        // Recorded paths are absolute. A recorded folder needs its trailing slash to meet the key
        // that localTree() gives it.
        const QString rel = QString::fromStdWString(f->absPath).mid(base.size());
        if (rel.isEmpty()) {
            continue;  // a team space's own folder
        }
        recorded[rel] = e;
        states[rel] = f->status;
    }
    for (const auto& f : files) {
        Entry e;
        e.size = f->size;
        e.md5 = QByteArray::fromStdString(f->md5);
        const QString rel = QString::fromStdWString(f->absPath).mid(base.size());
        recorded[rel] = e;
        states[rel] = f->status;
    }

    auto kind = [](const Entry& e) { return e.folder ? QStringLiteral("folder") : QStringLiteral("file"); };
    for (const auto& l : local) {
        const auto s = server.find(l.first);
        // Disk and server are compared by size and SHA-256.
        if (s == server.end()) {
            out << "only local: " + l.first;
        } else if (s->second.folder != l.second.folder) {
            out << QStringLiteral("%1: local %2, server %3").arg(l.first, kind(l.second), kind(s->second));
        } else if (!l.second.folder &&
                   (s->second.size != l.second.size || s->second.sha256 != l.second.sha256)) {
            out << QStringLiteral("%1: local %2 bytes %3, server %4 bytes %5")
                       .arg(l.first)
                       .arg(l.second.size)
                       .arg(QString::fromLatin1(l.second.sha256.left(12)))
                       .arg(s->second.size)
                       .arg(QString::fromLatin1(s->second.sha256.left(12)));
        }
        const auto r = recorded.find(l.first);
        if (r == recorded.end()) {
            out << "not recorded: " + l.first;
        } else if (states[l.first] != 0) {
            // A record that agrees has state 0; with another state its size and hash are not
            // looked at.
            out << QStringLiteral("recorded with state %1: %2").arg(states[l.first]).arg(l.first);
        } else if (!l.second.folder &&
                   (r->second.size != l.second.size || r->second.md5.toLower() != l.second.md5.toLower())) {
            out << QStringLiteral("%1: recorded %2 bytes md5 %3, local %4 bytes md5 %5")
                       .arg(l.first)
                       .arg(r->second.size)
                       .arg(QString::fromLatin1(r->second.md5))
                       .arg(l.second.size)
                       .arg(QString::fromLatin1(l.second.md5));
        }
    }
    // The loop above walks the local paths only, so these two find what the server or the records
    // have beyond them.
    for (const auto& s : server) {
        if (local.count(s.first) == 0) {
            out << "only on the server: " + s.first;
        }
    }
    for (const auto& r : recorded) {
        if (local.count(r.first) == 0) {
            out << "recorded but not local: " + r.first;
        }
    }
    return out;
}

// ---- faults -------------------------------------------------------------------------------------

void SyncHarness::failServer(int command, QJsonObject action) {
    action.insert("command", command);
    // A count given by the caller is kept.
    if (!action.contains("count")) {
        action.insert("count", -1);
    }
    int status = 0;
    cloud.control("POST", "/_control/faults", action, &status);
    EXPECT_EQ(status, 200) << command;
}

void SyncHarness::clearServerFaults() {
    cloud.control("DELETE", "/_control/faults");
}

bool SyncHarness::waitForRequests(int command, int count, int timeoutMs) {
    return QTest::qWaitFor(
        [&]() {
            // The server's log is asked again on each check, and requests it already held before
            // this call count too.
            const QJsonObject log =
                cloud.control("GET", QStringLiteral("/_control/requests?command=%1").arg(command)).object();
            return log.value("requests").toArray().size() >= count;
        },
        timeoutMs);
}

bool SyncHarness::makeReadOnly(const QString& rel) {
    const QString path = m_faults->pathOf(rel);
    // Mode bits do not stop root from writing, so the folder is made immutable instead. False when
    // that cannot be set on this system.
    if (LocalFaults::isRoot()) {
        auto guard = std::make_unique<ImmutableGuard>(path);
        if (!guard->isSet()) {
            return false;
        }
        m_faults->immutable[path] = std::move(guard);
        return true;
    }
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 ||
        ::chmod(QFile::encodeName(path).constData(), 0555) != 0) {
        return false;
    }
    // The mask drops the file type and keeps the mode: 040755 & 07777 is 0755. emplace() leaves an
    // existing entry alone, so a second call does not replace the mode to restore with 0555.
    m_faults->readOnly.emplace(path, st.st_mode & 07777);
    return true;
}

void SyncHarness::makeWritable(const QString& rel) {
    const QString path = m_faults->pathOf(rel);
    // Dropping the guard ends the immutable state. A path without a fault is in neither map and is
    // left as it is.
    m_faults->immutable.erase(path);
    const auto mode = m_faults->readOnly.find(path);
    if (mode != m_faults->readOnly.end()) {
        EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), mode->second), 0) << rel.toStdString();
        m_faults->readOnly.erase(mode);
    }
}

bool SyncHarness::makeUnreadable(const QString& rel) {
    const QString path = m_faults->pathOf(rel);
    const QByteArray native = QFile::encodeName(path);
    if (LocalFaults::isRoot()) {
        // Root could open the path whatever its mode, so the platform's hooks refuse it. That
        // affects opens through the platform layer only; readLocal() goes through QFile and still
        // reads the file.
        std::lock_guard<std::mutex> lock(g_unreadableMutex);
        g_unreadable.insert(native);
        m_faults->hooked.insert(native);
        kdplatform::setDirOpenHookForTests(&refuseUnreadable);
        kdplatform::setFileReadHookForTests(&refuseUnreadable);
        return true;
    }
    struct stat st;
    if (::stat(native.constData(), &st) != 0 || ::chmod(native.constData(), 0) != 0) {
        return false;
    }
    m_faults->unreadable.emplace(path, st.st_mode & 07777);
    return true;
}

void SyncHarness::makeReadable(const QString& rel) {
    const QString path = m_faults->pathOf(rel);
    const QByteArray native = QFile::encodeName(path);
    // The hooks stay installed even when no path is left, and then let everything through; the end
    // of LocalFaults takes them out.
    if (m_faults->hooked.remove(native)) {
        std::lock_guard<std::mutex> lock(g_unreadableMutex);
        g_unreadable.remove(native);
    }
    const auto mode = m_faults->unreadable.find(path);
    if (mode != m_faults->unreadable.end()) {
        EXPECT_EQ(::chmod(native.constData(), mode->second), 0) << rel.toStdString();
        m_faults->unreadable.erase(mode);
    }
}

void SyncHarness::failStat(const QString& rel, int error) {
    const QString path = m_faults->pathOf(rel);
    // Remembered so that the fault is cleared with the harness even if the test does not do it.
    m_faults->looks.insert(path);
    setLookFault(LookFault::Stat, path, error);
}

void SyncHarness::failContentReads(const QString& rel, int error) {
    const QString path = m_faults->pathOf(rel);
    m_faults->looks.insert(path);
    setLookFault(LookFault::Content, path, error);
}

void SyncHarness::clearLookFaults(const QString& rel) {
    const QString path = m_faults->pathOf(rel);
    m_faults->looks.remove(path);
    setLookFault(LookFault::Stat, path, 0);
    setLookFault(LookFault::Content, path, 0);
}

bool SyncHarness::holdFile(const QString& rel, bool lock) {
    auto holder = std::make_unique<HeldFile>();
    if (!holder->hold(root + rel, lock)) {
        return false;
    }
    // The hold lasts as long as this entry. The key is |rel| as given, so releaseFile() needs the
    // same spelling.
    m_faults->holders[rel] = std::move(holder);
    return true;
}

void SyncHarness::releaseFile(const QString& rel) {
    m_faults->holders.erase(rel);
}

void SyncHarness::setFreeBytes(qint64 bytes) {
    m_faults->freeSpace = bytes >= 0;
    // Set before the provider is installed, so the engine cannot read a value from an earlier
    // test. A negative number puts the real provider back.
    fixedFreeSpace().bytes = bytes;
    setFreeSpaceProvider(bytes >= 0 ? &fixedFreeSpace() : nullptr);
}

void SyncHarness::useQuickClock() {
    // Later calls must not reset the skew: the time already skipped would be taken back and the
    // engine's clocks would jump into the past.
    if (!m_faults->clock) {
        m_faults->clock = true;
        quickClock().reset();
        kdclock::setClock(&quickClock());
    }
}

// Moves the time without sleeping. An engine thread in a pause of the quick clock wakes by itself
// within about 20 ms and then sees the new time.
void SyncHarness::skipAhead(qint64 ms) {
    useQuickClock();
    quickClock().skip(ms);
}

// ---- team areas, a lost database ------------------------------------------------------------

void SyncHarness::addTeam(qint64 teamId, const QString& name, const QString& role) {
    int status = 0;
    cloud.control("POST", "/_control/model/teams",
                  {{"id", teamId},
                   {"name", name},
                   {"members", QJsonArray{QJsonObject{{"userId", kUser}, {"role", role}}}}},
                  &status);
    EXPECT_EQ(status, 200) << name.toStdString();
}

QString SyncHarness::teamFolder(const QString& name) {
    return QStringLiteral("我的团队协作区/") + name + "/";
}

void SyncHarness::loseDatabase(DbLoss how) {
    // reopenDatabase() runs this function while no accessor has the file open. An ASSERT in it
    // leaves only the function, and the reopening goes on.
    reopenDatabase([how](const QString& path) {
        if (how == DbLoss::Deleted) {
            ASSERT_TRUE(QFile::remove(path));
            return;
        }
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        const qint64 size = f.size();
        // ReadWrite does not truncate, so the garbage covers the file from its first byte to its
        // last and the size stays the same.
        QByteArray garbage(int(size), '\0');
        for (int i = 0; i < garbage.size(); ++i) {
            // The same bytes on each run: byte 0 is 17, and byte 128 is 145 ^ 1 = 144. Without the
            // shifted part the pattern would repeat every 256 bytes.
            garbage[i] = char((i * 131 + 17) ^ (i >> 7));
        }
        f.write(garbage);
    });
}

void SyncHarness::reopenDatabase(const std::function<void(const QString& path)>& change) {
    ASSERT_FALSE(m_running) << "the engine must be stopped";
    // Taken down from the users to the used: first the pointers to the processor, then the
    // processor, which works on the database, then the global pointers to the database and the
    // database itself.
    UpFileTask::setTaskProcessor(nullptr);
    if (m_passes) {
        m_passes->setProcessor(nullptr);
    }
    m_processor.reset();
    setSyncDB(nullptr);
    setShellNotifyDB(nullptr);
    m_db.reset();

    const QString path = dir.file("Kedvault.db");
    if (change) {
        change(path);
    }
    openDatabase();
    if (m_db->openResult() == KD_DB_UNREADABLE) {
        // As the client does when its database cannot be read: the file is kept aside and a new
        // one starts.
        setSyncDB(nullptr);
        // The accessor must let go of the file before it is set aside; the second openDatabase()
        // then starts a new one under the same path.
        m_db.reset();
        ASSERT_EQ(kddb::setAsideUnreadableDatabase(path), 0);
        openDatabase();
    }
    ASSERT_EQ(m_db->openResult(), 0) << "no usable database after the loss";
    // The old processor went with the old database. The passes were kept, so they only need the
    // new pointer; without passes UpFileTask keeps none, as after the plain constructor.
    m_processor = std::make_unique<TaskProcessor>(m_db.get(), &kdtest::fastRetryAssistant);
    if (m_passes) {
        UpFileTask::setTaskProcessor(m_processor.get());
        m_passes->setProcessor(m_processor.get());
    }
}

}  // namespace kdtest
