#pragma once

// Translation of a server tree (flat lists of folders with parent ids and files with folder ids)
// into local absolute paths under a root folder.

#include <QString>

#include <boost/shared_ptr.hpp>
#include <map>
#include <string>
#include <vector>

#include "kdutils/FileMetaInfo.h"
#include "kdutils/kdutils_global.h"

// True when |name| may become one component of a local path: not empty, not "." or "..", free of
// '/', '\' and NUL, and at most kMaxNameBytes bytes in UTF-8 (the longest name a local file
// system takes). Every name that comes from the service passes this test before it is joined into
// a path; a name that fails it is left out whole, never shortened into another name.
KDUTILS_EXPORT bool isSafeServerName(const std::wstring& name);
constexpr int kMaxNameBytes = 255;

// An ordered map from a key to a position. getIndex of a key not yet held adds it with the next
// position (the number of keys held so far); find only looks.
template <typename Key>
class CIndexHashMap {
public:
    CIndexHashMap() = default;
    CIndexHashMap(const CIndexHashMap&) = default;
    CIndexHashMap& operator=(const CIndexHashMap&) = default;
    virtual ~CIndexHashMap() {}

    int getIndex(const Key& key) {
        const auto it = m_map.find(key);
        if (it != m_map.end()) {
            return it->second;
        }
        const int index = static_cast<int>(m_map.size());
        m_map.emplace(key, index);
        return index;
    }
    void add(const Key& key) { getIndex(key); }
    // Holds |key| at |index|; false (and nothing changes) when the key is already held.
    bool insert(const Key& key, int index) { return m_map.emplace(key, index).second; }
    // The position of |key|, or -1 when it is not held.
    int find(const Key& key) const {
        const auto it = m_map.find(key);
        return it == m_map.end() ? -1 : it->second;
    }
    bool contains(const Key& key) const { return m_map.count(key) != 0; }
    int size() const { return static_cast<int>(m_map.size()); }
    void clear() { m_map.clear(); }

private:
    std::map<Key, int> m_map;
};

// Fills absPath of every folder and file record of a server tree. A folder with pid 0 and a file
// with dirId 0 lie directly in the root.
class KDUTILS_EXPORT CPathTransHelperEx {
public:
    // |root| gets '/' for every '\' and a trailing '/'. The vectors are kept by reference.
    CPathTransHelperEx(const QString& root, std::vector<boost::shared_ptr<FolderMetaInfo>>& folders,
                       std::vector<boost::shared_ptr<FileMetaInfo>>& files);
    CPathTransHelperEx(const CPathTransHelperEx& other);
    ~CPathTransHelperEx();
    CPathTransHelperEx& operator=(const CPathTransHelperEx&) = delete;

    // Fills the paths of all folders, then of all files. True when every record got its path.
    // Records whose path cannot be completed safely get an empty absPath: a folder whose parent
    // is missing, whose parent chain forms a cycle, whose id occurs more than once, or whose name
    // (or that of a folder above it) is not a safe path component; a file in such a folder or in
    // a missing one, or with an unsafe name. The error text then names the first of them (folders
    // first, in vector order).
    bool completePath();
    QString getLastErrMsg() const;
    // After a failed completePath: true when some record lacks its path because the tree itself is
    // incomplete (a missing parent or folder, a cycle, a repeated folder id, no root); false when
    // every record without a path lies at or below a name that fails isSafeServerName, so that the
    // rest of the tree is whole and usable without them.
    bool isTreeIncomplete() const { return m_treeIncomplete; }

private:
    std::vector<boost::shared_ptr<FolderMetaInfo>>& m_folders;
    std::vector<boost::shared_ptr<FileMetaInfo>>& m_files;
    CIndexHashMap<qint64> m_indexMap;
    // Per folder while completing: 0 new, 1 in progress, 2 done, 3 failed, 4 failed for a name.
    std::vector<int> m_states;
    bool m_treeIncomplete = false;
    std::wstring m_root;
    QString m_lastErr;
};
