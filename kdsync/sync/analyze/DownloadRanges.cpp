/*
 * Compares paths as plain, case-sensitive strings and accepts a match only at a '/' boundary.
 * Nothing is normalised, so callers must pass paths in one consistent form.
 */
#include "kdsync/sync/analyze/DownloadRanges.h"

#include <algorithm>

#include "kdutils/PathRules.h"

namespace download {

bool isSubPath(const std::wstring& path, const std::wstring& parent) {
    if (path.size() < parent.size() || path.compare(0, parent.size(), parent) != 0)
        return false;
    // An empty parent contains only the empty path.
    if (path.size() == parent.size() || parent.empty())
        return !parent.empty() || path.empty();
    // The path is longer than the parent here, so the index is valid.
    return parent.back() == L'/' || path[parent.size()] == L'/';
}

bool isAtOrBelowAny(const std::wstring& path, const std::vector<std::wstring>& paths) {
    // The binary search needs the list sorted by this same comparison.
    const auto listed = [&paths](const std::wstring& p) {
        return std::binary_search(paths.begin(), paths.end(), p, kd::PathLess());
    };
    if (listed(path))
        return true;
    // Each folder above |path| (and a folder path itself) ends at one of its '/'.
    for (size_t i = path.find(L'/'); i != std::wstring::npos; i = path.find(L'/', i + 1)) {
        // For "a/b/c" this tries "a/", then "a/b/".
        if (listed(path.substr(0, i + 1)))
            return true;
    }
    return false;
}

bool isInsideRoot(const std::wstring& path, const std::wstring& root) {
    // The strict size test keeps the root itself out.
    return !root.empty() && root.back() == L'/' && path.size() > root.size() &&
           path.compare(0, root.size(), root) == 0;
}

}  // namespace download
