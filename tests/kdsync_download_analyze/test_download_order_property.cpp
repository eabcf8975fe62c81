/*
 * Tests the task order on random trees. Each round builds a tree, changes a copy of it, and hands
 * the first to the analyzer as the recorded state and the second as the server's. The tasks are
 * then replayed in order on a model of the local folder, which checks the conditions of each step
 * before changing its set of paths. At the end that set must equal the paths of the changed tree.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "download_fixtures.h"
#include "kdsync/sync/analyze/DownloadTaskAnalyzer.h"
#include "kdutils/PathRules.h"

using namespace download_test;

namespace {

// One file or folder, linked to its parent by id, so that moving a folder changes one pid and the
// paths below it follow.
struct Node {
    qint64 id;
    qint64 pid;  // 0: directly in the root
    std::wstring name;
    bool dir;
    qint64 version;
};

using Tree = std::map<qint64, Node>;

// Climbs through the parents to the root, so file o2 in folder o1 gives /s/o1/o2. Every parent has
// to be in the tree, as at() throws otherwise, and a loop of parents would never end.
std::wstring pathOf(const Tree& t, qint64 id) {
    const Node& n = t.at(id);
    const std::wstring base = n.pid == 0 ? std::wstring(L"/s/") : pathOf(t, n.pid);
    return base + n.name + (n.dir ? L"/" : L"");
}

// A node counts as inside itself, which both the move check and the subtree delete rely on.
bool isInside(const Tree& t, qint64 id, qint64 folder) {
    for (qint64 cur = id; cur != 0; cur = t.at(cur).pid)
        if (cur == folder)
            return true;
    return false;
}

// The root's 0 always comes first, so the list is never empty and pick() has something to choose
// from.
std::vector<qint64> dirsOf(const Tree& t) {
    std::vector<qint64> out{0};
    for (const auto& e : t)
        if (e.second.dir)
            out.push_back(e.first);
    return out;
}

// The local folder as a set of paths, and the checks each task makes before it could run.
class FsModel {
public:
    explicit FsModel(std::set<std::wstring> paths) : m_paths(std::move(paths)) {}

    void apply(const DownloadTaskDesc& d) {
        const std::wstring& from = d.getRemovePartPath();
        const std::wstring& to = d.getAddPartPath();
        switch (d.type) {
            case DownAddDir:
            case DownAddFile:
                expectParent(to);
                EXPECT_EQ(m_paths.count(to), 0u) << "target taken: " << u8(to);
                m_paths.insert(to);
                break;
            // Only the presence of the file is checked; the model holds no content, so the set
            // stays as it is.
            case DownModifyFile:
                EXPECT_EQ(m_paths.count(to), 1u) << "file to replace missing: " << u8(to);
                break;
            case DownDelFile:
                EXPECT_EQ(m_paths.erase(from), 1u) << "file to delete missing: " << u8(from);
                break;
            case DownDelDir: {
                EXPECT_EQ(m_paths.count(from), 1u) << "folder to delete missing: " << u8(from);
                // Paths inside a folder start with its path and sort right after it, so looking at
                // the next entry is enough. After /s/a/ comes /s/a/x if the folder holds x, or
                // something like /s/b if it is empty.
                const auto below = m_paths.upper_bound(from);
                EXPECT_TRUE(below == m_paths.end() || below->compare(0, from.size(), from) != 0)
                    << "folder not empty: " << u8(from) << " holds " << u8(*below);
                m_paths.erase(from);
                break;
            }
            default: {  // moves and renames
                EXPECT_EQ(m_paths.count(from), 1u) << "source missing: " << u8(from);
                expectParent(to);
                EXPECT_EQ(m_paths.count(to), 0u) << "target taken: " << u8(to);
                // The new paths are gathered separately and inserted after the loop, so the walk
                // cannot run into entries it has just moved.
                std::set<std::wstring> moved;
                // For a folder this takes the whole run of paths beginning with it; for a file,
                // the file alone, so moving /s/f leaves /s/f2 in place.
                for (auto it = m_paths.lower_bound(from);
                     it != m_paths.end() &&
                     (*it == from || (from.back() == L'/' && it->compare(0, from.size(), from) == 0));) {
                    // Swaps the leading part: with /s/a/ moved to /s/b/, /s/a/x becomes /s/b/x.
                    moved.insert(to + it->substr(from.size()));
                    it = m_paths.erase(it);
                }
                m_paths.insert(moved.begin(), moved.end());
            }
        }
    }

    const std::set<std::wstring>& paths() const { return m_paths; }

private:
    void expectParent(const std::wstring& path) {
        const std::wstring parent = getDirPath(path);
        // The root is accepted by name because it is not itself an entry of the set.
        EXPECT_TRUE(parent == L"/s/" || m_paths.count(parent) == 1) << "no parent folder for " << u8(path);
    }

    std::set<std::wstring> m_paths;
};

}  // namespace

// Random trees and random server changes: applied in the produced order, every task finds its
// parent folder and a free target, folders are empty when deleted, and the result is the
// server's tree.
TEST(DownloadOrder, RandomChangesApplyInOrder) {
    // The fixed seed makes a failing round come back on the next run with the same standard
    // library.
    std::mt19937 rng(12345);
    int checked = 0;
    for (int round = 0; round < 300; ++round) {
        Tree before;
        qint64 nextId = 1;
        // Shared by all names of a round, so no two nodes get the same name.
        int nextName = 0;
        // Needs n of at least 1, since n - 1 would wrap around for 0.
        const auto pick = [&rng](size_t n) {
            return size_t(std::uniform_int_distribution<size_t>(0, n - 1)(rng));
        };
        for (int k = 0; k < 12; ++k) {
            // Taken before the new node is inserted, so a parent is always an older folder and the
            // tree starts without loops.
            const std::vector<qint64> dirs = dirsOf(before);
            const qint64 id = nextId++;
            before[id] =
                Node{id, dirs[pick(dirs.size())], L"o" + std::to_wstring(nextName++), pick(2) == 0, 1};
        }
        Tree after = before;
        for (int k = 0; k < 5; ++k) {
            std::vector<qint64> ids;
            for (const auto& e : after)
                ids.push_back(e.first);
            // Earlier deletes may have emptied the tree, leaving nothing to pick.
            if (ids.empty())
                break;
            Node& n = after[ids[pick(ids.size())]];
            switch (pick(5)) {
                case 0:
                    n.name = L"n" + std::to_wstring(nextName++);
                    break;
                case 1: {
                    const std::vector<qint64> dirs = dirsOf(after);
                    const qint64 target = dirs[pick(dirs.size())];
                    // Moving a folder into itself or below itself would make a loop of parents
                    // that pathOf() could not leave.
                    if (target == 0 || !isInside(after, target, n.id))
                        n.pid = target;
                    break;
                }
                case 2: {
                    const qint64 gone = n.id;
                    // Collected first and erased afterwards, because isInside() climbs through
                    // parents that must still be there. Erasing also ends the life of n, which is
                    // why its id was copied.
                    std::vector<qint64> drop;
                    for (const auto& e : after)
                        if (isInside(after, e.first, gone))
                            drop.push_back(e.first);
                    for (qint64 id : drop)
                        after.erase(id);
                    break;
                }
                case 3: {
                    const std::vector<qint64> dirs = dirsOf(after);
                    const qint64 id = nextId++;
                    after[id] = Node{id, dirs[pick(dirs.size())], L"a" + std::to_wstring(nextName++),
                                     pick(2) == 0, 1};
                    break;
                }
                default:
                    if (!n.dir)
                        n.version++;
            }
        }
        // Scenarios that reuse a path (swaps and take-overs) are covered by the tables.
        std::map<std::wstring, qint64> oldPaths;
        for (const auto& e : before)
            oldPaths[pathOf(before, e.first)] = e.first;
        bool reused = false;
        for (const auto& e : after) {
            const auto it = oldPaths.find(pathOf(after, e.first));
            reused = reused || (it != oldPaths.end() && it->second != e.first);
        }
        if (reused)
            continue;

        FolderList sf, rf;
        FileList sfl, rfl;
        std::set<std::wstring> local;
        for (const auto& e : before) {
            const Node& n = e.second;
            const std::wstring p = pathOf(before, n.id);
            local.insert(p);
            if (n.dir)
                rf.push_back(rdir(n.id, n.pid, n.name, p));
            else
                rfl.push_back(rfile(n.id, n.pid, n.name, L"", p, n.version));
        }
        std::set<std::wstring> expected;
        for (const auto& e : after) {
            const Node& n = e.second;
            expected.insert(pathOf(after, n.id));
            if (n.dir)
                sf.push_back(sdir(n.id, n.pid, n.name));
            else
                sfl.push_back(sfile(n.id, n.pid, n.name, L"", n.version));
        }
        // Rounds whose changed tree is empty are left out.
        if (sf.empty() && sfl.empty())
            continue;
        DownloadTaskAnalyzer analyzer(sf, sfl, rf, rfl, 1, L"/s/");
        DownloadTaskList out;
        analyzer.getTask(out);
        // The round number and the full task list go into the trace, so a failed check shows the
        // order that led to it.
        std::string listing = "round " + std::to_string(round) + ":";
        for (const auto& t : out)
            listing += "\n  " + text(t);
        SCOPED_TRACE(listing);
        FsModel fs(local);
        for (const auto& t : out)
            fs.apply(t);
        // Compares paths only, so new content left for a later pass after a rename or move does
        // not count as a difference.
        EXPECT_EQ(fs.paths(), expected);
        ++checked;
    }
    // Keeps the test from passing when too many of the 300 rounds were skipped.
    EXPECT_GT(checked, 100);
}
