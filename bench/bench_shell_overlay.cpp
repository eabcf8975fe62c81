// The file-manager extension's overlay answer over a database of 100,000 recorded files: one
// answer read from the database (uncached: the first question for a path) and one answered from
// the status cache (the same path again, no stamp raised). Prints the time per answer of each
// (goals: cached under 2 us, uncached under 200 us). Usage: bench_shell_overlay [paths, default 2000]

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "kddb/SqliteDbAccessor.h"
#include "kdshellext/Overlay.h"
#include "kdshellext/ShellData.h"
#include "kdsync/sync/shell/SharedMemoryForShell.h"

namespace {

constexpr int kRecords = 100000;
constexpr qint64 kUser = 1001;

QString pathOf(const QString& root, int i) {
    return QString("%1dir%2/sub%3/file-%4.txt")
        .arg(root)
        .arg(i / 1000, 3, 10, QChar('0'))
        .arg((i / 50) % 20, 2, 10, QChar('0'))
        .arg(i, 6, 10, QChar('0'));
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int paths = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    QTemporaryDir dir;
    const QString root = dir.path() + "/Tervio/";

    kddb::DbOptions options;
    options.path = dir.path() + "/Kedvault.db";
    options.passPhrase = "kedv5t";
    {
        kddb::SqliteDbAccessor db(options);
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

    SharedMemoryForShell::setObjectName(kdshm::userObjectName("kdbench-shell-" + std::to_string(getpid())));
    if (!SharedMemoryForShell::create() ||
        !SharedMemoryForShell::setRootDir(root.toStdWString(), unsigned(root.size())) ||
        !SharedMemoryForShell::setUserID(kUser)) {
        std::printf("cannot write the block\n");
        return 1;
    }
    kdshellext::ShellSettings s;
    s.hostPrograms = QStringList{QFileInfo(QCoreApplication::applicationFilePath()).fileName()};
    s.databasePath = options.path;
    s.passPhrase = options.passPhrase;
    s.blockName = SharedMemoryForShell::objectName();
    kdshellext::applyShellSettings(s);

    std::vector<QString> asked;
    for (int i = 0; i < paths; ++i)
        asked.push_back(pathOf(root, int((long(i) * 7919) % kRecords)));

    int synced = 0;
    QElapsedTimer t;
    t.start();
    for (const QString& p : asked)
        synced += kdshellext::overlayClaims(kdshellext::OverlayKind::SyncDone, p);
    const double uncachedUs = double(t.nsecsElapsed()) / 1e3 / paths;

    const int rounds = 50;
    t.restart();
    for (int r = 0; r < rounds; ++r) {
        for (const QString& p : asked)
            synced += kdshellext::overlayClaims(kdshellext::OverlayKind::SyncDone, p);
    }
    const double cachedUs = double(t.nsecsElapsed()) / 1e3 / (double(paths) * rounds);
    SharedMemoryForShell::close();

    std::printf("overlay answers over %d recorded files, %d paths (%d synced answers)\n", kRecords, paths, synced);
    std::printf("uncached: %8.2f us per answer (goal < 200 us)\n", uncachedUs);
    std::printf("cached:   %8.3f us per answer (goal < 2 us)\n", cachedUs);
    return synced == paths * (rounds + 1) ? 0 : 1;
}
