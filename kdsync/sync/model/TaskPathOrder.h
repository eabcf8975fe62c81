#pragma once

#include <string>
#include <vector>

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/model/ITask.h"

// Orders indices into a task list by a task path, in UTF-16 code-unit order. With folder paths
// ending in '/', TaskPathLess (by add path, ascending) puts a folder before everything inside it,
// and TaskPathGreater (by remove path, descending) puts everything inside a folder before it.
class KDSYNC_EXPORT TaskPathLess {
public:
    using PathOf = const std::wstring& (ITask::*)() const;

    explicit TaskPathLess(const std::vector<ITask*>* tasks, PathOf path = &ITask::getAddPartPath)
        : m_tasks(tasks), m_path(path) {}
    bool operator()(int a, int b) const;

private:
    const std::vector<ITask*>* m_tasks;
    PathOf m_path;
};

class KDSYNC_EXPORT TaskPathGreater {
public:
    using PathOf = TaskPathLess::PathOf;

    explicit TaskPathGreater(const std::vector<ITask*>* tasks, PathOf path = &ITask::getRemovePartPath)
        : m_tasks(tasks), m_path(path) {}
    bool operator()(int a, int b) const;

private:
    const std::vector<ITask*>* m_tasks;
    PathOf m_path;
};
