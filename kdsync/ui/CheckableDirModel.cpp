/*
 * Keeps the folders below one sync root as a tree of check boxes for a Qt view and turns the boxes
 * into a list of excluded paths. The constructor builds the tree from the folder list, then
 * unchecks the given exclusions; later clicks come in through setData, which sets the subtree
 * first and the ancestors after it. An invalid QModelIndex and the root item stand for each other,
 * and itemOf and indexOf translate between them. The exclusion list relies on the states: Checked
 * and Unchecked speak for a whole subtree, PartiallyChecked means look below.
 */
#include "kdsync/ui/CheckableDirModel.h"

#include <algorithm>
#include <utility>

#include "kdsync/sync/analyze/PathRanges.h"
#include "kdutils/PathRules.h"

DirTreeItem::DirTreeItem(const std::wstring& name, DirTreeItem* parent) : m_parent(parent), m_name(name) {}

// An item owns its children, so deleting the root frees the whole tree. An item deleted alone
// would stay in its parent's list as a dangling pointer.
DirTreeItem::~DirTreeItem() {
    for (auto it = m_children.rbegin(); it != m_children.rend(); ++it)
        delete *it;
}

DirTreeItem* DirTreeItem::child(int row) const {
    if (row < 0 || row >= childCount())
        return nullptr;
    return m_children[static_cast<size_t>(row)];
}

int DirTreeItem::row() const {
    if (!m_parent)
        return 0;
    const auto& siblings = m_parent->m_children;
    const auto it = std::find(siblings.begin(), siblings.end(), this);
    return it == siblings.end() ? 0 : static_cast<int>(it - siblings.begin());
}

int DirTreeItem::childRow(const std::wstring& name) const {
    // The children arrive in path order, which for siblings is the order of their names.
    const QString key = QString::fromStdWString(name);
    // Binary search, which finds a name only while the children are in ascending QString order.
    // appendChild does not sort, so the order comes from the folder list.
    const auto it = std::lower_bound(
        m_children.begin(), m_children.end(), key,
        [](const DirTreeItem* c, const QString& k) { return QString::fromStdWString(c->m_name) < k; });
    if (it == m_children.end() || (*it)->m_name != name)
        return -1;
    return static_cast<int>(it - m_children.begin());
}

QString DirTreeItem::displayName() const {
    QString n = QString::fromStdWString(m_name);
    n.chop(1);
    return n;
}

CheckableDirModel::CheckableDirModel(const std::wstring& syncRoot, const FolderInfoVector& folders,
                                     const std::vector<std::wstring>& excluded, QObject* parent)
    : QAbstractItemModel(parent) {
    setupModelData(syncRoot, folders, excluded);
}

CheckableDirModel::~CheckableDirModel() {
    delete m_root;
}

DirTreeItem* CheckableDirModel::itemOf(const QModelIndex& index) const {
    return index.isValid() ? static_cast<DirTreeItem*>(index.internalPointer()) : m_root;
}

QModelIndex CheckableDirModel::indexOf(DirTreeItem* item) const {
    if (!item || item == m_root)
        return QModelIndex();
    return createIndex(item->row(), 0, item);
}

QModelIndex CheckableDirModel::index(int row, int column, const QModelIndex& parent) const {
    if (!hasIndex(row, column, parent))
        return QModelIndex();
    DirTreeItem* child = itemOf(parent)->child(row);
    return child ? createIndex(row, column, child) : QModelIndex();
}

QModelIndex CheckableDirModel::parent(const QModelIndex& index) const {
    if (!index.isValid())
        return QModelIndex();
    // The parent of a top-level folder is the root item, which indexOf turns into the invalid
    // index that views expect there.
    DirTreeItem* up = itemOf(index)->parent();
    return indexOf(up);
}

int CheckableDirModel::rowCount(const QModelIndex& parent) const {
    if (parent.column() > 0)
        return 0;
    return itemOf(parent)->childCount();
}

int CheckableDirModel::columnCount(const QModelIndex&) const {
    return 1;
}

QVariant CheckableDirModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid())
        return QVariant();
    const DirTreeItem* item = itemOf(index);
    switch (role) {
        case Qt::DisplayRole:
            return item->displayName();
        case Qt::CheckStateRole:
            return item->checkState();
        case Qt::DecorationRole:
            return m_iconProvider.icon(QFileIconProvider::Folder);
        default:
            return QVariant();
    }
}

bool CheckableDirModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid())
        return false;
    if (role != Qt::CheckStateRole)
        return QAbstractItemModel::setData(index, value, role);
    // A value other than Checked, PartiallyChecked included, counts as Unchecked. The order of the
    // next two calls matters, since recalcParentState reads the states of the item and its
    // siblings.
    const int state = value.toInt() == Qt::Checked ? Qt::Checked : Qt::Unchecked;
    setCheckState(index, state);
    recalcParentState(index, state);
    return true;
}

QVariant CheckableDirModel::headerData(int, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole)
        return m_root->displayName();
    return QVariant();
}

Qt::ItemFlags CheckableDirModel::flags(const QModelIndex& index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsAutoTristate;
}

void CheckableDirModel::setupModelData(const std::wstring& syncRoot, const FolderInfoVector& folders,
                                       const std::vector<std::wstring>& excluded) {
    m_root = new DirTreeItem(syncRoot, nullptr);
    // The stack is the chain of open folders from the root down to the last one added. Popping
    // what does not contain |path| leaves its parent on top, which needs parents ahead of their
    // children in the list. With root "/s/" and the entries "/s/a/", "/s/a/b/", "/s/c/", the third
    // pops b and a and goes under the root.
    std::vector<std::pair<std::wstring, DirTreeItem*>> stack{{syncRoot, m_root}};
    for (const auto& folder : folders) {
        if (!folder)
            continue;
        const std::wstring& path = folder->absPath;
        while (!stack.empty() && !isSubPath(path, stack.back().first))
            stack.pop_back();
        if (stack.empty())
            continue;
        // A second entry of the same folder adds nothing.
        if (path == stack.back().first)
            continue;
        DirTreeItem* under = stack.back().second;
        const std::wstring name = getFileName(path) + L"/";
        DirTreeItem* node = nullptr;
        for (int r = 0; r < under->childCount() && !node; ++r) {
            if (under->child(r)->name() == name)
                node = under->child(r);
        }
        if (!node) {
            node = new DirTreeItem(name, under);
            under->appendChild(node);
        }
        stack.emplace_back(path, node);
    }
    for (const std::wstring& e : excluded) {
        // The root itself and paths outside it are passed over. The cut falls between two names
        // only because |syncRoot| ends in '/'.
        if (e.size() > syncRoot.size() && e.compare(0, syncRoot.size(), syncRoot) == 0)
            filter(QModelIndex(), e.substr(syncRoot.size()));
    }
}

// Takes one name off the path per call: "a/b/" leads to child "a/", then to "b/", and with nothing
// left that folder is unchecked. A name that is not in the tree, or a rest without a closing '/',
// ends the walk with no change.
void CheckableDirModel::filter(const QModelIndex& index, const std::wstring& rest) {
    if (rest.empty()) {
        setCheckState(index, Qt::Unchecked);
        recalcParentState(index, Qt::Unchecked);
        return;
    }
    const size_t slash = rest.find(L'/');
    if (slash == std::wstring::npos)
        return;
    const int row = itemOf(index)->childRow(rest.substr(0, slash + 1));
    if (row < 0)
        return;
    filter(this->index(row, 0, index), rest.substr(slash + 1));
}

// Children come before the item, so a listener of itemStateChanged finds the subtree already in
// its new state. The ancestors are left to recalcParentState.
void CheckableDirModel::setCheckState(const QModelIndex& index, int state) {
    DirTreeItem* item = itemOf(index);
    for (int r = item->childCount() - 1; r >= 0; --r) {
        const QModelIndex child = this->index(r, 0, index);
        setCheckState(child, state);
        emit dataChanged(child, child, {Qt::CheckStateRole});
    }
    item->setCheckState(state);
    emit itemStateChanged(item);
}

// Climbs from the changed item. A Checked child makes its parent Checked only if all siblings are
// Checked too; a child in another state makes it PartiallyChecked, even when no child is checked.
// With b and c under a both unchecked, a is partial, and the exclusion list names b and c but not
// a.
void CheckableDirModel::recalcParentState(const QModelIndex& index, int state) {
    QModelIndex at = index;
    int current = state;
    while (at.isValid()) {
        DirTreeItem* up = itemOf(at)->parent();
        if (!up)
            return;
        int next = Qt::PartiallyChecked;
        if (current == Qt::Checked) {
            next = Qt::Checked;
            for (int r = 0; r < up->childCount(); ++r) {
                if (up->child(r)->checkState() != Qt::Checked) {
                    next = Qt::PartiallyChecked;
                    break;
                }
            }
        }
        // The parent keeps its state, so there is nothing new to pass further up.
        if (up->checkState() == next)
            return;
        up->setCheckState(next);
        const QModelIndex upIndex = indexOf(up);
        if (upIndex.isValid())
            emit dataChanged(upIndex, upIndex, {Qt::CheckStateRole});
        // Listeners that sum up the tree (the select button) see the parents' new states too.
        emit itemStateChanged(up);
        at = upIndex;
        current = next;
    }
}

void CheckableDirModel::getExcludedDirList(std::vector<std::wstring>& out) const {
    collectCheckState(m_root, out, std::wstring());
}

// Joins the names from the root down; the root's name is the sync path itself, so the results are
// absolute. An Unchecked folder is listed without its subtree, a Checked one is skipped as a
// whole, and only a partial one is entered.
void CheckableDirModel::collectCheckState(const DirTreeItem* item, std::vector<std::wstring>& out,
                                          const std::wstring& prefix) const {
    if (item->checkState() == Qt::Unchecked) {
        out.push_back(prefix + item->name());
        return;
    }
    if (item->checkState() == Qt::Checked)
        return;
    for (int r = 0; r < item->childCount(); ++r)
        collectCheckState(item->child(r), out, prefix + item->name());
}

void CheckableDirModel::selectAll(DirTreeItem* item) {
    DirTreeItem* at = item ? item : m_root;
    at->setCheckState(Qt::Checked);
    for (int r = 0; r < at->childCount(); ++r)
        selectAll(at->child(r));
}

// The root ends up PartiallyChecked, so collectCheckState goes past it and lists the top-level
// folders instead of the sync folder.
void CheckableDirModel::unSelectAll(DirTreeItem* item) {
    DirTreeItem* at = item ? item : m_root;
    at->setCheckState(Qt::Unchecked);
    for (int r = 0; r < at->childCount(); ++r)
        unSelectAll(at->child(r));
    // The sync folder itself is always kept.
    if (at == m_root)
        at->setCheckState(Qt::PartiallyChecked);
}

bool CheckableDirModel::isSelectedAll(DirTreeItem* item) const {
    const DirTreeItem* at = item ? item : m_root;
    if (at->checkState() != Qt::Checked)
        return false;
    for (int r = 0; r < at->childCount(); ++r) {
        if (!isSelectedAll(at->child(r)))
            return false;
    }
    return true;
}

// Follows the path name by name, as filter does. The root's own path also gives the invalid index,
// so a caller cannot tell it from an unknown folder.
QModelIndex CheckableDirModel::indexOfPath(const std::wstring& absPath) const {
    const std::wstring& rootPath = m_root->name();
    if (absPath.compare(0, rootPath.size(), rootPath) != 0)
        return QModelIndex();
    std::wstring rest = absPath.substr(rootPath.size());
    QModelIndex at;
    while (!rest.empty()) {
        const size_t slash = rest.find(L'/');
        if (slash == std::wstring::npos)
            return QModelIndex();
        const int row = itemOf(at)->childRow(rest.substr(0, slash + 1));
        if (row < 0)
            return QModelIndex();
        at = index(row, 0, at);
        rest.erase(0, slash + 1);
    }
    return at;
}
