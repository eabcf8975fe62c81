/*
 * Compares two tasks by a path read through a member pointer; both indices must be valid in the
 * list.
 */
#include "kdsync/sync/model/TaskPathOrder.h"

#include "kdutils/PathRules.h"

bool TaskPathLess::operator()(int a, int b) const {
    const std::vector<ITask*>& tasks = *m_tasks;
    return kd::pathLess((tasks[a]->*m_path)(), (tasks[b]->*m_path)());
}

bool TaskPathGreater::operator()(int a, int b) const {
    const std::vector<ITask*>& tasks = *m_tasks;
    // Swapped operands, not a negated result: equal paths must compare false both ways.
    return kd::pathLess((tasks[b]->*m_path)(), (tasks[a]->*m_path)());
}
