// The encrypted database against a plain SQLite file, through the same accessor and the same
// operations: 100,000 file records in one transaction, the whole recorded tree loaded, 10,000
// single-record updates each committed on its own. Prints both times and the ratio per
// operation (goal: encrypted <= 1.3 x plain). Usage: bench_db [rounds of the bulk operations, default 3]
// [bulk: skip the single commits]

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "kddb/SqliteDbAccessor.h"

namespace {

constexpr int kRecords = 100000;
constexpr int kUpdates = 10000;
constexpr qint64 kUser = 1001;
const QString kRoot = QStringLiteral("/home/user/Vantrel/");

std::wstring pathOf(int i) {
    return QString("%1dir%2/sub%3/file-%4.txt")
        .arg(kRoot)
        .arg(i / 1000, 3, 10, QChar('0'))
        .arg((i / 50) % 20, 2, 10, QChar('0'))
        .arg(i, 6, 10, QChar('0'))
        .toStdWString();
}

double ms(const QElapsedTimer& t) {
    return double(t.nsecsElapsed()) / 1e6;
}

// One database file of each kind, in its own temporary folder.
struct Side {
    explicit Side(bool encrypted) {
        options.path = dir.path() + "/Kedvault.db";
        options.encrypted = encrypted;
        options.passPhrase = "kedv5t";
    }
    bool reopen() {
        db.reset();
        db.reset(new kddb::SqliteDbAccessor(options));
        db->openUser(kUser);
        db->setRootDir(kRoot);
        return db->openResult() == 0;
    }
    QTemporaryDir dir;
    kddb::DbOptions options;
    std::unique_ptr<kddb::SqliteDbAccessor> db;
};

// Records kRecords files in one transaction into a new file; -1 on failure.
double insertAll(Side& side) {
    QFile::remove(side.options.path);
    if (!side.reopen())
        return -1;
    QElapsedTimer t;
    t.start();
    if (side.db->beginTransaction() != 0)
        return -1;
    for (int i = 0; i < kRecords; ++i) {
        FileMetaInfo f(i + 1, i / 50 + 1, L"file", L"txt", 1700000000000LL, 1700000000000LL + i,
                       1700000000000LL, pathOf(i), 0, 1000 + i, "0123456789abcdef0123456789abcdef", 1);
        if (side.db->addPendingFileRecord(kUser, &f) != 0)
            return -1;
    }
    if (side.db->commitTransaction() != 0)
        return -1;
    return ms(t);
}

// Loads the whole tree through a freshly opened accessor; -1 on failure.
double loadAll(Side& side) {
    if (!side.reopen())
        return -1;
    QElapsedTimer t;
    t.start();
    DbFolderList folders;
    DbFileList files;
    if (side.db->getRecordedTree(kUser, folders, files) != 0 || files.size() != size_t(kRecords))
        return -1;
    return ms(t);
}

// Updates |count| records from |first| on, each committed on its own; -1 on failure.
double update(Side& side, int first, int count) {
    QElapsedTimer t;
    t.start();
    for (int i = first; i < first + count; ++i) {
        const int n = int((qint64(i) * 7919) % kRecords);
        if (side.db->setFileState(n + 1, pathOf(n), (i % 2) ? 0 : -4) != 0)
            return -1;
    }
    return ms(t);
}

void row(const char* what, double plain, double enc) {
    std::printf("%-48s plain %10.1f ms   encrypted %10.1f ms   ratio %.2f\n", what, plain, enc, enc / plain);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    Side plain(false), enc(true);
    Side* sides[2] = {&plain, &enc};
    double insert[2] = {1e18, 1e18}, load[2] = {1e18, 1e18}, upd[2] = {0, 0};
    // Best of |rounds| for the bulk operations, the two kinds taking turns.
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 2; ++k) {
            const double t = insertAll(*sides[k]);
            if (t < 0) {
                std::printf("bench_db: recording failed\n");
                return 1;
            }
            insert[k] = std::min(insert[k], t);
        }
    }
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 2; ++k) {
            const double t = loadAll(*sides[k]);
            if (t < 0) {
                std::printf("bench_db: loading failed\n");
                return 1;
            }
            load[k] = std::min(load[k], t);
        }
    }
    // The single commits are bound by the disk's flushes; blocks of both kinds take turns so that
    // both meet the same disk load.
    constexpr int kBlock = 500;
    const bool bulkOnly = argc > 2 && std::string(argv[2]) == "bulk";
    for (int first = 0; !bulkOnly && first < kUpdates; first += kBlock) {
        for (int k = 0; k < 2; ++k) {
            const double t = update(*sides[k], first, kBlock);
            if (t < 0) {
                std::printf("bench_db: updating failed\n");
                return 1;
            }
            upd[k] += t;
        }
    }
    std::printf("local database: encrypted pages against plain SQLite, same accessor and operations\n");
    row("100,000 file records in one transaction", insert[0], insert[1]);
    row("load the recorded tree of 100,000 records", load[0], load[1]);
    if (bulkOnly)
        std::printf("%-48s skipped (bulk)\n", "10,000 single-record updates, one commit each");
    else
        row("10,000 single-record updates, one commit each", upd[0], upd[1]);
    return 0;
}
