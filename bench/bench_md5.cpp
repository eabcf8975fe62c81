// MD5 of a 1 GiB file: Md5Hash::getFileMd5 against md5sum on the same file, both with a warm
// page cache. Prints both throughputs and the ratio (goal: at least 0.9x md5sum).

#include <QCoreApplication>
#include <cstdio>
#include <string>

#include "bench/BenchUtil.h"
#include "kdutils/Md5Hash.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    return kdbench::compareWithMd5sum(
        3,
        [](const QString& path, std::string& digest) {
            const int rc = Md5Hash::getFileMd5(path.toStdWString(), digest);
            if (rc != 0)
                std::printf("getFileMd5 failed: %d\n", rc);
            return rc == 0;
        },
        [] { return std::string("Md5Hash::getFileMd5"); }, "getFileMd5", 0.90);
}
