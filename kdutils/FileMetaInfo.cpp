/*
 * Converts FILETIME to and from t64 and decides whether a local file is still the one its record
 * describes. compareStamp judges two stamps already in memory, with matchIdentity for the inode
 * part, while IsChanged looks at the disk through one lstat in entryStatus. Symbolic links take a
 * separate way through kdQFileInfoWinT, which asks statPath for the link's own entry. The name
 * helpers at the end serve the folder scan.
 */
#include "kdutils/FileMetaInfo.h"

#include <sys/stat.h>

#include <QFile>

#include <cwchar>

#include "kdutils/PathRules.h"
#include "platform/base/DirLister.h"
#include "platform/base/ExceptNames.h"
#include "platform/base/clock.h"
#include "platform/base/finddata.h"

namespace {

// Milliseconds between 1601-01-01 and 1970-01-01.
constexpr qint64 kEpochDiffMs = 11644473600000LL;

}  // namespace

// 10000 units of 100 ns make a millisecond, and the rest is cut off: 116444736000019999 gives
// 11644473600001 - 11644473600000 = 1. A zero FILETIME gives a negative time, not 0.
t64 ft2t64(const FILETIME& ft) {
    const qint64 v = qint64(winshim::fileTimeToU64(ft));
    return v / 10000 - kEpochDiffMs;
}

// |t| must not lie before 1601, as the sum is cast to unsigned. Whatever ft2t64 cut off below a
// millisecond does not come back.
void t642ft(const t64& t, FILETIME& ft) {
    ft = winshim::u64ToFileTime(uint64_t((t + kEpochDiffMs) * 10000));
}

t64 st2t64(const SYSTEMTIME& st) {
    FILETIME ft;
    // The caller cannot tell this 0 from the valid time 1970-01-01 00:00.
    if (!SystemTimeToFileTime(&st, &ft))
        return 0;
    return ft2t64(ft);
}

t64 t64now() {
    return t64(kdclock::systemMs());
}

FileMetaInfo::FileMetaInfo() {
    // Needed because members such as id and size have no initialiser in the class.
    clear();
}

// changeTime, birthTime and identity keep their defaults, so compareStamp against such a record
// gives Unproven at best, never Same.
FileMetaInfo::FileMetaInfo(qint64 id_, qint64 dirId_, std::wstring fileName_, std::wstring extension_,
                           qint64 ctime_, qint64 mtime_, qint64 atime_, std::wstring absPath_, int status_,
                           qint64 size_, std::string md5_, qint64 version_)
    : id(id_),
      dirId(dirId_),
      fileName(std::move(fileName_)),
      extension(std::move(extension_)),
      ctime(ctime_),
      mtime(mtime_),
      atime(atime_),
      absPath(std::move(absPath_)),
      size(size_),
      md5(std::move(md5_)),
      version(version_),
      status(status_) {}

// Inodes are compared only within one device. As device and inode, 1/50 and 1/51 are Other, but
// 1/50 and 2/50 are Unknown, although the inodes agree.
IdentityMatch matchIdentity(const FileIdentity& a, const FileIdentity& b) {
    if (!a.known() || !b.known())
        return IdentityMatch::Unknown;
    if (a.device != b.device)
        return IdentityMatch::Unknown;
    return a.inode == b.inode ? IdentityMatch::Same : IdentityMatch::Other;
}

// Checks run from the strongest evidence to the weakest. With equal size and mtime, a recorded
// change time of 500 against 700 now gives ContentDecides; a recorded 0 skips that test.
StampMatch compareStamp(const FileStamp& now, const FileStamp& recorded) {
    if (now.size != recorded.size || now.mtime != recorded.mtime)
        return StampMatch::Changed;
    const IdentityMatch identity = matchIdentity(now.identity, recorded.identity);
    if (identity == IdentityMatch::Other ||
        (recorded.changeTime != 0 && now.changeTime != recorded.changeTime))
        return StampMatch::ContentDecides;
    // Same needs both proofs, a matching identity and a recorded change time; with either missing
    // the answer is Unproven.
    return identity == IdentityMatch::Same && recorded.changeTime != 0 ? StampMatch::Same
                                                                       : StampMatch::Unproven;
}

void FileMetaInfo::clear() {
    // -1 marks an unknown id here, whereas a new FolderMetaInfo starts with 0.
    id = dirId = -1;
    fileName.clear();
    extension.clear();
    absPath.clear();
    md5.clear();
    ctime = mtime = atime = 0;
    changeTime = 0;
    birthTime = false;
    identity = FileIdentity();
    size = 0;
    version = 0;
    status = 0;
}

// Reads the disk at each call and leaves the record as it is. Unlike compareStamp it does not look
// at changeTime.
bool FileMetaInfo::IsChanged() {
    const QString path = QString::fromStdWString(absPath);
    kdQFileInfoWinT::Status entry;
    if (!kdQFileInfoWinT::entryStatus(path, entry))
        return true;  // vanished, whatever the record holds
    // Another inode number is taken for another file here even on another device: what is at
    // the path must be known to be what was read, and a file that is not is only read again.
    if (!entry.isLink)
        return entry.mtimeMs != mtime || entry.size != size ||
               (entry.identity.known() && identity.known() && entry.identity.inode != identity.inode);
    // Only links get this far; their size and time are those of the link's own entry, not the
    // target's.
    const kdQFileInfoWinT info(path);
    // A vanished file has changed, whatever the record holds (its invalid time would read as 0).
    if (!info.exists() && !info.isSymLink())
        return true;
    if (info.lastModifiedMs() != mtime)
        return true;
    return info.size() != size;
}

FileStamp FileMetaInfo::stamp() const {
    return FileStamp{size, mtime, changeTime, identity};
}

kdQFileInfoWinT::kdQFileInfoWinT(const QString& path) : QFileInfo(path) {}

// Starts again from the path, so file information cached in |other| is not taken over.
kdQFileInfoWinT::kdQFileInfoWinT(const QFileInfo& other) : QFileInfo(other.absoluteFilePath()) {}

// QFileInfo::size is not virtual: a call through a QFileInfo reference gets the target's size
// instead.
qint64 kdQFileInfoWinT::size() const {
    if (!isSymLink())
        return QFileInfo::size();
    return getWinFileSize(absoluteFilePath().toStdWString());
}

QDateTime kdQFileInfoWinT::lastModified() const {
    if (!isSymLink())
        return QFileInfo::lastModified();
    return getWinFileLastModified(absoluteFilePath().toStdWString());
}

qint64 kdQFileInfoWinT::lastModifiedMs() const {
    const QString path = absoluteFilePath();
    Status entry;
    if (!entryStatus(path, entry))
        return lastModified().toMSecsSinceEpoch();  // as QFileInfo has it for a missing entry
    if (entry.isLink)
        return getWinFileLastModified(path.toStdWString()).toMSecsSinceEpoch();
    return entry.mtimeMs;
}

// False for any lstat failure, a denied parent folder as well as a missing entry, and |out| is
// then untouched. Nanoseconds are cut to milliseconds: 5 s and 7900000 ns give 5007.
bool kdQFileInfoWinT::entryStatus(const QString& path, Status& out) {
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    out.isLink = S_ISLNK(st.st_mode);
    // As Qt takes it from the file's status: whole milliseconds.
    out.mtimeMs = qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    out.size = qint64(st.st_size);
    out.identity.device = quint64(st.st_dev);
    out.identity.inode = quint64(st.st_ino);
    return true;
}

qint64 kdQFileInfoWinT::getWinFileSize(std::wstring path) const {
    WIN32_FIND_DATAW fd;
    if (kdplatform::DirLister::statPath(kdplatform::wideToUtf8(path), fd) != 0)
        return -1;
    return (qint64(fd.nFileSizeHigh) << 32) + qint64(fd.nFileSizeLow);
}

QDateTime kdQFileInfoWinT::getWinFileLastModified(std::wstring path) const {
    WIN32_FIND_DATAW fd;
    // A missing entry thus looks like one last modified at time 0.
    if (kdplatform::DirLister::statPath(kdplatform::wideToUtf8(path), fd) != 0)
        return QDateTime::fromMSecsSinceEpoch(0);
    return QDateTime::fromMSecsSinceEpoch(ft2t64(fd.ftLastWriteTime));
}

// "a.tar.gz" gives "a.tar" and "gz", ".profile" gives "" and "profile". "name." and "name" give
// the same two parts, so the name cannot always be rebuilt from them.
void setNameParts(FileMetaInfo& f, const std::wstring& name) {
    const size_t dot = name.rfind(L'.');
    if (dot == std::wstring::npos) {
        f.fileName = name;
        f.extension.clear();
    } else {
        f.fileName = name.substr(0, dot);
        f.extension = name.substr(dot + 1);
    }
}

int isExceptFile(const std::wstring& name) {
    return kdfs::isExceptFileName(name) ? 1 : 0;
}

// A plain substring search, so everything below the cache folder matches too. |cacheFolder| must
// not be empty: an empty string is found in every path, and the scan would then leave out each
// subfolder.
bool isTervioCacheFolderOrSubObj(const std::wstring& path, const std::wstring& cacheFolder) {
    return kd::toLowerAscii(path).find(kd::toLowerAscii(cacheFolder)) != std::wstring::npos;
}
