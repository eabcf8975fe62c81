// The local database's share of one uploaded file, as the task processor's thread runs it during
// a first sync up: the parent folder's look-up, the registration (the record under the service's
// id with its transfer and chunk list, one transaction), the chunk's progress, and the commit (the
// record as synced with the recent-files list, one transaction). The pending records (a new local
// id and the record each, as the sync thread writes them) come before each round and are timed
// apart. Encrypted file, 100 folders and 10,000 records already there. Prints the thread's
// processor time per file (median of the rounds) and the log frames per file; the upload itself
// runs in uploadAll, out of line, for a profiler (valgrind --tool=callgrind
// --toggle-collect='*uploadAll*' counts its instructions alone).
// Usage: bench_db_upload [files per round, default 2000] [rounds, default 5]

#include <time.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kddb/DbTransaction.h"
#include "kddb/SqliteDbAccessor.h"

namespace {

constexpr qint64 kUser = 1001;
constexpr int kFolders = 100;
constexpr int kBaseFiles = 10000;
const QString kRoot = QStringLiteral("/home/user/Vantrel/");

std::wstring folderPath(int d) {
    return QString("%1d%2/").arg(kRoot).arg(d, 3, 10, QChar('0')).toStdWString();
}

std::wstring filePath(int d, int i) {
    return folderPath(d) + QString("f%1.bin").arg(i, 6, 10, QChar('0')).toStdWString();
}

double threadCpuMs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

FileMetaInfo fileOf(qint64 id, qint64 dirId, int d, int i, int status) {
    return FileMetaInfo(id, dirId, QString("f%1").arg(i, 6, 10, QChar('0')).toStdWString(), L"bin",
                        1700000000000LL, 1700000000000LL + i, 1700000000000LL, filePath(d, i), status, 4096,
                        "0123456789abcdef0123456789abcdef", 1);
}

// The task processor's database work for |files| (their pending records written); false when an
// operation fails. Kept out of line so that a profiler can take it alone.
__attribute__((noinline)) bool uploadAll(kddb::SqliteDbAccessor& db, std::vector<FileMetaInfo>& files,
                                         qint64& nextServerId) {
    for (FileMetaInfo& f : files) {
        const std::wstring parent = f.absPath.substr(0, f.absPath.rfind(L'/') + 1);
        FolderMetaInfo folder;
        if (db.getFolderIdByPath(parent, folder) != 0)
            return false;
        const qint64 tempId = f.id;
        f.id = ++nextServerId;
        f.dirId = folder.id;
        boost::shared_ptr<ChunkStatus> chunk(new ChunkStatus());
        chunk->id = ++nextServerId;
        chunk->offset = 0;
        chunk->size = 4096;
        chunk->md5 = "0123456789abcdef0123456789abcdef";
        chunk->state = 1;
        ChunkStatusList chunks;
        chunks.push_back(chunk);
        {
            kddb::DbTransaction step(&db);
            if (db.replaceFileRecord(tempId, &f) != 0 ||
                db.saveTransferRecord(kUser, &f, kddb::kNewUpload, chunks, 0) != 0 || step.commit() != 0)
                return false;
        }
        if (db.saveChunkProgress(chunk->id) != 0)
            return false;
        f.status = 0;
        {
            kddb::DbTransaction step(&db);
            if (db.replaceFileRecord(f.id, &f) != 0 ||
                db.saveRecentFiles(L"d001/f000001.bin\nd002/f000002.bin\n") != 0 || step.commit() != 0)
                return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int perRound = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    QTemporaryDir dir;
    kddb::DbOptions options;
    options.path = dir.path() + "/Kedvault.db";
    options.encrypted = true;
    options.passPhrase = "kedv5t";
    // The hook hears the log's length after each commit; it starts again after a checkpoint.
    int frames = 0, logLength = 0;
    kddb::setWalCommitHookForTests([&](const kddb::WalCommit& c) {
        frames += c.frames >= logLength ? c.frames - logLength : c.frames;
        logLength = c.frames;
    });
    kddb::SqliteDbAccessor db(options);
    db.openUser(kUser);
    db.setRootDir(kRoot);
    if (db.openResult() != 0) {
        std::printf("bench_db_upload: cannot open the database\n");
        return 1;
    }
    // The synced tree the upload adds to.
    db.beginTransaction();
    for (int d = 0; d < kFolders; ++d) {
        FolderMetaInfo f;
        f.id = 1000 + d;
        f.pid = 0;
        f.name = QString("d%1").arg(d, 3, 10, QChar('0')).toStdWString();
        f.absPath = folderPath(d);
        db.saveFolderRecord(kUser, f.id, f.absPath, &f);
    }
    for (int i = 0; i < kBaseFiles; ++i) {
        FileMetaInfo f = fileOf(100000 + i, 1000 + i % kFolders, i % kFolders, i, 0);
        db.saveTransferRecord(kUser, &f, 0, ChunkStatusList(), 0);
    }
    if (db.commitTransaction() != 0) {
        std::printf("bench_db_upload: cannot write the tree\n");
        return 1;
    }
    std::vector<double> perFile;
    qint64 nextServerId = 500000;
    int next = kBaseFiles;
    for (int r = 0; r < rounds; ++r) {
        // The sync thread's pending records, one transaction per batch.
        std::vector<FileMetaInfo> files;
        const double pendingStart = threadCpuMs();
        db.beginTransaction();
        for (int k = 0; k < perRound; ++k, ++next) {
            const int d = next % kFolders;
            FileMetaInfo f = fileOf(db.newLocalId(), 1000 + d, d, next, kddb::kPendingAdd);
            db.addPendingFileRecord(kUser, &f);
            files.push_back(f);
        }
        db.commitTransaction();
        const double pending = (threadCpuMs() - pendingStart) * 1000.0 / perRound;
        const int framesBefore = frames;
        const double start = threadCpuMs();
        if (!uploadAll(db, files, nextServerId)) {
            std::printf("bench_db_upload: an operation failed\n");
            return 1;
        }
        perFile.push_back((threadCpuMs() - start) * 1000.0 / perRound);
        std::printf(
            "round %d: %.1f us per file, %.1f log frames per file (pending records before: %.1f us "
            "per file)\n",
            r + 1, perFile.back(), double(frames - framesBefore) / perRound, pending);
    }
    std::sort(perFile.begin(), perFile.end());
    std::printf("bench_db_upload: median %.1f us of the thread's processor time per uploaded file\n",
                perFile[perFile.size() / 2]);
    return 0;
}
