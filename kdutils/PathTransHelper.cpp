#include "kdutils/PathTransHelper.h"

#include <set>

bool isSafeServerName(const std::wstring& name) {
    if (name.empty() || name == L"." || name == L"..") {
        return false;
    }
    // '\\' is refused like '/': the service's other clients take it for a separator.
    if (name.find_first_of(std::wstring(L"/\\\0", 3)) != std::wstring::npos) {
        return false;
    }
    // The whole name, whatever it holds (QString::fromStdWString keeps the length).
    return QString::fromStdWString(name).toUtf8().size() <= kMaxNameBytes;
}

namespace {

enum FolderState { kNew = 0, kInProgress = 1, kDone = 2, kFailed = 3, kFailedName = 4 };

std::wstring normalisedRoot(const QString& root) {
    std::wstring r = root.toStdWString();
    for (wchar_t& c : r) {
        if (c == L'\\') {
            c = L'/';
        }
    }
    if (r.empty() || r.back() != L'/') {
        r += L'/';
    }
    return r;
}

}  // namespace

CPathTransHelperEx::CPathTransHelperEx(const QString& root,
                                       std::vector<boost::shared_ptr<FolderMetaInfo>>& folders,
                                       std::vector<boost::shared_ptr<FileMetaInfo>>& files)
    : m_folders(folders), m_files(files), m_root(root.isEmpty() ? std::wstring() : normalisedRoot(root)) {}

CPathTransHelperEx::CPathTransHelperEx(const CPathTransHelperEx& other)
    : m_folders(other.m_folders),
      m_files(other.m_files),
      m_indexMap(other.m_indexMap),
      m_root(other.m_root),
      m_lastErr(other.m_lastErr) {}

CPathTransHelperEx::~CPathTransHelperEx() = default;

QString CPathTransHelperEx::getLastErrMsg() const {
    return m_lastErr;
}

bool CPathTransHelperEx::completePath() {
    const QString rootText = QString::fromStdWString(m_root);
    // An empty root would put every path at the top of the file system.
    const bool rootValid = !m_root.empty();
    const int count = static_cast<int>(m_folders.size());
    bool allDone = true;

    // Position of every folder id; an id held by several folders leaves all of them unplaced.
    m_indexMap.clear();
    std::set<qint64> duplicates;
    for (int j = 0; j < count; ++j) {
        if (!m_indexMap.insert(m_folders[j]->id, j)) {
            duplicates.insert(m_folders[j]->id);
        }
    }

    m_states.assign(count, kNew);
    m_treeIncomplete = !rootValid;
    std::vector<int> chain;
    for (int j = 0; j < count; ++j) {
        if (m_states[j] != kNew) {
            continue;
        }
        // Walk up the parent links to a completed folder or the root, then complete the chain
        // downwards; no recursion, so that deep trees cannot exhaust the stack.
        chain.clear();
        std::wstring base;
        bool ok = false;
        // Why the chain failed: an unsafe name at or above it, or an incomplete tree.
        int failure = kFailed;
        int cur = j;
        for (;;) {
            const int state = m_states[cur];
            if (state == kDone) {
                base = m_folders[cur]->absPath;
                ok = true;
                break;
            }
            if (state != kNew) {
                // A failed ancestor passes its reason on; one in progress closes a cycle.
                failure = state == kFailedName ? kFailedName : kFailed;
                break;
            }
            m_states[cur] = kInProgress;
            chain.push_back(cur);
            const FolderMetaInfo& f = *m_folders[cur];
            if (!rootValid || duplicates.count(f.id) != 0) {
                break;
            }
            if (!isSafeServerName(f.name)) {
                failure = kFailedName;
                break;
            }
            if (f.pid == 0) {
                base = m_root;
                ok = true;
                break;
            }
            const int parent = m_indexMap.find(f.pid);
            if (parent < 0) {
                break;
            }
            cur = parent;
        }
        if (ok) {
            for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
                FolderMetaInfo& f = *m_folders[*it];
                base += f.name;
                base += L'/';
                f.absPath = base;
                m_states[*it] = kDone;
            }
            continue;
        }
        for (int index : chain) {
            m_states[index] = failure;
            m_folders[index]->absPath.clear();
        }
        if (failure == kFailed) {
            m_treeIncomplete = true;
        }
        if (allDone) {
            const FolderMetaInfo& f = *m_folders[j];
            m_lastErr = QString::fromUtf8("无法补全文件夹\"%1\"的路径, ID: %2, 根目录: %3")
                            .arg(QString::fromStdWString(f.name), QString::number(f.id), rootText);
        }
        allDone = false;
    }

    for (const boost::shared_ptr<FileMetaInfo>& file : m_files) {
        FileMetaInfo& f = *file;
        std::wstring name = f.fileName;
        if (!f.extension.empty()) {
            name += L'.';
            name += f.extension;
        }
        bool ok = false;
        bool nameRefused = false;
        std::wstring path;
        if (!isSafeServerName(name)) {
            nameRefused = true;
        } else if (f.dirId == 0) {
            ok = rootValid;
            path = m_root + name;
        } else {
            const int folder = m_indexMap.find(f.dirId);
            ok = folder >= 0 && m_states[folder] == kDone;
            nameRefused = folder >= 0 && m_states[folder] == kFailedName;
            if (ok) {
                path = m_folders[folder]->absPath + name;
            }
        }
        if (ok) {
            f.absPath = path;
            continue;
        }
        if (!nameRefused || !rootValid) {
            m_treeIncomplete = true;
        }
        f.absPath.clear();
        if (allDone) {
            m_lastErr = QString::fromUtf8("无法补全文件\"%1\"的路径, ID: %2, 根目录: %3")
                            .arg(QString::fromStdWString(f.fileName), QString::number(f.id), rootText);
        }
        allDone = false;
    }

    m_states.clear();
    m_states.shrink_to_fit();
    return allDone;
}
