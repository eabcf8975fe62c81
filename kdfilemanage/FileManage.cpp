/*
 * Folds change notices and repeated listings of one folder tree into a single growing stamp, which
 * callers poll and compare with the value they last saw. The watcher's callbacks raise the stamp;
 * on a root it lists periodically, checkListing first compares a digest of a new listing with the
 * one left by the last scan. Scans and these checks share listTree, so their digests are
 * comparable. m_watchMutex covers the root and the start and stop of the watch, m_listedMutex the
 * last digest and its cache folder; the callbacks take only the second, so stopping under the
 * first cannot block them.
 */
#include "kdfilemanage/FileManage.h"
#include "kdfilemanage/testing/FileManageTesting.h"

#include <QCryptographicHash>
#include <QFile>
#include <QMimeDatabase>
#include <QString>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "kdutils/Conversions.h"
#include "kdutils/FileFinder.h"
#include "kdutils/PathRules.h"
#include "kdutils/SyncRootFolders.h"
#include "platform/log/kdLog.h"

// Pairs with the extern template declaration in the header: the wrapper's code is emitted here
// once, and users of the header link to it.
template class kdlib_wrapper<FileManage, defaultCons<FileManage>>;

namespace {

const char kLogCategory[] = "kdfilemanage";
// Room reserved in each list of a listing.
constexpr size_t kListingReserve = 10000;

// Unset, non-numeric, overflowing, zero and negative values all give the default: "250" gives 250,
// while "abc" and "0" give 60000.
qint64 listMsFromEnvironment() {
    bool ok = false;
    const qint64 ms = qEnvironmentVariable("TERVIO_SHARE_LIST_MS").toLongLong(&ok);
    return ok && ms > 0 ? ms : FileManage::kDefaultListMs;
}

// Hashes the value's bytes as they lie in memory. That is enough because digests are compared only
// within the running process.
void addNumber(QCryptographicHash& hash, qint64 value) {
    hash.addData(reinterpret_cast<const char*>(&value), sizeof value);
}

// The length goes in before the bytes so that neighbouring texts cannot run together: "ab", "c"
// and "a", "bc" would otherwise hash alike.
void addText(QCryptographicHash& hash, const char* text, size_t length) {
    addNumber(hash, qint64(length));
    hash.addData(text, int(length));
}

void addText(QCryptographicHash& hash, const std::wstring& text) {
    addText(hash, reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

// What a listing found, as far as a scan compares it: the paths, the files' sizes, modification
// and change times, and what was left out or could not be listed. Not the access times (reading a
// file moves them) nor the inode numbers (which a share does not keep).
QByteArray listingDigest(const kd::LocalTree& tree, const std::vector<std::wstring>& markers,
                         const std::vector<FileFinder::Skipped>& skipped) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const kd::LocalTree::Folder& folder : tree.folders)
        addText(hash, tree.folderPath(folder), folder.pathLength);
    // The folder number ties a name to its folder, so a file moved elsewhere with its name, size
    // and times unchanged still alters the digest.
    for (const kd::LocalTree::File& file : tree.files) {
        addNumber(hash, file.folder);
        addText(hash, tree.fileName(file), file.nameLength);
        addNumber(hash, file.size);
        addNumber(hash, file.mtime);
        addNumber(hash, file.changeTime);
    }
    for (const std::wstring& marker : markers)
        addText(hash, marker);
    // Each skipped entry becomes one text, kind:error:size:mtime:path, so that a plain sort orders
    // them by all fields. An entry of kind 1 with error 13 and no size or time reads "1:13:0:0:"
    // and then its path.
    std::vector<std::wstring> left;
    left.reserve(skipped.size());
    for (const FileFinder::Skipped& s : skipped) {
        left.push_back(std::to_wstring(int(s.kind)) + L':' + std::to_wstring(s.error) + L':' +
                       std::to_wstring(s.size) + L':' + std::to_wstring(s.mtime) + L':' + s.path);
    }
    std::sort(left.begin(), left.end());  // in the order found: a share need not list alike twice
    for (const std::wstring& entry : left)
        addText(hash, entry);
    return hash.result();
}

}  // namespace

FileManage::FileManage() : m_stamp(1), m_listMs(listMsFromEnvironment()) {}

FileManage::FileManage(QObject* parent)
    : QObject(parent), m_stamp(t64now()), m_listMs(listMsFromEnvironment()) {}

// The callbacks hold this object's address, and the digest and its mutex are declared after
// m_watcher, so they are destroyed before it. The watch therefore has to end here, while every
// member still exists.
FileManage::~FileManage() {
    StopWatch();
}

// An empty root stays empty instead of becoming "/". A listing uses the new root at once, while a
// running watch keeps the copy its callback took.
void FileManage::InitFolderPath(std::wstring root) {
    if (!root.empty() && root.back() != L'/')
        root.push_back(L'/');
    std::lock_guard<std::mutex> lock(m_watchMutex);
    m_root = std::move(root);
}

int FileManage::StartWatch() {
    std::lock_guard<std::mutex> lock(m_watchMutex);
    kdplatform::TreeWatcher::Callbacks callbacks;
    callbacks.changed = [this] { setModified(); };
    callbacks.degraded = [this](const std::string& reason) { onDegraded(reason); };
    // The root is captured by value, so the watch thread can list it without taking m_watchMutex,
    // which is held while the watch is stopped.
    callbacks.listDue = [this, root = m_root] { checkListing(root); };
    // The old watch ends before the digest is cleared; a check still running could otherwise store
    // the old root's digest after the clearing.
    m_watcher.stop();
    {
        std::lock_guard<std::mutex> listed(m_listedMutex);
        m_listedDigest.clear();
    }
    m_watcher.setListIntervalMs(m_listMs);
    m_watcher.setQuietFolder(QString::fromWCharArray(kdsyncroot::kCacheFolderName).toStdString());
    const QString root = ToQstr(m_root);
    // On failure the errno goes back to the caller after it is logged. The digest is already
    // cleared by then, and the stamp is not touched.
    const int error = m_watcher.start(QFile::encodeName(root).toStdString(), std::move(callbacks));
    if (error != 0) {
        kdLog::logText(kLogCategory, kdLog::KD_ERROR,
                       QString::fromUtf8("无法监视同步文件夹 %1：%2")
                           .arg(kdLog::escapeControls(root), QString::fromUtf8(std::strerror(error))));
    } else if (m_watcher.listsPeriodically()) {
        kdLog::logText(kLogCategory, kdLog::KD_INFO,
                       QString::fromUtf8(
                           "同步文件夹 %1 位于网络共享或FUSE挂载上，另一端的改动没有通知，每 %2 秒列出一次")
                           .arg(kdLog::escapeControls(root), QString::number(m_listMs.load() / 1000.0)));
    }
    return error;
}

int FileManage::StopWatch() {
    std::lock_guard<std::mutex> lock(m_watchMutex);
    m_watcher.stop();
    return 0;
}

// The caller keeps lastSeen, so several pollers do not disturb each other. With stamp 1 and
// lastSeen 0 the first call returns true and sets lastSeen to 1, the second returns false. The
// stamp is read once, so a raise after that read is reported by the next call.
bool FileManage::isModified(qint64& lastSeen) {
    const qint64 stamp = m_stamp.load();
    if (stamp > lastSeen) {
        lastSeen = stamp;
        return true;
    }
    return false;
}

void FileManage::setModified() {
    const qint64 now = t64now();
    qint64 stamp = m_stamp.load();
    // A failed exchange reloads stamp, and the new value is computed again from it, so concurrent
    // raises each move the stamp on. With the stamp at 1000 and the clock at 1000 or set back to
    // 900, the result is 1001.
    while (!m_stamp.compare_exchange_weak(stamp, std::max(now, stamp + 1))) {
    }
}

void FileManage::onDegraded(const std::string& reason) {
    kdLog::logText(kLogCategory, kdLog::KD_WARN,
                   QString::fromUtf8("文件夹监视不完整（%1），改为每 %2 秒检查一次本地变动")
                       .arg(kdLog::escapeControls(QString::fromStdString(reason)),
                            QString::number(m_fallbackMs.load() / 1000.0)));
}

// The value is kept here as well because onDegraded reports it; being atomic, it can be read there
// without the lock.
void FileManage::setFallbackIntervalMs(qint64 ms) {
    std::lock_guard<std::mutex> lock(m_watchMutex);
    m_fallbackMs = ms;
    m_watcher.setFallbackIntervalMs(ms);
}

// Only stores the value; StartWatch hands it to the watcher. Zero or a negative number goes back
// to the environment's setting or the default.
void FileManage::setListIntervalMs(qint64 ms) {
    m_listMs = ms > 0 ? ms : listMsFromEnvironment();
}

void FileManage::checkListing(const std::wstring& root) {
    std::wstring cacheFolder;
    {
        std::lock_guard<std::mutex> lock(m_listedMutex);
        if (m_listedDigest.isEmpty())
            return;  // the first scan since the watch began has not listed yet; it will
        // Copied so that the slow listing runs without the lock. The same cache folder as in the
        // last scan must be left out, or the two digests would differ with nothing changed.
        cacheFolder = m_listedCache;
    }
    kd::LocalTree tree;
    std::vector<std::wstring> markers;
    QByteArray digest;
    listTree(root, cacheFolder, tree, markers, nullptr, nullptr, nullptr, &digest);
    bool differs = false;
    {
        // Compared with the newest listing: one the sync thread made meanwhile is what it scans.
        std::lock_guard<std::mutex> lock(m_listedMutex);
        differs = digest != m_listedDigest;
        // Stored even when it differs, so one change raises the stamp once and the next check
        // compares with the new state.
        m_listedDigest = digest;
    }
    if (differs)
        setModified();
}

int FileManageTesting::watchThreadCount() {
    return kdplatform::TreeWatcher::liveThreads();
}

bool FileManage::GetFolderAndFileInfo(const std::wstring& cacheFolder,
                                      std::vector<boost::shared_ptr<FolderMetaInfo>>& folders,
                                      std::vector<boost::shared_ptr<FileMetaInfo>>& files,
                                      std::vector<std::wstring>& markers,
                                      std::vector<std::wstring>* unknownPaths) {
    kd::LocalTree tree;
    // An incomplete tree is converted too, so the caller has to heed the result before taking a
    // missing path as deleted.
    const bool complete = GetLocalTree(cacheFolder, tree, markers, unknownPaths);
    tree.toRecords(folders, files);
    return complete;
}

bool FileManage::GetLocalTree(const std::wstring& cacheFolder, kd::LocalTree& tree,
                              std::vector<std::wstring>& markers, std::vector<std::wstring>* unknownPaths,
                              std::vector<std::wstring>* mountPoints,
                              std::vector<FileFinder::Skipped>* refused) {
    std::wstring root;
    {
        std::lock_guard<std::mutex> lock(m_watchMutex);
        root = m_root;
    }
    // Where the watch lists the root itself, this listing is what it compares with next.
    QByteArray digest;
    // Hashing the whole tree is spared where no periodic check would use it. The digest then stays
    // empty, which makes checkListing return early.
    const bool listing = m_watcher.listsPeriodically();
    const bool complete = listTree(root, cacheFolder, tree, markers, unknownPaths, mountPoints, refused,
                                   listing ? &digest : nullptr);
    std::lock_guard<std::mutex> lock(m_listedMutex);
    m_listedCache = cacheFolder;
    m_listedDigest = digest;
    return complete;
}

// Static and without access to members, so a scan and the watch thread can each run it on their
// own lists.
bool FileManage::listTree(const std::wstring& root, const std::wstring& cacheFolder, kd::LocalTree& tree,
                          std::vector<std::wstring>& markers, std::vector<std::wstring>* unknownPaths,
                          std::vector<std::wstring>* mountPoints, std::vector<FileFinder::Skipped>* refused,
                          QByteArray* digest) {
    // The finder's constructor asks for record lists; they are not read here, since the results
    // are taken from the tree.
    std::vector<FolderMetaInfo*> noFolders;
    std::vector<FileMetaInfo*> noFiles;
    FileFinder finder(cacheFolder, noFolders, noFiles, markers);
    tree.folders.reserve(kListingReserve);
    tree.files.reserve(kListingReserve);
    const bool complete = finder.FindTree(root.c_str(), tree);
    // Must come before the digest, which hashes the markers in the order they stand.
    std::sort(markers.begin(), markers.end(), kd::PathLess());
    if (unknownPaths) {
        *unknownPaths = finder.incompletePaths();
        // A fifo, socket or device where a synced file was: what the service holds there is
        // neither removed nor replaced.
        const size_t listed = unknownPaths->size();
        for (const FileFinder::Skipped& s : finder.skipped()) {
            if (s.kind == FileFinder::Skipped::Special)
                unknownPaths->push_back(s.path);
        }
        // Appended paths break the order, so the list is sorted again only when some were added.
        if (unknownPaths->size() != listed)
            std::sort(unknownPaths->begin(), unknownPaths->end(), kd::PathLess());
    }
    if (mountPoints)
        *mountPoints = finder.mountPoints();
    // Replaces what the caller's list held. Special entries appear here as well as among the
    // unknown paths; kinds other than these four are left out.
    if (refused) {
        refused->clear();
        for (const FileFinder::Skipped& s : finder.skipped()) {
            if (s.kind == FileFinder::Skipped::TooLong || s.kind == FileFinder::Skipped::InvalidName ||
                s.kind == FileFinder::Skipped::Special || s.kind == FileFinder::Skipped::Link)
                refused->push_back(s);
        }
    }
    if (digest)
        *digest = listingDigest(tree, markers, finder.skipped());
    return complete;
}

// Scans back from the end to the nearest dot or slash: "a/b.txt" with length 7 stops at index 3
// and gives "txt", while "x.d/readme" stops at the slash and counts as having no extension. The
// extension is copied up to the terminating NUL, so the path needs one. Letter case is kept, so
// "TXT" and "txt" are cached apart.
const std::string& CTypeNameCache::getTypeName(const char* path, int length) {
    static const std::string kFile = "文件";
    static const std::string kNone;
    static std::map<std::string, std::string> m_map;
    int at = length - 1;
    while (at >= 0 && path[at] != '.' && path[at] != '/')
        --at;
    if (at < 0 || path[at] == '/')
        return kFile;
    const std::string extension(path + at + 1);
    auto it = m_map.find(extension);
    if (it != m_map.end())
        return it->second;
    static const QMimeDatabase db;
    // MatchExtension goes by the name alone, so the file is not opened and need not exist.
    const QString name =
        db.mimeTypeForFile(QString::fromUtf8(path, length), QMimeDatabase::MatchExtension).comment();
    if (name.isEmpty())
        return kNone;
    // References to map elements stay valid as the map grows, so earlier results remain usable.
    // Empty names returned above are not cached.
    return m_map[extension] = name.toStdString();
}
