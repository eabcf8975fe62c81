/*
 * Keeps process-wide sets of refused paths and of removals, and takes the refused ones out of a
 * listing. After add has entered a path, takeOut moves matching entries to the out lists, and
 * forgets a path that is no longer listed or, for a file, may have changed. Removals are a
 * separate set, which heldRemovals prunes against the listing. Every method but instance locks the
 * one mutex, which is not recursive, so none may call another while holding it.
 */
#include "kdsync/sync/analyze/RefusedUploads.h"

#include <algorithm>
#include <set>
#include <vector>

#include "kdsync/sync/analyze/UploadTaskAnalyzer.h"
#include "kdutils/PathRules.h"

RefusedUploads& RefusedUploads::instance() {
    static RefusedUploads refused;
    return refused;
}

void RefusedUploads::add(const std::wstring& path) {
    if (path.empty()) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Adding a path again replaces its entry, so a stamp recorded earlier is dropped.
    m_items[path] = Item();
}

bool RefusedUploads::covers(const std::wstring& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& item : m_items) {
        const std::wstring& refused = item.first;
        // back() is valid here because add lets no empty path in.
        if (path == refused || (refused.back() == L'/' && path.compare(0, refused.size(), refused) == 0)) {
            return true;
        }
    }
    return false;
}

void RefusedUploads::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_items.clear();
    m_removals.clear();
}

void RefusedUploads::addRemoval(const std::wstring& path) {
    if (path.empty()) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_removals.insert(path);
}

std::vector<std::wstring> RefusedUploads::heldRemovals(const FolderList& folders, const FileList& files) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto listed = [&](const std::wstring& path) {
        const auto same = [&path](const auto& entry) { return entry->absPath == path; };
        return path.back() == L'/' ? std::any_of(folders.begin(), folders.end(), same)
                                   : std::any_of(files.begin(), files.end(), same);
    };
    std::vector<std::wstring> held;
    for (auto it = m_removals.begin(); it != m_removals.end();) {
        if (listed(*it)) {
            it = m_removals.erase(it);  // back again: an ordinary item
        } else {
            held.push_back(*it);
            ++it;
        }
    }
    // The order that a binary search such as the one in isAtOrBelowAny needs.
    std::sort(held.begin(), held.end(), kd::PathLess());
    return held;
}

void RefusedUploads::takeOut(FolderList& folders, FileList& files, FolderList& outFolders,
                             FileList& outFiles) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_items.empty()) {
        return;
    }
    std::vector<std::wstring> refusedFolders;
    for (const auto& item : m_items) {
        if (!item.first.empty() && item.first.back() == L'/') {
            refusedFolders.push_back(item.first);
        }
    }
    std::sort(refusedFolders.begin(), refusedFolders.end(), kd::PathLess());
    std::set<std::wstring> listed;

    FolderList keptFolders;
    for (auto& folder : folders) {
        if (isAtOrBelowAny(folder->absPath, refusedFolders)) {
            listed.insert(folder->absPath);
            outFolders.push_back(folder);
        } else {
            keptFolders.push_back(folder);
        }
    }
    FileList keptFiles;
    for (auto& file : files) {
        // Folders have no stamp test: a refused folder stays out, with all below it, as long as it
        // is listed. Its files are not entered in |listed|, so a separate entry for one of them is
        // dropped at the end and the folder's entry alone covers it.
        if (isAtOrBelowAny(file->absPath, refusedFolders)) {
            outFiles.push_back(file);
            continue;
        }
        const auto item = m_items.find(file->absPath);
        if (item == m_items.end()) {
            keptFiles.push_back(file);
            continue;
        }
        Item& refused = item->second;
        // The first pass that meets the file only records its stamp; a second with the same stamp
        // still holds it back, and a later one with a changed stamp lets it through.
        if (!refused.seen) {
            refused = Item{true, file->stamp()};
        } else if (mayHaveChanged(file->stamp(), refused.stamp)) {
            m_items.erase(item);  // changed since: it is tried again
            keptFiles.push_back(file);
            continue;
        }
        listed.insert(file->absPath);
        outFiles.push_back(file);
    }
    // A path missing from this listing is forgotten, so the lists passed in must be complete:
    // empty ones would drop every entry.
    for (auto it = m_items.begin(); it != m_items.end();) {
        it = listed.count(it->first) != 0 ? std::next(it) : m_items.erase(it);
    }
    folders.swap(keptFolders);
    files.swap(keptFiles);
}

bool RefusedUploads::isEmpty() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_items.empty() && m_removals.empty();
}
