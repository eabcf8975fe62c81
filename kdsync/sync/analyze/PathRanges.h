#pragma once

// Index ranges over a path-sorted record list, and the walks over them. Every list read here is
// sorted with kd::pathLess (UTF-16 code-unit order) and free of duplicate paths; folder paths end
// in '/'. A path range (first, last) stands for the entries first .. last - 1.

#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

#include "kdsync/kdsync_global.h"
#include "kdutils/FileMetaInfo.h"

struct PathRange {
    int first = 0;
    int last = 0;
};

using FolderList = std::vector<boost::shared_ptr<FolderMetaInfo>>;
using FileList = std::vector<boost::shared_ptr<FileMetaInfo>>;

// The range of the entries whose path begins with |path| (the entry equal to it included).
// Two binary searches. "a/b/" over a/, a/b/, a/b/c/, a/bc/, b/ gives (1, 3).
KDSYNC_EXPORT PathRange getPathRange(const FolderList& folders, const std::wstring& path);
KDSYNC_EXPORT PathRange getPathRange(const FileList& files, const std::wstring& path);

// True when |path| is listed in |paths| or lies below one of its folders (sorted with
// kd::pathLess, folders ending in '/').
KDSYNC_EXPORT bool isAtOrBelowAny(const std::wstring& path, const std::vector<std::wstring>& paths);

// True when |path| equals |parent| or lies inside it, comparing whole components: "a/b/x" and
// "a/b/" are inside "a/b/" and inside "a/b", "a/bc/" is inside neither.
KDSYNC_EXPORT bool isSubPath(const std::wstring& path, const std::wstring& parent);

// True when |path| lies strictly inside the folder |root| (ending in '/').
KDSYNC_EXPORT bool isInsideRoot(const std::wstring& path, const std::wstring& root);

// A forward walk over records of type T.
template <class T>
class RecordCursor {
public:
    virtual ~RecordCursor() = default;
    virtual bool atEnd() const = 0;
    virtual const boost::shared_ptr<T>& current() const = 0;
    virtual void advance() = 0;
};

// Walks the entries of one range of a list.
template <class T>
class RangeIterator : public RecordCursor<T> {
public:
    RangeIterator(const PathRange& range, const std::vector<boost::shared_ptr<T>>& list)
        : m_list(&list), m_range(range), m_index(range.first) {}

    bool atEnd() const override { return m_index >= m_range.last || m_index >= int(m_list->size()); }
    const boost::shared_ptr<T>& current() const override { return (*m_list)[size_t(m_index)]; }
    void advance() override { ++m_index; }

private:
    const std::vector<boost::shared_ptr<T>>* m_list;
    PathRange m_range;
    int m_index;
};

// Walks a whole list except the entries inside |ranges| (ascending and disjoint).
template <class T>
class RangeSkipIterator : public RecordCursor<T> {
public:
    RangeSkipIterator(const std::vector<PathRange>& ranges, const std::vector<boost::shared_ptr<T>>& list)
        : m_list(&list), m_ranges(&ranges) {
        skip();
    }

    bool atEnd() const override { return m_index >= int(m_list->size()); }
    const boost::shared_ptr<T>& current() const override { return (*m_list)[size_t(m_index)]; }
    void advance() override {
        ++m_index;
        skip();
    }

private:
    void skip() {
        while (m_range < m_ranges->size() && m_index >= (*m_ranges)[m_range].first) {
            if (m_index < (*m_ranges)[m_range].last)
                m_index = (*m_ranges)[m_range].last;
            ++m_range;
        }
    }

    const std::vector<boost::shared_ptr<T>>* m_list;
    const std::vector<PathRange>* m_ranges;
    size_t m_range = 0;
    int m_index = 0;
};
