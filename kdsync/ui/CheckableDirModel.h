#pragma once

// The folder tree of selective sync: one check box per folder, the unchecked folders forming the
// exclusion list. Folders and exclusions are absolute paths with '/' separators and a trailing
// '/'. GUI thread only.

#include <QAbstractItemModel>
#include <QFileIconProvider>
#include <string>
#include <vector>

#include "kdsync/kdsync_global.h"
#include "kdtvsdk/TvRecords.h"
#include "kdutils/FileMetaInfo.h"

class KDSYNC_EXPORT DirTreeItem {
public:
    DirTreeItem(const std::wstring& name, DirTreeItem* parent);
    ~DirTreeItem();
    DirTreeItem(const DirTreeItem&) = delete;
    DirTreeItem& operator=(const DirTreeItem&) = delete;

    DirTreeItem* child(int row) const;
    int childCount() const { return static_cast<int>(m_children.size()); }
    // The position in the parent's children; 0 for the root.
    int row() const;
    // The position of the child named exactly |name| (ending in '/'), or -1.
    int childRow(const std::wstring& name) const;
    DirTreeItem* parent() const { return m_parent; }
    const std::wstring& name() const { return m_name; }
    // The name without its trailing '/'.
    QString displayName() const;
    int checkState() const { return m_checkState; }
    void setCheckState(int state) { m_checkState = state; }
    void appendChild(DirTreeItem* child) { m_children.push_back(child); }

private:
    std::vector<DirTreeItem*> m_children;
    DirTreeItem* m_parent;
    std::wstring m_name;
    int m_checkState = Qt::Checked;
};

class KDSYNC_EXPORT CheckableDirModel : public QAbstractItemModel {
    Q_OBJECT
public:
    CheckableDirModel(const std::wstring& syncRoot, const FolderInfoVector& folders,
                      const std::vector<std::wstring>& excluded, QObject* parent = nullptr);
    ~CheckableDirModel() override;

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& index) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // Appends the unchecked folders (a folder stands for its subtree); does not clear |out|.
    void getExcludedDirList(std::vector<std::wstring>& out) const;
    // From |item| (the root when null), without signals.
    void selectAll(DirTreeItem* item = nullptr);
    void unSelectAll(DirTreeItem* item = nullptr);
    bool isSelectedAll(DirTreeItem* item = nullptr) const;

    DirTreeItem* rootItem() const { return m_root; }
    // The index of the folder |absPath|, or an invalid index.
    QModelIndex indexOfPath(const std::wstring& absPath) const;

signals:
    // After the state of |item| was set, by a click on it or on one of its descendants.
    void itemStateChanged(DirTreeItem* item);

private:
    void setupModelData(const std::wstring& syncRoot, const FolderInfoVector& folders,
                        const std::vector<std::wstring>& excluded);
    void setCheckState(const QModelIndex& index, int state);
    void recalcParentState(const QModelIndex& index, int state);
    void filter(const QModelIndex& index, const std::wstring& rest);
    void collectCheckState(const DirTreeItem* item, std::vector<std::wstring>& out,
                           const std::wstring& prefix) const;
    DirTreeItem* itemOf(const QModelIndex& index) const;
    QModelIndex indexOf(DirTreeItem* item) const;

    DirTreeItem* m_root = nullptr;
    QFileIconProvider m_iconProvider;
};
