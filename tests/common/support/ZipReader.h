#pragma once

// Reads zip archives back through minizip's reader. Header only: the suites that use it link
// minizip themselves (through kdutils).

#include <unzip.h>

#include <QByteArray>
#include <QFile>
#include <QMap>
#include <QString>

namespace kdtest {

struct ZipEntry {
    QByteArray data;
    int method = -1;
    bool utf8Name = false;
    bool encrypted = false;
};

// Reads every entry of the archive; false on any error.
inline bool readArchive(const QString& path, QMap<QString, ZipEntry>& out, const char* password = nullptr) {
    unzFile uf = unzOpen64(QFile::encodeName(path).constData());
    if (!uf)
        return false;
    bool ok = true;
    for (int rc = unzGoToFirstFile(uf); ok && rc == UNZ_OK; rc = unzGoToNextFile(uf)) {
        unz_file_info64 info;
        char name[1024];
        if (unzGetCurrentFileInfo64(uf, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK ||
            unzOpenCurrentFilePassword(uf, password) != UNZ_OK) {
            ok = false;
            break;
        }
        ZipEntry e;
        e.method = int(info.compression_method);
        e.utf8Name = (info.flag & 0x800) != 0;
        e.encrypted = (info.flag & 1) != 0;
        char buf[65536];
        int n;
        while ((n = unzReadCurrentFile(uf, buf, sizeof buf)) > 0)
            e.data.append(buf, n);
        if (n < 0 || unzCloseCurrentFile(uf) != UNZ_OK)
            ok = false;  // a CRC mismatch shows here
        out.insert(QString::fromUtf8(name), e);
    }
    unzClose(uf);
    return ok;
}

}  // namespace kdtest
