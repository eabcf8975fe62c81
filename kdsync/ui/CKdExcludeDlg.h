#pragma once

#include <QDialog>
#include <string>
#include <vector>

#include "kdsync/kdsync_global.h"
#include "kdtvsdk/TvRecords.h"
#include "kdutils/FileMetaInfo.h"

class CheckableDirModel;
class DirTreeItem;
class QLabel;
class QPushButton;
class QTreeView;

// The selective-sync window: the folder tree with a check box per folder. exec() returns 1 after
// "应用" (the caller's exclusion list then holds the unchecked folders) and 0 after "取消" or the
// close button (the list is left as it was).
class KDSYNC_EXPORT CKdExcludeDlg : public QDialog {
    Q_OBJECT
public:
    CKdExcludeDlg(QWidget* parent, const std::wstring& syncRoot, FolderInfoVector* folders,
                  std::vector<std::wstring>* excludedDirs);
    ~CKdExcludeDlg() override;

    CheckableDirModel* model() const { return m_model; }
    QTreeView* treeView() const { return m_treeView; }
    QPushButton* showAllButton() const { return m_showAllButton; }
    QPushButton* selectedButton() const { return m_selectedButton; }
    QPushButton* applyButton() const { return m_applyButton; }
    QPushButton* cancelButton() const { return m_cancelButton; }

public slots:
    void treeViewExpandedAll();
    void apply();
    void cancel();
    void onSelectedClick();
    void onItemStateChanged(DirTreeItem* item);

private:
    void updateSelectedText();

    QLabel* m_label = nullptr;
    QTreeView* m_treeView = nullptr;
    QPushButton* m_showAllButton = nullptr;
    QPushButton* m_selectedButton = nullptr;
    QPushButton* m_applyButton = nullptr;
    QPushButton* m_cancelButton = nullptr;
    CheckableDirModel* m_model = nullptr;
    std::wstring m_rootDir;
    bool m_expanded = false;
    std::vector<std::wstring>* m_excludedDirs;
    bool m_allSelected = true;
};
