/*
 * Finds, by binary search, the block of a path-sorted record list that shares a path prefix, and
 * answers containment questions about single paths. The two getPathRange overloads share one
 * template, and nothing here keeps state or checks the order. A list sorted by anything but
 * kd::pathLess gives wrong ranges without an error.
 */
#include "kdsync/sync/analyze/PathRanges.h"

#include <algorithm>

#include "kdutils/PathRules.h"

namespace {

bool startsWith(const std::wstring& text, const std::wstring& prefix) {
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin());
}

// In UTF-16 order, the paths that begin with |path| follow it without a gap: a lower bound
// finds the first, and from there the prefix test is true up to the end of the block.
template <class T>
PathRange rangeOf(const std::vector<boost::shared_ptr<T>>& list, const std::wstring& path) {
    // The prefix is plain text, so a trailing '/' matters: over a/, a/b/, a/b/c/, a/bc/, b/ the
    // path "a/b" gives (1, 4) and takes in a/bc/. A prefix that no entry has gives an empty range,
    // an empty path the whole list.
    const auto first = std::lower_bound(list.begin(), list.end(), path,
                                        [](const boost::shared_ptr<T>& entry, const std::wstring& p) {
                                            return kd::pathLess(entry->absPath, p);
                                        });
    const auto last = std::partition_point(first, list.end(), [&path](const boost::shared_ptr<T>& entry) {
        return startsWith(entry->absPath, path);
    });
    return PathRange{int(first - list.begin()), int(last - list.begin())};
}

}  // namespace

PathRange getPathRange(const FolderList& folders, const std::wstring& path) {
    return rangeOf(folders, path);
}

PathRange getPathRange(const FileList& files, const std::wstring& path) {
    return rangeOf(files, path);
}

bool isAtOrBelowAny(const std::wstring& path, const std::vector<std::wstring>& paths) {
    if (paths.empty())
        return false;
    return std::binary_search(paths.begin(), paths.end(), path, kd::PathLess()) ||
           isPathExcluded(path, paths);
}

bool isSubPath(const std::wstring& path, const std::wstring& parent) {
    if (path.size() < parent.size() || path.compare(0, parent.size(), parent) != 0)
        return false;
    // Two empty paths count as equal; an empty parent holds no other path.
    if (path.size() == parent.size() || parent.empty())
        return !parent.empty() || path.empty();
    return parent.back() == L'/' || path[parent.size()] == L'/';
}

bool isInsideRoot(const std::wstring& path, const std::wstring& root) {
    return !root.empty() && root.back() == L'/' && path.size() > root.size() &&
           path.compare(0, root.size(), root) == 0;
}
