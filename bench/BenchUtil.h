// Shared pieces of the benchmarks that time a pass over one large file against md5sum: the
// input file, the warm page cache, best-of-N timing, the md5sum reference run and the
// printed comparison. Header only: every .cpp in this folder is a program of its own.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace kdbench {

// The input of the benchmarks that compare a pass over a large file with md5sum: 1 GiB of
// reproducible random data in the temporary folder, created on the first run and kept.
constexpr qint64 kBigFileSize = 1024LL * 1024 * 1024;

inline bool writeRandomFile(const QString& path, qint64 size) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    std::vector<quint32> block(4 * 1024 * 1024 / sizeof(quint32));
    QRandomGenerator gen(20240601);
    for (qint64 done = 0; done < size; done += qint64(block.size() * sizeof(quint32))) {
        gen.fillRange(block.data(), qsizetype(block.size()));
        if (f.write(reinterpret_cast<const char*>(block.data()), qint64(block.size() * sizeof(quint32))) !=
            qint64(block.size() * sizeof(quint32)))
            return false;
    }
    return f.flush();
}

// Reads the whole file once so that the timed passes find it in the page cache.
inline void warmUp(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return;
    std::vector<char> buf(4 * 1024 * 1024);
    while (f.read(buf.data(), qint64(buf.size())) > 0) {
    }
}

// The path of the big input file, made if needed and read into the page cache; empty (after a
// message) when it cannot be made.
inline QString warmBigFile() {
    const QString path = QDir::tempPath() + "/kd_bench_md5_1GiB.bin";
    if (QFileInfo(path).size() != kBigFileSize) {
        std::printf("creating %s (1 GiB of random data)...\n", qPrintable(path));
        if (!writeRandomFile(path, kBigFileSize)) {
            std::printf("cannot create %s\n", qPrintable(path));
            return QString();
        }
    }
    warmUp(path);
    warmUp(path);
    return path;
}

inline double mibPerSec(qint64 ns) {
    return double(kBigFileSize) / (1024.0 * 1024.0) / (double(ns) / 1e9);
}

// Runs `once` `runs` times; `once` returns false when the pass failed. The shortest time in
// nanoseconds, or -1 when a pass failed (the remaining passes are not run).
template <class Pass>
qint64 bestOf(int runs, Pass&& once) {
    qint64 best = -1;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        if (!once())
            return -1;
        const qint64 ns = t.nsecsElapsed();
        best = best < 0 ? ns : std::min(best, ns);
    }
    return best;
}

// The md5sum reference: its best time over `runs` runs and the digest it printed. False (after a
// message) when md5sum fails.
inline bool timeMd5sum(const QString& path, int runs, qint64& bestNs, QByteArray& digest) {
    bestNs = bestOf(runs, [&] {
        QProcess p;
        p.start("md5sum", {path});
        if (!p.waitForFinished(600000) || p.exitCode() != 0) {
            std::printf("md5sum failed\n");
            return false;
        }
        digest = p.readAllStandardOutput().left(32);
        return true;
    });
    return bestNs >= 0;
}

// Prints the figures of both sides, whether the digests match and the ratio against the goal.
// `label` names the measured side in the figure lines, `ratioName` in the ratio line.
inline void printAgainstMd5sum(const QString& path, int runs, const std::string& label, qint64 oursNs,
                               const std::string& ours, qint64 toolNs, const QByteArray& tool,
                               const char* ratioName, double goal) {
    const double oursMb = mibPerSec(oursNs);
    const double toolMb = mibPerSec(toolNs);
    const int width = int(label.size()) + 2;
    std::printf("file: %s (1 GiB, warm page cache, best of %d)\n", qPrintable(path), runs);
    std::printf("%-*s%8.1f MiB/s  (%s)\n", width, (label + ":").c_str(), oursMb, ours.c_str());
    std::printf("%-*s%8.1f MiB/s  (%s)\n", width, "md5sum:", toolMb, tool.constData());
    std::printf("digests %s\n", tool == QByteArray(ours.c_str()) ? "match" : "DIFFER");
    std::printf("ratio %s / md5sum: %.2fx (goal >= %.2fx)\n", ratioName, oursMb / toolMb, goal);
}

// The whole comparison: the warm big file, `pass` best of `runs` (it fills the digest it computed
// and returns false, after its own message, when it fails), md5sum best of `runs`, then the
// figures. `label` is asked for the name of the measured side after the passes. Returns the
// program's exit code.
template <class Pass, class Label>
int compareWithMd5sum(int runs, Pass&& pass, Label&& label, const char* ratioName, double goal) {
    const QString path = warmBigFile();
    if (path.isEmpty())
        return 0;
    std::string ours;
    const qint64 bestOurs = bestOf(runs, [&] { return pass(path, ours); });
    if (bestOurs < 0)
        return 0;
    qint64 bestTool = -1;
    QByteArray tool;
    if (!timeMd5sum(path, runs, bestTool, tool))
        return 0;
    printAgainstMd5sum(path, runs, label(), bestOurs, ours, bestTool, tool, ratioName, goal);
    return 0;
}

}  // namespace kdbench
