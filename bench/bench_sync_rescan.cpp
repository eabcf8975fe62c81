// The local pass with nothing to do: a synced tree of 50,000 small files in 5,000 folders, its
// records written straight through the database layer (from a listing of the tree itself, so the
// pass sees every entry in sync), and the engine's local pass (listing, recorded trees, the full
// comparison) timed against `find <root> -printf '%p %s %T@\n'` listing the same tree (goal
// <= 1.2x, medians of the runs). The pass is called directly, so every run lists and compares the
// whole tree; in the product the sync thread starts it only when the watcher's stamp moved.
// Also the engine's resident memory per recorded entry: the peak resident size during the passes
// (goal <= 600 bytes) and the resident size kept between passes (goal <= 300 bytes), each less the
// resident size before the engine was made, over the entries.
// Usage: bench_sync_rescan [runs, default 5]

#include <malloc.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QVariant>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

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

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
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
    std::printf("bench_sync_rescan: %zu recorded entries (%d folders, %d files), load average %s\n", entries,
                kTopFolders * (kSubFolders + 1), kTopFolders * (kSubFolders + 1) * kdbench::kFilesPerFolder,
                kdbench::loadAverage().constData());
    std::printf("  local pass, nothing to do  %9.1f ms (median of %d; the full listing and comparison)\n",
                pass, runs);
    std::printf("  find -printf               %9.1f ms (median of %d)\n", find, runs);
    std::printf("  ratio pass / find: %.2fx (goal <= 1.20x)\n", pass / find);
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
