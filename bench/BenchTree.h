// The large tree of the folder benchmarks (scan, watch): 100,000 small files in 10,000 folders
// under the temporary folder, generated once and reused by later runs; and the process's memory
// figures. Header only: every .cpp in this folder is a program of its own.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace kdbench {

constexpr int kTopFolders = 100;
constexpr int kSubFolders = 99;      // 100 + 100 * 99 = 10,000 folders
constexpr int kFilesPerFolder = 10;  // 100,000 files

inline QString bigTreeRoot() {
    return QDir::tempPath() + "/kd_bench_scan_tree";
}

inline bool writeSmallFile(const QByteArray& path, int size) {
    const int fd = ::open(path.constData(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    static const char kData[256] = {};
    bool ok = ::write(fd, kData, size_t(size)) == size;
    ::close(fd);
    return ok;
}

inline bool makeFolderWithFiles(const QByteArray& dir, int seed) {
    if (::mkdir(dir.constData(), 0755) != 0 && errno != EEXIST)
        return false;
    for (int f = 0; f < kFilesPerFolder; ++f) {
        const QByteArray path = dir + "/file_" + QByteArray::number(f) + (f % 3 ? ".dat" : ".txt");
        if (!writeSmallFile(path, (seed * 7 + f * 13) % 256))
            return false;
    }
    return true;
}

// |topFolders| folders "dir_<t>" under the existing folder |root|, each with |subFolders|
// folders "sub_<s>", and kFilesPerFolder small files in every one of them.
inline bool makeTree(const QString& root, int topFolders, int subFolders) {
    const QByteArray base = QFile::encodeName(root);
    int seed = 0;
    for (int t = 0; t < topFolders; ++t) {
        const QByteArray top = base + "/dir_" + QByteArray::number(t);
        if (!makeFolderWithFiles(top, seed++))
            return false;
        for (int s = 0; s < subFolders; ++s) {
            if (!makeFolderWithFiles(top + "/sub_" + QByteArray::number(s), seed++))
                return false;
        }
    }
    return true;
}

// Creates the tree under |root| unless a finished one is present (marked by "<root>.done").
inline bool ensureBigTree(const QString& root) {
    const QString doneMarker = root + ".done";
    if (QFileInfo::exists(doneMarker))
        return true;
    std::printf("generating the tree under %s ...\n", qPrintable(root));
    std::fflush(stdout);
    QDir(root).removeRecursively();
    if (!QDir().mkpath(root) || !makeTree(root, kTopFolders, kSubFolders))
        return false;
    QFile marker(doneMarker);
    return marker.open(QIODevice::WriteOnly);
}

// The big tree's root, generated if needed; empty (after a message naming |program|) when it
// cannot be made.
inline QString openBigTree(const char* program) {
    const QString root = bigTreeRoot();
    if (ensureBigTree(root))
        return root;
    std::printf("%s: cannot create the tree under %s\n", program, qPrintable(root));
    return QString();
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A "<key> <n> kB" figure of a status file of /proc ("VmRSS:", "VmHWM:"); -1 when absent.
inline long statusFileKb(const QString& path, const char* key) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray k(key);
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(k))
            return line.mid(k.size()).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// The same figure of this process.
inline long statusKb(const char* key) {
    return statusFileKb(QStringLiteral("/proc/self/status"), key);
}

// The machine's load averages ("1.20 0.90 0.75") for the figures of a run on a shared machine.
inline QByteArray loadAverage() {
    QFile f("/proc/loadavg");
    if (!f.open(QIODevice::ReadOnly))
        return "?";
    const QList<QByteArray> parts = f.readAll().split(' ');
    return parts.size() >= 3 ? parts[0] + ' ' + parts[1] + ' ' + parts[2] : QByteArray("?");
}

}  // namespace kdbench
