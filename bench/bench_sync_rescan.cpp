// A restart on a synced tree with nothing to do: 50,000 small files in 5,000 folders (55,000
// entries), held alike by the sync folder and by devcloud, measured twice:
// - the built client `tervio`, a process of its own as a user runs it (offscreen, logged in with
//   its stored account): the tree is recorded by the program's own first sync (every file found
//   on both sides with the same size and MD5, so nothing is transferred), then the program is
//   ended and started again; the time from that start to its first "all synced" against
//   `find <root> -printf '%p %s %T@\n'` listing the same tree (goal <= 3x, medians of the runs,
//   alternating), and the program's peak resident size up to that "all synced" above the resident
//   size of an idle client (the same program logged in to an empty space), per entry (goal <= 600
//   bytes);
// - the engine's local pass in this process (listing, recorded trees, the full comparison) over a
//   tree of the same shape whose records are written straight through the database layer, timed
//   against the same find (goal <= 1.2x): the library's figure that the program's is set against.
//   The pass is called directly, so every run lists and compares the whole tree; in the product
//   the sync thread starts it only when the watcher's stamp moved. Also the engine's resident
//   memory per recorded entry: the peak during the passes (goal <= 600 bytes) and what is kept
//   between passes (goal <= 300 bytes), each less the resident size before the engine was made.
// The load average is printed with every figure.
// Usage: bench_sync_rescan [runs, default 5] [--no-program]

#include <malloc.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QVariant>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "BenchHost.h"
#include "BenchTree.h"
#include "kddb/SqliteDbAccessor.h"
#include "kdfilemanage/FileManage.h"
#include "kdsync/sync/SyncDatabase.h"
#include "kdsync/sync/passes/SyncDiffPasses.h"
#include "kdsync/sync/run/TaskProcessor.h"
#include "kdsync/sync/spaces/SyncSourcerManager.h"
#include "kdsync/sync/tasks/down/DownTaskFactory.h"
#include "kdsync/sync/tasks/up/UpTaskFactory.h"
#include "kdutils/PathRules.h"

namespace {

constexpr qint64 kUser = 1001;
constexpr int kTopFolders = 50;
constexpr int kSubFolders = 99;  // 50 + 50 * 99 = 5,000 folders of 10 files
constexpr qint64 kFirstFileId = 1000000;

[[noreturn]] void fail(const char* why) {
    std::printf("bench_sync_rescan: %s\n", why);
    std::exit(1);
}

// Forgets the peak resident size, so that VmHWM counts from now on.
void resetPeak() {
    QFile f("/proc/self/clear_refs");
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

QByteArray md5Of(const std::wstring& path) {
    QFile f(QString::fromStdWString(path));
    return f.open(QIODevice::ReadOnly)
               ? QCryptographicHash::hash(f.readAll(), QCryptographicHash::Md5).toHex()
               : QByteArray();
}

// Records every folder and file of the listing as synced: ids of our own, parents by path.
bool recordAsSynced(IDBAccessor& db, FileManage& watcher, const std::wstring& root, size_t& entries) {
    FolderList folders;
    FileList files;
    std::vector<std::wstring> markers;
    std::vector<std::wstring> unknown;
    if (!watcher.GetFolderAndFileInfo(root + L".tervio.cache/", folders, files, markers, &unknown) ||
        !unknown.empty())
        return false;
    std::map<std::wstring, qint64> folderIds{{root, 0}};
    if (db.beginTransaction() != 0)
        return false;
    qint64 next = 1;
    for (const auto& f : folders) {  // sorted by path: parents first
        if (f->absPath == root)
            continue;
        f->id = next++;
        f->pid = folderIds.at(getDirPath(f->absPath));
        f->status = 0;
        folderIds[f->absPath] = f->id;
        if (db.saveFolderRecord(kUser, f->id, f->absPath, f.get()) != 0)
            return false;
    }
    qint64 fileId = kFirstFileId;
    for (const auto& f : files) {
        f->id = fileId++;
        f->dirId = folderIds.at(getDirPath(f->absPath));
        f->md5 = md5Of(f->absPath).toStdString();
        f->version = 1;
        f->status = 0;
        if (db.saveTransferRecord(kUser, f.get(), 0, ChunkStatusList(), 0) != 0)
            return false;
    }
    entries = folders.size() + files.size();
    return db.commitTransaction() == 0;
}

// `find` listing the tree with size and time of every entry, its output thrown away.
bool runFind(const QString& root) {
    QProcess find;
    find.setStandardOutputFile(QProcess::nullDevice());
    find.start("find", {root, "-printf", "%p %s %T@\n"});
    return find.waitForFinished(600000) && find.exitStatus() == QProcess::NormalExit && find.exitCode() == 0;
}

// ---- the built program ----

constexpr qint64 kIdleUser = 1002;

// Puts every file under |root| into |space| on devcloud with the same bytes (its folders made
// along the path), |inFlight| requests at a time.
void seedCloud(const kdbench::Cloud& cloud, const QString& root, qint64 space, int inFlight = 16) {
    std::vector<QString> paths;
    QDirIterator it(root, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!path.contains(QStringLiteral("/.tervio.cache")))
            paths.push_back(path);
    }
    QNetworkAccessManager nam;
    size_t next = 0;
    int open = 0;
    bool ok = true;
    QEventLoop loop;
    std::function<void()> send = [&]() {
        while (ok && open < inFlight && next < paths.size()) {
            QFile f(paths[next]);
            if (!f.open(QIODevice::ReadOnly))
                fail("cannot read the tree");
            const QJsonObject body{{"space", space},
                                   {"path", paths[next].mid(root.size())},
                                   {"base64", QString::fromLatin1(f.readAll().toBase64())}};
            ++next;
            QNetworkRequest request(QUrl(cloud.base() + QStringLiteral("/_control/model/files")));
            request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
            QNetworkReply* reply = nam.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
            ++open;
            QObject::connect(reply, &QNetworkReply::finished, &loop, [&, reply]() {
                ok = ok && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
                reply->deleteLater();
                --open;
                send();
                if (open == 0)
                    loop.quit();
            });
        }
    };
    send();
    if (open > 0)
        loop.exec();
    if (!ok)
        fail("devcloud refused the tree");
}

// The files of the space's tree on devcloud.
int filesOnServer(kdbench::Cloud& cloud, qint64 space) {
    const QJsonObject model = cloud.control("GET", QStringLiteral("/_control/model/space?id=%1").arg(space));
    return model.value("files").toArray().size();
}

struct ProgramFigures {
    double firstSyncMs = 0;
    qint64 firstSyncUploads = 0;
    long idleKb = 0;
    std::vector<double> restartMs;
    std::vector<double> findMs;
    std::vector<double> peakKb;
    QByteArray load;
};

ProgramFigures measureProgram(int runs) {
    if (!QFileInfo(kdbench::hostBinary()).isExecutable())
        fail("no tervio next to this program (build the tervio target)");
    kdbench::Cloud cloud(kdbench::devcloudBinary());
    cloud.control("POST", "/_control/users",
                  {{"name", "bench"}, {"password", "bench-pw"}, {"userId", kUser}});
    cloud.control("POST", "/_control/users",
                  {{"name", "idle"}, {"password", "idle-pw"}, {"userId", kIdleUser}});
    QTemporaryDir dir;
    if (!dir.isValid())
        fail("no temporary folder");
    ProgramFigures f;
    {
        // The idle client: logged in to an empty space, all synced, settled.
        kdbench::Host idle(cloud, dir.path() + "/idle", "idle", "idle-pw");
        idle.start();
        if (idle.waitDone(600000) < 0)
            fail("the idle client did not reach its first all synced");
        QThread::msleep(2000);
        f.idleKb = idle.statusKb("VmRSS:");
        if (idle.terminate() != 0)
            fail("the idle client did not end cleanly");
    }
    kdbench::Host host(cloud, dir.path() + "/tree", "bench", "bench-pw");
    if (!kdbench::makeTree(host.syncRoot, kTopFolders, kSubFolders))
        fail("cannot create the tree");
    seedCloud(cloud, host.syncRoot, kUser);
    cloud.control("DELETE", "/_control/counters");
    host.start();
    f.firstSyncMs = host.waitDone(3600000);
    if (f.firstSyncMs < 0)
        fail("the program's first sync did not reach all synced");
    f.firstSyncUploads = cloud.control("GET", "/_control/counters")
                             .value("byCommand")
                             .toObject()
                             .value("300")
                             .toVariant()
                             .toLongLong();
    if (host.terminate() != 0)
        fail("the program did not end cleanly");
    const int expected = kTopFolders * (kSubFolders + 1) * kdbench::kFilesPerFolder;
    if (filesOnServer(cloud, kUser) != expected)
        fail("the service does not hold the tree as it was");
    for (int i = 0; i < runs; ++i) {
        host.start();
        const double ms = host.waitDone(600000);
        if (ms < 0)
            fail("the restarted program did not reach all synced");
        f.restartMs.push_back(ms);
        f.peakKb.push_back(double(host.statusKb("VmHWM:")));
        if (host.terminate() != 0)
            fail("the program did not end cleanly");
        QElapsedTimer t;
        t.start();
        if (!runFind(host.syncRoot))
            fail("find failed");
        f.findMs.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    f.load = kdbench::loadAverage();
    if (filesOnServer(cloud, kUser) != expected)
        fail("the restarts changed the service's tree");
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int runs = 5;
    bool withProgram = true;
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--no-program") == 0)
            withProgram = false;
        else
            runs = std::max(1, std::atoi(argv[i]));
    }
    const ProgramFigures program = withProgram ? measureProgram(runs) : ProgramFigures();
    QTemporaryDir tmp;
    const QString rootDir = tmp.path() + "/sync";
    if (!tmp.isValid() || !QDir().mkpath(rootDir) || !kdbench::makeTree(rootDir, kTopFolders, kSubFolders))
        fail("cannot create the tree");
    malloc_trim(0);
    const long rssBefore = kdbench::statusKb("VmRSS:");

    // The engine's parts as the sync thread has them at login.
    kddb::DbOptions options;
    options.path = tmp.path() + "/Kedvault.db";
    options.passPhrase = "bench";
    kddb::SqliteDbAccessor db(options);
    db.openUser(kUser);
    db.setValue(QStringLiteral("curUserID"), QVariant(kUser));
    UserSettingInfo user;
    user.userID = kUser;
    user.account = QStringLiteral("bench");
    user.rootDir = rootDir + "/";
    db.saveUserSetting(user);
    setSyncDB(&db);
    FileManage watcher;
    SyncSourcerManager& spaces = SyncSourcerManager::instance();
    spaces.setWatcher(&watcher);
    spaces.initAtLogin();
    const std::wstring root = spaces.rootPath();
    size_t entries = 0;
    if (root.empty() || !recordAsSynced(db, watcher, root, entries))
        fail("cannot record the tree");

    TaskProcessor processor(&db);
    UpTaskFactory uploads;
    DownTaskFactory downloads;
    SyncDiffPasses passes(uploads, downloads);
    passes.setProcessor(&processor);
    passes.setWatcher(&watcher);

    // What a start does in the database before its first pass: the records of unfinished work
    // cleaned and the unfinished transfers read back.
    QElapsedTimer startWork;
    startWork.start();
    if (db.resetSyncState() != 0 || passes.resumeUnfinishedTasks() != -1)
        fail("the start's database work failed or found work");
    const double startWorkMs = double(startWork.nsecsElapsed()) / 1e6;

    malloc_trim(0);
    const long rssReady = kdbench::statusKb("VmRSS:");  // the engine made, before the first pass
    resetPeak();
    std::vector<double> passMs;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        const int r = passes.scanLocalDiff();
        passMs.push_back(double(t.nsecsElapsed()) / 1e6);
        if (r != -1) {
            std::printf("bench_sync_rescan: the pass found work (%d) in a synced tree\n", r);
            return 1;
        }
    }
    const long peakKb = kdbench::statusKb("VmHWM:");
    // What the engine keeps between passes (the passes' freed memory given back first).
    malloc_trim(0);
    const long rssAfter = kdbench::statusKb("VmRSS:");

    std::vector<double> findMs;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        if (!runFind(rootDir))
            fail("find failed");
        findMs.push_back(double(t.nsecsElapsed()) / 1e6);
    }

    const double pass = kdbench::median(passMs);
    const double find = kdbench::median(findMs);
    std::printf("bench_sync_rescan: %zu recorded entries (%d folders, %d files)\n", entries,
                kTopFolders * (kSubFolders + 1), kTopFolders * (kSubFolders + 1) * kdbench::kFilesPerFolder);
    if (withProgram) {
        const double restart = kdbench::median(program.restartMs);
        const double findBeside = kdbench::median(program.findMs);
        const double peak = kdbench::median(program.peakKb);
        std::printf("  the built program (tervio as a process), load average %s:\n",
                    program.load.constData());
        std::printf("  restart to its first all synced %9.1f ms (median of %d)\n", restart, runs);
        std::printf("  find -printf                    %9.1f ms (median of %d, alternating)\n", findBeside,
                    runs);
        std::printf("  ratio restart / find: %.2fx (goal <= 3.00x)\n", restart / findBeside);
        std::printf(
            "  peak resident size %.0f kB up to that all synced, %ld kB of an idle client: %.0f bytes per "
            "entry "
            "above it (goal <= 600)\n",
            peak, program.idleKb, (peak - double(program.idleKb)) * 1024.0 / double(entries));
        std::printf("  (the first sync that recorded the tree: %.1f s, %lld chunk uploads)\n",
                    program.firstSyncMs / 1e3, program.firstSyncUploads);
    }
    std::printf("  the engine's local pass in this process, load average %s:\n",
                kdbench::loadAverage().constData());
    std::printf("  local pass, nothing to do  %9.1f ms (median of %d; the full listing and comparison)\n",
                pass, runs);
    std::printf("  find -printf               %9.1f ms (median of %d)\n", find, runs);
    std::printf("  ratio pass / find: %.2fx (goal <= 1.20x)\n", pass / find);
    std::printf(
        "  a start's database work before its first pass %9.1f ms (unfinished work cleaned and read back)\n",
        startWorkMs);
    std::printf(
        "  engine resident memory     %9ld kB at the peak of the passes, %ld kB kept between passes (%ld kB "
        "before the first pass)\n",
        peakKb - rssBefore, rssAfter - rssBefore, rssReady - rssBefore);
    std::printf("  per recorded entry: %.0f bytes at the peak (goal <= 600), %.0f bytes kept (goal <= 300)\n",
                double(peakKb - rssBefore) * 1024.0 / double(entries),
                double(rssAfter - rssBefore) * 1024.0 / double(entries));
    setSyncDB(nullptr);
    spaces.setWatcher(nullptr);
    return 0;
}
