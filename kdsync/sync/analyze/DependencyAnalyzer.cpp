/*
 * Sorts the tasks depth-first, with a colour per task shared between the outer loop and the
 * visits. Each visit places a task once its dependencies are placed, so appending to the order
 * gives the post-order directly. An index outside the list ends that visit early, while the loop
 * still tries the remaining tasks.
 */
#include "kdsync/sync/analyze/DependencyAnalyzer.h"

#include <cstddef>

namespace {

struct Frame {
    int node;
    std::size_t next;  // the next dependency to look at
    int result;
};

}  // namespace

bool DependencyAnalyzer::analyze() {
    m_order.clear();
    m_cycleNodes.clear();
    if (m_dependencies.empty())
        return false;
    m_colors.assign(m_dependencies.size(), 'W');
    bool result = true;
    for (int k = 0; k < int(m_dependencies.size()); ++k) {
        // Only -2 makes the result false; the -1 of a cycle is let through.
        if (m_colors[size_t(k)] != 'B' && topsort(k) == -2)
            result = false;
    }
    m_colors.clear();
    return result;
}

int DependencyAnalyzer::topsort(int k) {
    const int count = int(m_dependencies.size());
    if (k < 0 || k >= count)
        return -2;
    // An explicit stack instead of recursion: chains of dependencies can be as long as the task
    // list.
    std::vector<Frame> stack;
    stack.push_back(Frame{k, 0, 0});
    m_colors[size_t(k)] = 'G';
    int last = 0;  // the result of the visit that just ended
    while (!stack.empty()) {
        Frame& f = stack.back();
        const std::vector<int>& deps = m_dependencies[size_t(f.node)];
        bool descended = false;
        while (f.next < deps.size()) {
            const int d = deps[f.next++];
            if (d < 0 || d >= count)
                return -2;
            if (m_colors[size_t(d)] == 'B')
                continue;
            // With 0 needing 1 and 1 needing 0, the visit of 1 meets 0 still grey: 1 is listed and
            // placed first, then 0.
            if (m_colors[size_t(d)] == 'G') {
                m_cycleNodes.push_back(f.node);
                f.result = -1;
                break;
            }
            m_colors[size_t(d)] = 'G';
            stack.push_back(Frame{d, 0, 0});
            descended = true;
            break;
        }
        // The push may have moved the frames, so f must be fetched again before further use.
        if (descended)
            continue;
        const int node = f.node;
        last = f.result;
        m_order.push_back(node);
        m_colors[size_t(node)] = 'B';
        stack.pop_back();
        if (!stack.empty())
            stack.back().result = last;
    }
    return last;
}
