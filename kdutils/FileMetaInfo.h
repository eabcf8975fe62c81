#pragma once

// The records in which every library passes files and folders around, the time unit they use,
// and the name tests of the local scan.

#include <QDateTime>
#include <QFileInfo>
#include <QString>
#include <QtGlobal>

#include <string>

#include "kdutils/kdutils_global.h"
#include "platform/base/winshim.h"

// Milliseconds since 1970-01-01 00:00:00 UTC.
typedef qint64 t64;

// FILETIME (100 ns since 1601) to t64, and back.
KDUTILS_EXPORT t64 ft2t64(const FILETIME& ft);
KDUTILS_EXPORT void t642ft(const t64& t, FILETIME& ft);
// A UTC SYSTEMTIME to t64. A SYSTEMTIME that names no valid time gives 0.
KDUTILS_EXPORT t64 st2t64(const SYSTEMTIME& st);
// The current UTC time (through the process clock, so that tests can set it).
KDUTILS_EXPORT t64 t64now();

// A local file's identity: its device and inode number, kept across renames and new for a new
// file. Unknown (0) for a file seen only on the service, in records made before identities were
// kept, and on file systems that do not keep inode numbers (platform/base/DirLister.h).
struct FileIdentity {
    quint64 device = 0;
    quint64 inode = 0;

    bool known() const { return inode != 0; }
    bool operator==(const FileIdentity& other) const {
        return device == other.device && inode == other.inode;
    }
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// What two identities say of two looks at files: the same file, another file, or nothing (one is
// not known, or they lie on two devices: device numbers are given when a disk is mounted, and may
// differ from one boot to the next for the same disk, and a copy restored onto a new disk has
// inode numbers of its own, which may be any of the old disk's).
enum class IdentityMatch { Same, Other, Unknown };
KDUTILS_EXPORT IdentityMatch matchIdentity(const FileIdentity& a, const FileIdentity& b);

// What a look at a local file tells to compare it with a record, or what the record keeps of the
// look that made it.
struct FileStamp {
    qint64 size = 0;
    qint64 mtime = 0;       // t64
    qint64 changeTime = 0;  // the inode's change time (t64); 0 not known
    FileIdentity identity;
};

// How a local file (|now|) stands to its record (|recorded|): the one comparison of "is this still
// the recorded file, unchanged?".
enum class StampMatch {
    // Size, modification time, change time and identity as recorded.
    Same,
    // Size and modification time as recorded and nothing says otherwise, but the record keeps no
    // change time or identity to compare (made by an older version, on a file system without
    // inode numbers, or with the disk under another device number).
    Unproven,
    // Size and modification time as recorded, but the change time moved (every write moves it,
    // also one after which a tool put the modification time back; so do a rename and a change of
    // mode) or the file is another one than the recorded (a file written within the same clock
    // tick shares size and times with its neighbours): only the content can tell.
    ContentDecides,
    // Size or modification time differ.
    Changed,
};
KDUTILS_EXPORT StampMatch compareStamp(const FileStamp& now, const FileStamp& recorded);

// A file found as its record says, whose record is to take what the look adds: the record at
// |path| as it was compared (|recorded|), and the stamp it takes (|seen|).
struct FileSighting {
    std::wstring path;
    FileStamp recorded;
    FileStamp seen;
};

// One file, as it lies on the local disk or as the service reports it.
class KDUTILS_EXPORT FileMetaInfo {
public:
    FileMetaInfo();
    // Note the argument order: status comes before size, md5 and version.
    FileMetaInfo(qint64 id, qint64 dirId, std::wstring fileName, std::wstring extension, qint64 ctime,
                 qint64 mtime, qint64 atime, std::wstring absPath, int status, qint64 size, std::string md5,
                 qint64 version);
    FileMetaInfo(const FileMetaInfo&) = default;
    FileMetaInfo& operator=(const FileMetaInfo&) = default;
    ~FileMetaInfo() = default;

    void clear();
    // True when the file at absPath no longer matches the record: it is gone, its modification
    // time (ms) or its size differs, or its inode number is not the record's (on any device).
    bool IsChanged();
    // Size, modification time, change time and identity.
    FileStamp stamp() const;

    qint64 id;               // id on the service; -1 when unknown
    qint64 dirId;            // id of the service folder that holds it; -1 when unknown
    std::wstring fileName;   // name before its last '.'
    std::wstring extension;  // name after its last '.'; "" without a dot
    qint64 ctime;            // t64
    qint64 mtime;            // t64
    qint64 atime;            // t64
    std::wstring absPath;    // '/' separators
    qint64 size;
    std::string md5;  // 32 lower-case hex digits; "" when not computed
    qint64 version;   // 0 when unknown
    int status;       // state flag of the sync engine; 0 = nothing pending
    // Whether ctime is the local file's birth time, as the scan found it. False for records and
    // files of the service, and where the file system keeps no birth time (ctime is then the
    // modification time, which a new file copied with its times shares with the old one).
    bool birthTime = false;
    // The inode's change time (t64) of the local file: at the scan, or as recorded when the
    // record's content was last known to be the file's. Every write moves it, also one after
    // which a tool puts the modification time back. 0 when not known.
    qint64 changeTime = 0;
    // The local file's identity: at the scan, or as recorded with the file's content. Unknown for
    // a file of the service.
    FileIdentity identity;
};

// Sets fileName and extension of |f| from a file's name: the parts before and after its last '.'.
KDUTILS_EXPORT void setNameParts(FileMetaInfo& f, const std::wstring& name);

// One folder, as it lies on the local disk or as the service reports it. Defined here inline;
// every library builds its own copy.
class FolderMetaInfo {
public:
    FolderMetaInfo() : id(0), pid(0), status(0), ctime(0), mtime(0) {}
    // |unused| is accepted for the callers that pass it and ignored.
    FolderMetaInfo(qint64 id_, qint64 pid_, const std::wstring& name_, int status_, qint64 unused,
                   qint64 ctime_, qint64 mtime_, const std::wstring& absPath_)
        : id(id_), pid(pid_), name(name_), status(status_), ctime(ctime_), mtime(mtime_), absPath(absPath_) {
        (void)unused;
    }

    qint64 id;   // id on the service; 0 after construction
    qint64 pid;  // id of the parent folder on the service
    std::wstring name;
    int status;            // 0 in sync, -1 pending
    qint64 ctime;          // t64
    qint64 mtime;          // t64
    std::wstring absPath;  // '/' separators and a trailing '/'
};

// File information whose size and modification time are those of a link's own entry when the
// path is a symbolic link (QFileInfo would report the target's).
class KDUTILS_EXPORT kdQFileInfoWinT : public QFileInfo {
public:
    kdQFileInfoWinT(const QString& path);
    kdQFileInfoWinT(const QFileInfo& other);
    kdQFileInfoWinT(const kdQFileInfoWinT&) = default;
    kdQFileInfoWinT& operator=(const kdQFileInfoWinT&) = default;
    ~kdQFileInfoWinT() = default;

    qint64 size() const;
    QDateTime lastModified() const;
    // lastModified().toMSecsSinceEpoch() from one lstat: no local time between (Qt's conversion
    // reads the time zone file again at every call).
    qint64 lastModifiedMs() const;

    // What one lstat of |path| tells: false when nothing is there. For a symbolic link only
    // |isLink| is filled: its callers take the link's own way.
    struct Status {
        bool isLink = false;
        qint64 mtimeMs = 0;  // whole milliseconds, as lastModifiedMs()
        qint64 size = 0;
        FileIdentity identity;  // device and inode number, whatever the file system
    };
    static bool entryStatus(const QString& path, Status& out);
    // Size of the entry at |path| itself; -1 when there is none.
    qint64 getWinFileSize(std::wstring path) const;
    // Modification time of the entry at |path| itself; the time 0 when there is none.
    QDateTime getWinFileLastModified(std::wstring path) const;
};

// 1 when a file of this name never takes part in syncing (".ds_store", ".tervio", "desktop.ini",
// "icon\r", "thumbs.db" in any letter case, "~$..." and "~....tmp" names, and the lock, swap and
// partial files of kdfs::isExceptFileName), else 0.
KDUTILS_EXPORT int isExceptFile(const std::wstring& name);
// True when |cacheFolder| occurs anywhere in |path|, ignoring ASCII letter case. Pass the cache
// folder with its trailing '/', so that a neighbour such as ".tervio.cache2" is not matched.
KDUTILS_EXPORT bool isTervioCacheFolderOrSubObj(const std::wstring& path, const std::wstring& cacheFolder);
