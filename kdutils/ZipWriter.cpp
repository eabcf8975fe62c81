/*
 * Writes deflated zip archives through minizip, behind a handle that the caller owns. CreateZip
 * makes the file and the handle, ZipAdd streams one regular file into one entry, and CloseZipZ
 * completes the archive. Entries are written one after another into shared archive state, so calls
 * on one handle must not overlap. The handle is invalid after CloseZipZ, whatever that returns.
 */
#include "kdutils/ZipWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>
#include <QByteArray>
#include <QFile>
#include <QString>
#include <algorithm>
#include <ctime>
#include <vector>

#include "platform/base/FileHandle.h"

struct KdZipArchive {
    zipFile file = nullptr;
};

namespace {

constexpr size_t kBlock = 1048576;
constexpr unsigned long kUtf8NamesFlag = 0x800;

zip_fileinfo infoOf(const struct stat& st) {
    zip_fileinfo info = {};
    struct tm t = {};
    const time_t mtime = st.st_mtime;
    if (::localtime_r(&mtime, &t)) {
        info.tmz_date.tm_sec = uInt(t.tm_sec);
        info.tmz_date.tm_min = uInt(t.tm_min);
        info.tmz_date.tm_hour = uInt(t.tm_hour);
        info.tmz_date.tm_mday = uInt(t.tm_mday);
        info.tmz_date.tm_mon = uInt(t.tm_mon);
        // struct tm counts years from 1900, so 124 is passed on as 2024. The month stays
        // zero-based, as minizip expects it.
        info.tmz_date.tm_year = uInt(t.tm_year + 1900);
    }
    return info;
}

}  // namespace

HZIP CreateZip(const wchar_t* archivePath, const char* password) {
    if (!archivePath || (password && *password))
        return nullptr;
    const QByteArray native = QFile::encodeName(QString::fromWCharArray(archivePath));
    if (native.isEmpty())
        return nullptr;
    // Create the file private before the zip library opens it (it keeps the mode).
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return nullptr;
    // The mode given to open() applies only to a newly created file; one that already existed
    // keeps its old mode until this call.
    const bool privateMode = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    ::close(fd);
    if (!privateMode)
        return nullptr;
    zipFile zf = zipOpen64(native.constData(), APPEND_STATUS_CREATE);
    if (!zf)
        return nullptr;
    HZIP zip = new KdZipArchive;  // owned by the caller through the handle until CloseZipZ
    zip->file = zf;
    return zip;
}

int ZipAdd(HZIP zip, const wchar_t* entryName, const wchar_t* sourceFile) {
    if (!zip || !zip->file || !entryName || !*entryName || !sourceFile)
        return KD_ZIP_ARGS;
    kdfs::FileHandle file;
    if (!file.open(QString::fromWCharArray(sourceFile), kdfs::AccessRead, kdfs::Disposition::OpenExisting,
                   kdfs::OpenSequential | kdfs::OpenNonBlocking)) {
        return KD_ZIP_NOFILE;
    }
    struct stat st;
    // Checked on the open descriptor, so type, size and time belong to the file that is read.
    // Folders, pipes and devices are refused before an entry is begun.
    if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode))
        return KD_ZIP_NOFILE;
    const int64_t size = int64_t(st.st_size);

    const QByteArray name = QString::fromWCharArray(entryName).toUtf8();
    const zip_fileinfo info = infoOf(st);
    // Must be decided before the data is written, because the entry's header comes first.
    // 4294967295 is the first size that needs the 64-bit form.
    const int zip64 = size >= 0xffffffffLL ? 1 : 0;
    // Negative window bits select raw deflate without a zlib header, the form zip entries use.
    if (zipOpenNewFileInZip4_64(zip->file, name.constData(), &info, nullptr, 0, nullptr, 0, nullptr,
                                Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                Z_DEFAULT_STRATEGY, nullptr, 0, 0, kUtf8NamesFlag, zip64) != ZIP_OK) {
        return KD_ZIP_WRITE;
    }
    int result = KD_ZIP_OK;
    std::vector<char> buffer(kBlock);
    for (int64_t offset = 0; offset < size;) {
        // A size of 2500000 is read as 1048576, 1048576 and 402848 bytes. An empty file skips the
        // loop and gives an empty entry.
        const size_t want = size_t(std::min<int64_t>(int64_t(kBlock), size - offset));
        const kdfs::IoResult r = file.readAt(buffer.data(), want, offset);
        if (r.bytes > 0 && zipWriteInFileInZip(zip->file, buffer.data(), unsigned(r.bytes)) != ZIP_OK) {
            result = KD_ZIP_WRITE;
            break;
        }
        // A short read means that the file shrank after its size was taken; growth since then is
        // ignored.
        if (r.error || r.bytes != int64_t(want)) {
            result = KD_ZIP_READ;
            break;
        }
        offset += r.bytes;
    }
    // The entry is closed after a failure too, and the first error is the one returned. After
    // KD_ZIP_READ the entry stays in the archive with the bytes read so far.
    if (zipCloseFileInZip(zip->file) != ZIP_OK && result == KD_ZIP_OK)
        result = KD_ZIP_WRITE;
    return result;
}

int CloseZipZ(HZIP zip) {
    if (!zip)
        return KD_ZIP_ARGS;
    // zipClose writes the central directory, without which readers cannot list the entries, so its
    // result matters even when each ZipAdd succeeded.
    const int rc = zip->file ? zipClose(zip->file, nullptr) : ZIP_OK;
    delete zip;
    return rc == ZIP_OK ? KD_ZIP_OK : KD_ZIP_WRITE;
}
