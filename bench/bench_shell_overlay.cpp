// The file-manager extension's overlay answer with the client running: a database of 100,000
// recorded files held open in write-ahead-log mode by a client process of its own (this program
// started again as the client: the client's database layer, its block written by the client's
// writer), as the running client holds it. Three figures per answer, medians of the rounds:
// - uncached: the first question for a path (read from the database);
// - cached: the same paths again, no stamp raised (answered from the status cache);
// - after a commit: the client commits a change and raises the action stamp, then the same paths
//   again (every answer read from the database again, its pages changed under the reader).
// Also the whole emblem decision of a cached path (Ignore, whose selective-sync rule is not cached,
// then SyncDone). Beside each, the reference: the same answers with the block opened by name for every read
// and the database opened for every read (the design without any kept object). Goals: uncached
// <= 200 us, cached <= 2 us. The load average is printed before and after.
// Usage: bench_shell_overlay [paths per round, default 2000] [rounds, default 7]
//        bench_shell_overlay --client <database> <block name> <root>   (the client process)

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchTree.h"
#include "kddb/SqliteDbAccessor.h"
#include "kdshellext/Overlay.h"
#include "kdshellext/ShellData.h"
#include "kdsync/sync/shell/SharedMemoryForShell.h"

namespace {

constexpr int kRecords = 100000;
constexpr qint64 kUser = 1001;
constexpr int kCachedRepeats = 10;
// The reference's cached answers cost hundreds of times more: fewer repeats give a steady figure.
constexpr int kReferenceCachedRepeats = 2;
const char* const kPassPhrase = "kedv5t";

QString pathOf(const QString& root, int i) {
    return QString("%1dir%2/sub%3/file-%4.txt")
        .arg(root)
        .arg(i / 1000, 3, 10, QChar('0'))
        .arg((i / 50) % 20, 2, 10, QChar('0'))
        .arg(i, 6, 10, QChar('0'));
}

kddb::DbOptions databaseOptions(const QString& path) {
    kddb::DbOptions options;
    options.path = path;
    options.passPhrase = kPassPhrase;
    return options;
}

// ---- the client process ----

// Holds the database open through the client's layer (write-ahead log) and the block, as the
// running client does; "ready" once both are there. Each line "commit" on its input commits a
// change of one record and raises the action stamp ("done" after it); the end of its input ends it.
int runClient(const QString& database, const std::string& blockName, const QString& root) {
    kddb::SqliteDbAccessor db(databaseOptions(database));
    if (db.openResult() != 0)
        return 1;
    db.openUser(kUser);
    SharedMemoryForShell::setObjectName(blockName);
    if (!SharedMemoryForShell::create() ||
        !SharedMemoryForShell::setRootDir(root.toStdWString(), unsigned(root.size())) ||
        !SharedMemoryForShell::setUserID(kUser))
        return 1;
    std::cout << "ready" << std::endl;
    std::string line;
    int changed = 0;
    while (std::getline(std::cin, line)) {
        if (line != "commit")
            continue;
        // A record far from the asked ones changes state and back: a commit, nothing asked differs.
        const int i = kRecords - 1 - (changed % 100);
        db.setFileState(i + 1, pathOf(root, i).toStdWString(), (changed / 100) % 2 ? 0 : 1);
        ++changed;
        SharedMemoryForShell::updateActionStamp();
        std::cout << "done" << std::endl;
    }
    SharedMemoryForShell::close();
    return 0;
}

class ClientProcess {
public:
    bool start(const QString& database, const std::string& blockName, const QString& root) {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QCoreApplication::applicationFilePath(),
                        {"--client", database, QString::fromStdString(blockName), root});
        return m_process.waitForStarted(60000) && waitFor("ready");
    }
    bool commit() {
        m_process.write("commit\n");
        return waitFor("done");
    }
    void stop() {
        m_process.closeWriteChannel();
        m_process.waitForFinished(60000);
    }
    qint64 pid() const { return m_process.processId(); }

private:
    bool waitFor(const QByteArray& word) {
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(60000))
                return false;
        }
        return m_process.readLine().trimmed() == word;
    }
    QProcess m_process;
};

// ---- the reference: nothing kept between reads ----

struct ReferenceBlock {
    QString root;
    qint64 userId = 0;
    qint64 actionStamp = 0;
};

// Opens the block by name, checks it, maps it, copies it, lets go of it.
bool readBlockByName(const std::string& name, ReferenceBlock& out) {
    const int fd = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct stat st;
    if (!kdshm::isPrivateObject(fd) || ::fstat(fd, &st) != 0 || st.st_size < off_t(kdshellext::kBlockSize)) {
        ::close(fd);
        return false;
    }
    void* map = ::mmap(nullptr, kdshellext::kBlockSize, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED)
        return false;
    unsigned char raw[kdshellext::kBlockSize];
    std::memcpy(raw, map, sizeof raw);
    ::munmap(map, kdshellext::kBlockSize);
    return kdshellext::readRootDir(raw, out.root) && kdshellext::readUserId(raw, out.userId) &&
           kdshellext::readActionStamp(raw, out.actionStamp);
}

// The SyncDone answer with the block read by name for each of its three reads (presence, root,
// then stamp and user) and, for a path whose entry is stale, the database opened for the query.
class ReferenceOverlay {
public:
    ReferenceOverlay(std::string blockName, QString database)
        : m_blockName(std::move(blockName)), m_database(std::move(database)) {}

    bool syncDone(const QString& path) {
        ReferenceBlock block;
        if (!readBlockByName(m_blockName, block) || !readBlockByName(m_blockName, block))
            return false;
        if (!(block.root.size() < path.size() && kdshellext::startsWithNoCase(path, block.root)))
            return false;
        if (!readBlockByName(m_blockName, block) || block.userId == 0)
            return false;
        kdshellext::CriticalSectionLock lock;
        kdshellext::StatusCacheEntry& entry = m_cache[path];
        if (entry.stamp != block.actionStamp) {
            kdshellext::LocalDatabase db;
            if (kdshellext::openLocalDatabase(db, m_database)) {
                int status = -1;
                if (kdshellext::queryFileStatus(db, block.userId, path, status)) {
                    entry.status = status;
                    entry.stamp = block.actionStamp;
                }
            }
        }
        return entry.status == 0;
    }
    void clear() { m_cache.clear(); }

private:
    std::string m_blockName;
    QString m_database;
    std::map<QString, kdshellext::StatusCacheEntry> m_cache;
};

// ---- timing ----

struct Figures {
    std::vector<double> uncached, cached, afterCommit, emblem;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

template <class Ask>
double usPerAnswer(const std::vector<QString>& paths, int repeats, int& synced, Ask&& ask) {
    QElapsedTimer t;
    t.start();
    for (int r = 0; r < repeats; ++r) {
        for (const QString& p : paths)
            synced += ask(p) ? 1 : 0;
    }
    return double(t.nsecsElapsed()) / 1e3 / (double(paths.size()) * repeats);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc == 5 && std::string(argv[1]) == "--client")
        return runClient(QString::fromLocal8Bit(argv[2]), argv[3], QString::fromLocal8Bit(argv[4]));
    const int paths = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    QTemporaryDir dir;
    const QString root = dir.path() + "/Tervio/";
    const QString database = dir.path() + "/Kedvault.db";
    {
        kddb::SqliteDbAccessor db(databaseOptions(database));
        if (db.openResult() != 0) {
            std::printf("cannot create the database\n");
            return 1;
        }
        db.openUser(kUser);
        db.setRootDir(root);
        db.beginTransaction();
        for (int i = 0; i < kRecords; ++i) {
            FileMetaInfo f(i + 1, i / 50 + 1, L"file", L"txt", 0, 0, 0, pathOf(root, i).toStdWString(), 0, 1,
                           "0123456789abcdef0123456789abcdef", 1);
            db.saveTransferRecord(kUser, &f, 0, ChunkStatusList(), 1);
        }
        if (db.commitTransaction() != 0) {
            std::printf("cannot fill the database\n");
            return 1;
        }
    }

    const std::string blockName = kdshm::userObjectName("kdbench-shell-" + std::to_string(getpid()));
    ClientProcess client;
    if (!client.start(database, blockName, root)) {
        std::printf("the client process did not start\n");
        return 1;
    }
    const bool walKept = QFileInfo::exists(database + "-wal") && QFileInfo::exists(database + "-shm");
    const qint64 clientPid = client.pid();

    kdshellext::ShellSettings s;
    s.hostPrograms = QStringList{QFileInfo(QCoreApplication::applicationFilePath()).fileName()};
    s.databasePath = database;
    s.passPhrase = kPassPhrase;
    s.blockName = blockName;
    kdshellext::applyShellSettings(s);
    ReferenceOverlay reference(blockName, database);

    const QByteArray loadBefore = kdbench::loadAverage();
    Figures ours, ref;
    int synced = 0;
    int expected = 0;
    bool commitsOk = true;
    for (int round = 0; round < rounds; ++round) {
        // Paths not asked in an earlier round: the status cache knows none of them.
        std::vector<QString> asked;
        for (int i = 0; i < paths; ++i)
            asked.push_back(pathOf(root, int((long(round * paths + i) * 7919) % (kRecords - 100))));
        expected += paths * (2 + kCachedRepeats) + paths * (2 + kReferenceCachedRepeats);

        kdshellext::resetCaches();
        auto answer = [](const QString& p) {
            return kdshellext::overlayClaims(kdshellext::OverlayKind::SyncDone, p);
        };
        ours.uncached.push_back(usPerAnswer(asked, 1, synced, answer));
        ours.cached.push_back(usPerAnswer(asked, kCachedRepeats, synced, answer));
        // The whole emblem decision of the file manager's front end: the overlays in priority order
        // until one claims the item (Ignore is not cached: its selective-sync rule asks the database).
        int claimed = 0;
        ours.emblem.push_back(usPerAnswer(asked, 1, claimed, [](const QString& p) {
            using kdshellext::OverlayKind;
            return kdshellext::overlayClaims(OverlayKind::Ignore, p) ||
                   kdshellext::overlayClaims(OverlayKind::SyncDone, p) ||
                   kdshellext::overlayClaims(OverlayKind::Syncing, p);
        }));
        commitsOk = client.commit() && commitsOk;
        ours.afterCommit.push_back(usPerAnswer(asked, 1, synced, answer));

        reference.clear();
        auto referenceAnswer = [&](const QString& p) { return reference.syncDone(p); };
        ref.uncached.push_back(usPerAnswer(asked, 1, synced, referenceAnswer));
        ref.cached.push_back(usPerAnswer(asked, kReferenceCachedRepeats, synced, referenceAnswer));
        commitsOk = client.commit() && commitsOk;
        ref.afterCommit.push_back(usPerAnswer(asked, 1, synced, referenceAnswer));
    }
    const QByteArray loadAfter = kdbench::loadAverage();
    client.stop();
    kdshellext::resetCaches();
    kdshellext::releaseShellBlock();

    std::printf(
        "overlay answers over %d recorded files with the client running (pid %lld, database in"
        " write-ahead-log mode: %s)\n",
        kRecords, clientPid, walKept ? "yes" : "NO");
    std::printf("%d rounds of %d new paths, medians; load average before %s, after %s\n", rounds, paths,
                loadBefore.constData(), loadAfter.constData());
    std::printf("%-14s %14s %14s %8s\n", "us per answer", "extension", "reference", "goal");
    std::printf("%-14s %14.2f %14.2f %8s\n", "uncached", median(ours.uncached), median(ref.uncached),
                "<= 200");
    std::printf("%-14s %14.3f %14.3f %8s\n", "cached", median(ours.cached), median(ref.cached), "<= 2");
    std::printf("%-14s %14.2f %14.2f %8s\n", "after a commit", median(ours.afterCommit),
                median(ref.afterCommit), "");
    std::printf("%-14s %14.2f %14s %8s\n", "whole emblem", median(ours.emblem), "-", "");
    std::printf(
        "(reference: the block opened by name for each read, the database opened for each query;\n"
        " whole emblem: Ignore, SyncDone, Syncing asked in turn for a cached path)\n");
    const bool answersOk = synced == expected;
    if (!answersOk || !commitsOk)
        std::printf("WRONG ANSWERS: %d synced of %d expected, commits %s\n", synced, expected,
                    commitsOk ? "ok" : "FAILED");
    return answersOk && commitsOk && walKept ? 0 : 1;
}
