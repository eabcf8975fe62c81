#pragma once

// The folder watcher: tells the sync thread whether anything under the sync folder changed since
// its last look, and lists the sync folder on request. It does not say what changed.
//
// One instance per process: kdlib_wrapper<FileManage, defaultCons<FileManage>>::getInstance().
// The spaces manager sets the root and starts the watch at every login; the sync thread polls
// isModified on its timer and lists through GetFolderAndFileInfo when a scan is due.
//
// The watch thread raises the change stamp on every batch of change notifications (lost ones
// included) under the root. Not counted: changes in the client's cache folder at the top of the
// root and of the root folder's own attributes (the client writes its mark there), which no
// listing shows, and mounts elsewhere on the machine (see kdplatform::TreeWatcher). The stamp only
// grows: each raise sets it to max(now, stamp + 1), so a change is never stamped equal to a value a
// caller already saw. Where the tree cannot be watched (watch limit, the root gone), the watcher
// logs it once and raises the stamp every fallback interval instead, so that no change goes
// unnoticed.
//
// Where the root lies on a network share or a FUSE mount, whose other side changes files without
// a notification here, the watch thread also lists the root every list interval and raises the
// stamp when the listing differs from the last one made (by the sync thread's scan or by itself):
// names, sizes, modification and change times, what could not be listed. An unchanged share brings
// no scan.

#include <QByteArray>
#include <QObject>

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "kdfilemanage/kdfilemanage_global.h"
#include "kdutils/FileFinder.h"
#include "kdutils/FileMetaInfo.h"
#include "kdutils/LeanTrees.h"
#include "kdutils/kdlib_wrapper.h"
#include "platform/base/TreeWatcher.h"

class KDFILEMANAGE_EXPORT FileManage : public QObject {
    Q_OBJECT

public:
    // The stamp starts at 1: the first poll with lastSeen 0 reports a change, so the sync thread
    // scans right after start.
    FileManage();
    // The stamp starts at the current time.
    explicit FileManage(QObject* parent);
    ~FileManage() override;

    // Stores the root (a folder path; a trailing '/' is added when missing); takes effect at the
    // next StartWatch.
    void InitFolderPath(std::wstring root);
    // (Re)starts the watch on the stored root: a running watch ends first, so at most one watch
    // thread exists. 0, or the errno when the root cannot be opened as a folder; then no watch
    // runs and the stamp is unchanged.
    int StartWatch();
    // Ends the watch thread. Always 0.
    int StopWatch();
    // True when the stamp is later than |lastSeen|; lastSeen then takes the stamp.
    bool isModified(qint64& lastSeen);

    // Lists the whole root, hidden items included, links not followed: |folders| and |files| are
    // replaced by the records found, both sorted by path in UTF-16 code-unit order; the marker
    // files (".tervio") are appended to |markers|, which is then sorted. The cache folder
    // (|cacheFolder|, an absolute path ending in '/') and everything below it are left out.
    //
    // True when the whole tree was listed. Otherwise what could not be listed is unknown, not
    // absent: |unknownPaths| (when given) receives those paths, sorted, folders ending in '/';
    // a recorded path at or under one of them must not be taken as deleted. Folders that are the
    // roots of other mounts, and cache folders below the root (another client's sync folder
    // inside this one), are not listed either: their paths are unknown too.
    bool GetFolderAndFileInfo(const std::wstring& cacheFolder,
                              std::vector<boost::shared_ptr<FolderMetaInfo>>& folders,
                              std::vector<boost::shared_ptr<FileMetaInfo>>& files,
                              std::vector<std::wstring>& markers,
                              std::vector<std::wstring>* unknownPaths = nullptr);

    // The same listing in compact form: |tree| is replaced (its first folder is the root, see
    // kd::LocalTree); |markers| and |unknownPaths| as above, the paths of fifos, sockets and
    // devices among the unknown ones. |mountPoints| (when given) receives the folders left out as
    // roots of other mounts, sorted, ending in '/'. |refused| (if given) receives the entries left
    // out for their path: the TooLong ones, those whose name is not valid UTF-8, the fifos,
    // sockets and devices, and the symbolic links (FileFinder::Skipped).
    bool GetLocalTree(const std::wstring& cacheFolder, kd::LocalTree& tree,
                      std::vector<std::wstring>& markers, std::vector<std::wstring>* unknownPaths = nullptr,
                      std::vector<std::wstring>* mountPoints = nullptr,
                      std::vector<FileFinder::Skipped>* refused = nullptr);

    // Period of the fallback stamping (default 60 s); takes effect at the next StartWatch.
    void setFallbackIntervalMs(qint64 ms);
    // Period of the listing of a root on a network share or a FUSE mount (default: the environment
    // variable TERVIO_SHARE_LIST_MS when set, else kDefaultListMs); takes effect at the next
    // StartWatch.
    void setListIntervalMs(qint64 ms);
    static constexpr qint64 kDefaultListMs = 60000;

protected:
    // Raises the stamp to max(now, stamp + 1).
    void setModified();

private:
    void onDegraded(const std::string& reason);
    // GetLocalTree of |root|; |digest| (when given) receives the digest of everything found.
    static bool listTree(const std::wstring& root, const std::wstring& cacheFolder, kd::LocalTree& tree,
                         std::vector<std::wstring>& markers, std::vector<std::wstring>* unknownPaths,
                         std::vector<std::wstring>* mountPoints, std::vector<FileFinder::Skipped>* refused,
                         QByteArray* digest);
    // The watch thread's listing of |root| (on a share): raises the stamp when it differs from the
    // last listing.
    void checkListing(const std::wstring& root);

    std::atomic<qint64> m_stamp;
    std::atomic<qint64> m_fallbackMs{60000};
    std::atomic<qint64> m_listMs;
    std::wstring m_root;
    std::mutex m_watchMutex;  // StartWatch, StopWatch and the root
    kdplatform::TreeWatcher m_watcher;
    // The last listing of the root: its cache folder and digest (empty: none since the watch began).
    std::mutex m_listedMutex;
    std::wstring m_listedCache;
    QByteArray m_listedDigest;
};

extern template class KDFILEMANAGE_EXPORT kdlib_wrapper<FileManage, defaultCons<FileManage>>;

// Shell type names of file extensions; nothing in the client asks for them.
class KDFILEMANAGE_EXPORT CTypeNameCache {
public:
    // The type name of |path|'s extension (|length| bytes of UTF-8), "文件" when the last
    // component has no extension, "" when the type is unknown.
    static const std::string& getTypeName(const char* path, int length);
};

// Empty classes the library has always exported.
class KDFILEMANAGE_EXPORT kdfilemanage {};
class KDFILEMANAGE_EXPORT kdfilemgr_wrapper {};
