#pragma once

// Topological order of a task list: every task comes after the tasks it depends on. A depth-first
// search in index order; the order is its post-order. A cycle does not stop the sort: the task
// at which it is met is placed without its remaining dependencies (they follow later) and is
// listed in the cycle list.

#include <vector>

#include "kdsync/kdsync_global.h"

class KDSYNC_EXPORT DependencyAnalyzer {
public:
    // |dependencies|[k] holds the indices of the tasks that must run before task k. The three
    // vectors belong to the caller.
    DependencyAnalyzer(const std::vector<std::vector<int>>& dependencies, std::vector<int>& order,
                       std::vector<int>& cycleNodes)
        : m_dependencies(dependencies), m_order(order), m_cycleNodes(cycleNodes) {}

    // Empties |order| and |cycleNodes| and fills them. False when there is no task or a
    // dependency names an index outside the task list; true otherwise, also after a cycle.
    bool analyze();

protected:
    // Visits task |k| and what it depends on: 0 normally, -1 when the last step of the visit met
    // a task on the current path, -2 for an index outside the task list (that task and those
    // waiting for it stay unplaced).
    int topsort(int k);

private:
    const std::vector<std::vector<int>>& m_dependencies;
    std::vector<int>& m_order;
    std::vector<int>& m_cycleNodes;
    std::vector<char> m_colors;  // 'W' not visited, 'G' on the current path, 'B' placed
};
