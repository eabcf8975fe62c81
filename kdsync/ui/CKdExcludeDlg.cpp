/*
 * Shows the synced folders as a checkable tree and turns the boxes left unchecked into the
 * caller's exclusion list. The constructor builds the form, fills a CheckableDirModel from the two
 * lists and wires the buttons. From then on the check states live in the model, and the dialog
 * keeps two flags, m_allSelected and m_expanded, which decide what the toggle buttons do next and
 * what they say. The caller's list is written only in apply(), so its pointer must stay valid for
 * as long as the dialog can be applied.
 */
#include "kdsync/ui/CKdExcludeDlg.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QTreeView>

#include "kdsync/core/tray/TrayArtwork.h"
#include "kdsync/ui/CheckableDirModel.h"
#include "kdsync/ui/internal/FormParts.h"

CKdExcludeDlg::CKdExcludeDlg(QWidget* parent, const std::wstring& syncRoot, FolderInfoVector* folders,
                             std::vector<std::wstring>* excludedDirs)
    : QDialog(parent), m_rootDir(syncRoot), m_excludedDirs(excludedDirs) {
    setObjectName(QStringLiteral("CKdExcludeDlg"));
    resize(384, 432);
    setWindowTitle(QStringLiteral("选择性同步"));
    kdform::useFormFont(this);

    auto* grid = new QGridLayout(this);
    grid->setObjectName(QStringLiteral("gridLayout"));
    grid->setSpacing(6);
    grid->setContentsMargins(11, 11, 11, 11);
    m_label = new QLabel(QStringLiteral("只有勾选的目录才会与这台机器同步"), this);
    m_label->setObjectName(QStringLiteral("label"));
    grid->addWidget(m_label, 0, 0);

    m_treeView = new QTreeView(this);
    m_treeView->setObjectName(QStringLiteral("excludeDirTreeView"));
    m_treeView->setRootIsDecorated(true);
    m_treeView->setItemsExpandable(true);
    m_treeView->setAnimated(true);
    m_treeView->setExpandsOnDoubleClick(false);
    m_treeView->header()->setVisible(false);
    grid->addWidget(m_treeView, 1, 0);

    auto* row = new QHBoxLayout();
    row->setSpacing(6);
    m_showAllButton = new QPushButton(QStringLiteral("显示子目录"), this);
    m_showAllButton->setObjectName(QStringLiteral("showAllButton"));
    m_selectedButton = new QPushButton(QStringLiteral("取消全选"), this);
    m_selectedButton->setObjectName(QStringLiteral("selectedButton"));
    m_applyButton = new QPushButton(QStringLiteral("应用"), this);
    m_applyButton->setObjectName(QStringLiteral("applyButton"));
    m_cancelButton = new QPushButton(QStringLiteral("取消"), this);
    m_cancelButton->setObjectName(QStringLiteral("cancelButton"));
    row->addWidget(m_showAllButton);
    row->addWidget(m_selectedButton);
    row->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    row->addWidget(m_applyButton);
    row->addWidget(m_cancelButton);
    grid->addLayout(row, 2, 0);

    setWindowIcon(TrayArtwork::icon(QStringLiteral("logo.png")));
    // A null list counts as an empty one. The empty defaults are static, so they outlive the model
    // even if it keeps a reference to them.
    static const FolderInfoVector noFolders;
    static const std::vector<std::wstring> noExclusions;
    m_model = new CheckableDirModel(syncRoot, folders ? *folders : noFolders,
                                    excludedDirs ? *excludedDirs : noExclusions, nullptr);
    m_treeView->setModel(m_model);
    m_treeView->resizeColumnToContents(0);

    connect(m_showAllButton, &QPushButton::clicked, this, &CKdExcludeDlg::treeViewExpandedAll);
    connect(m_applyButton, &QPushButton::clicked, this, &CKdExcludeDlg::apply);
    connect(m_cancelButton, &QPushButton::clicked, this, &CKdExcludeDlg::cancel);
    connect(m_selectedButton, &QPushButton::clicked, this, &CKdExcludeDlg::onSelectedClick);
    connect(m_model, &CheckableDirModel::itemStateChanged, this, &CKdExcludeDlg::onItemStateChanged);
    setWindowFlags(Qt::Dialog | Qt::WindowCloseButtonHint);
    m_allSelected = m_model->isSelectedAll();
    updateSelectedText();
}

// The model was created without a parent, so it is deleted by hand. The view is a child widget
// that the base class destroys later; it is detached first so that it never points to a deleted
// model.
CKdExcludeDlg::~CKdExcludeDlg() {
    m_treeView->setModel(nullptr);
    delete m_model;
}

void CKdExcludeDlg::updateSelectedText() {
    m_selectedButton->setText(m_allSelected ? QStringLiteral("取消全选") : QStringLiteral("全选"));
}

void CKdExcludeDlg::treeViewExpandedAll() {
    // m_expanded records what this button last did, and onSelectedClick() resets it. Folders
    // opened by hand do not change it.
    if (m_expanded) {
        m_treeView->collapseAll();
        m_showAllButton->setText(QStringLiteral("显示子目录"));
        m_expanded = false;
        return;
    }
    m_showAllButton->setText(QStringLiteral("请稍候..."));
    // expandAll() runs before control returns to the event loop, so without this immediate repaint
    // the waiting text would not be seen.
    m_showAllButton->repaint();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    m_treeView->expandAll();
    QApplication::restoreOverrideCursor();
    m_showAllButton->setText(QStringLiteral("还原"));
    m_expanded = true;
}

void CKdExcludeDlg::apply() {
    if (m_excludedDirs) {
        // Emptied first, so a folder that was excluded on opening and is checked now cannot
        // remain. The list must be complete before accept(), which ends exec().
        m_excludedDirs->clear();
        m_model->getExcludedDirList(*m_excludedDirs);
    }
    accept();
}

void CKdExcludeDlg::cancel() {
    reject();
}

void CKdExcludeDlg::onSelectedClick() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    if (m_allSelected) {
        m_model->unSelectAll();
        m_allSelected = false;
    } else {
        m_model->selectAll();
        m_allSelected = true;
    }
    updateSelectedText();
    // Attaching the model again shows the new states with every folder collapsed; the expand
    // button follows the view.
    m_treeView->setModel(nullptr);
    // QTreeView ignores setModel() with the model it already has, so the null in between is what
    // makes it start afresh.
    m_treeView->setModel(m_model);
    m_expanded = false;
    m_showAllButton->setText(QStringLiteral("显示子目录"));
    m_treeView->resizeColumnToContents(0);
    QApplication::restoreOverrideCursor();
}

// Asks the model about the whole tree, since the changed item alone cannot tell whether everything
// is selected.
void CKdExcludeDlg::onItemStateChanged(DirTreeItem*) {
    m_allSelected = m_model->isSelectedAll();
    updateSelectedText();
}
