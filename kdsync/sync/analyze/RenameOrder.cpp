#include "kdsync/sync/analyze/RenameOrder.h"

#include <QString>

#include <map>
#include <vector>

#include "kdsync/sync/analyze/DependencyAnalyzer.h"
#include "kdutils/PathRules.h"

namespace {

bool isRelocation(TaskType type) {
    return type == UpMoveDir || type == UpRenameDir || type == UpMoveFile || type == UpRenameFile;
}

bool takesPart(TaskType type) {
    return isRelocation(type) || type == UpDelDir || type == UpDelFile;
}

// A path as the service tells names apart: without a folder's trailing '/', letter case aside.
QString nameKey(const std::wstring& path) {
    QString p = QString::fromStdWString(path);
    while (p.endsWith(QLatin1Char('/'))) {
        p.chop(1);
    }
    return p.toCaseFolded();
}

// |d| in two steps: first to |temp| in its old folder, then from there to its target.
void splitThroughFreeName(const UploadTaskDesc& d, const std::wstring& temp, UploadTaskDesc& first,
                          UploadTaskDesc& second) {
    const bool folder = d.type == UpMoveDir || d.type == UpRenameDir;
    std::wstring old = d.oldPath;
    if (folder && !old.empty() && old.back() == L'/') {
        old.pop_back();
    }
    const std::wstring tempPath = getDirPath(old) + temp + (folder ? L"/" : L"");
    if (folder) {
        first = UploadTaskDesc::renameDir(d.groupId, d.id, d.oldPath, temp);
        second = d.type == UpRenameDir ? UploadTaskDesc::renameDir(d.groupId, d.id, tempPath, d.newName)
                                       : UploadTaskDesc::moveDir(d.groupId, tempPath, d.id, d.newPath);
        return;
    }
    first = UploadTaskDesc::renameFile(d.groupId, d.id, d.version, d.oldPath, temp, std::wstring());
    second = d.type == UpRenameFile
                 ? UploadTaskDesc::renameFile(d.groupId, d.id, d.version, tempPath, d.newName, d.newExtension)
                 : UploadTaskDesc::moveFile(d.groupId, tempPath, d.id, d.version, d.newPath);
}

}  // namespace

int orderRenames(UploadTaskList& descs,
                 const std::function<std::wstring(const std::wstring& path)>& freeName) {
    std::vector<size_t> places;
    UploadTaskList items;
    for (size_t i = 0; i < descs.size(); ++i) {
        if (takesPart(descs[i].type)) {
            places.push_back(i);
            items.push_back(descs[i]);
        }
    }
    bool relocations = false;
    for (const UploadTaskDesc& d : items) {
        relocations = relocations || isRelocation(d.type);
    }
    if (!relocations) {
        return 0;
    }
    int broken = 0;
    std::vector<int> order;
    // The second steps of broken cycles: they leave a free name, which only their first steps take.
    std::vector<char> fromFreeName(items.size(), 0);
    // Each round breaks one cycle; there cannot be more cycles than moves and renames.
    const size_t rounds = items.size() + 1;
    for (size_t round = 0; round < rounds; ++round) {
        std::multimap<QString, int> freeing;  // the path an item leaves -> the item
        for (size_t i = 0; i < items.size(); ++i) {
            if (!fromFreeName[i]) {
                freeing.emplace(nameKey(items[i].getRemovePartPath()), int(i));
            }
        }
        std::vector<std::vector<int>> dependencies(items.size());
        for (size_t i = 0; i < items.size(); ++i) {
            if (!isRelocation(items[i].type)) {
                continue;
            }
            const auto range = freeing.equal_range(nameKey(items[i].getAddPartPath()));
            for (auto it = range.first; it != range.second; ++it) {
                if (it->second != int(i)) {
                    dependencies[i].push_back(it->second);
                }
            }
        }
        std::vector<int> cycles;
        DependencyAnalyzer(dependencies, order, cycles).analyze();
        if (cycles.empty() || round + 1 == rounds) {
            break;
        }
        // Only a move or rename waits for another: each cycle holds one. It goes to a free name
        // first; the rest of it then finds its target free.
        const int at = cycles.front();
        UploadTaskDesc first;
        UploadTaskDesc second;
        splitThroughFreeName(items[size_t(at)], freeName(items[size_t(at)].getRemovePartPath()), first,
                             second);
        items[size_t(at)] = second;
        items.insert(items.begin() + at, first);
        fromFreeName[size_t(at)] = 1;
        fromFreeName.insert(fromFreeName.begin() + at, 0);
        ++broken;
    }
    UploadTaskList out;
    out.reserve(descs.size() + size_t(broken));
    size_t next = 0;
    for (size_t i = 0; i < descs.size(); ++i) {
        if (next < places.size() && places[next] == i) {
            out.push_back(items[size_t(order[next++])]);
            if (next == places.size()) {
                // The steps that a broken cycle added go right after the last of them.
                while (next < order.size()) {
                    out.push_back(items[size_t(order[next++])]);
                }
            }
            continue;
        }
        out.push_back(descs[i]);
    }
    descs.swap(out);
    return broken;
}
