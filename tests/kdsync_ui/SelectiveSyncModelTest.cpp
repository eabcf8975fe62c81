// The selective-sync tree: check states, the exclusion list they give and the model's
// consistency as a Qt item model.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QPushButton>
#include <QTreeView>
#include <algorithm>
#include <boost/make_shared.hpp>

#include "kdsync/ui/CKdExcludeDlg.h"
#include "kdsync/ui/CheckableDirModel.h"
#include "kdutils/PathRules.h"

namespace {

// Checks that a stored exclusion list becomes check states in the folder tree and that the states
// give the right list back. The helpers turn short relative names into absolute paths under this
// root, whose trailing slash makes plain joining work, and they reach folders through the model's
// Qt interface. A table of cases runs the sequence of loading, clicking and comparing, while
// separate tests cover names, duplicates, select-all and signals. The last test puts the dialog
// around the same model and follows the list through cancel and apply.
const std::wstring kRoot = L"/home/u/Vantrel/";

// Takes the names by value and sorts its own copy, comparing them with the root in front as the
// model will see them. Callers may therefore list folders in any order.
FolderInfoVector folders(std::vector<std::wstring> rel) {
    std::sort(rel.begin(), rel.end(), [](const std::wstring& a, const std::wstring& b) {
        return kd::pathLess(kRoot + a, kRoot + b);
    });
    FolderInfoVector out;
    for (const auto& r : rel) {
        auto f = boost::make_shared<FolderMetaInfo>();
        f->absPath = kRoot + r;
        out.push_back(f);
    }
    return out;
}

const std::vector<std::wstring> kTree = {L"A/",
                                         L"A/B/",
                                         L"A/B/C/",
                                         L"A/D/",
                                         L"E/",
                                         L"E/F/",
                                         L"a b/",
                                         L"我的团队协作区/",
                                         L"我的团队协作区/研发/",
                                         L"我的团队协作区/研发/文档/"};

// Keeps the given order. Expected lists are compared element by element, so they must be written
// in the order in which the model reports exclusions.
std::vector<std::wstring> abs(std::vector<std::wstring> rel) {
    for (auto& r : rel)
        r = kRoot + r;
    return rel;
}

std::vector<std::wstring> excludedOf(const CheckableDirModel& m) {
    std::vector<std::wstring> out;
    m.getExcludedDirList(out);
    return out;
}

// Returns the Qt::CheckState number: 0 unchecked, 1 partial, 2 checked. The root is asked directly
// because it has no row, and so no index, in the model.
int stateOf(const CheckableDirModel& m, const std::wstring& rel) {
    if (rel.empty())
        return m.rootItem()->checkState();
    const QModelIndex i = m.indexOfPath(kRoot + rel);
    // EXPECT is used because ASSERT cannot stand in a function that returns a value. An invalid
    // index would read as 0, the same as unchecked, so this failure is what tells the two apart.
    EXPECT_TRUE(i.isValid()) << QString::fromStdWString(rel).toStdString();
    return i.data(Qt::CheckStateRole).toInt();
}

// Goes through setData() with the check-state role, the way a view reports a click. A failed
// ASSERT ends only this helper, not the calling test.
void click(CheckableDirModel& m, const std::wstring& rel, Qt::CheckState state) {
    const QModelIndex i = m.indexOfPath(kRoot + rel);
    ASSERT_TRUE(i.isValid());
    ASSERT_TRUE(m.setData(i, state, Qt::CheckStateRole));
}

struct Case {
    const char* name;
    std::vector<std::wstring> stored;  // relative exclusions given to the model
    // Applied in this order after the stored list has been loaded.
    std::vector<std::pair<std::wstring, Qt::CheckState>> clicks;
    // Only the folders named here are checked; the others are left open.
    std::vector<std::pair<std::wstring, int>> states;  // "" = root
    std::vector<std::wstring> excluded;                // expected, relative
};

// The cases fix three rules. A folder whose children are not all checked becomes partial, even if
// its only child is out: unchecking E/F/ leaves E/ at 1, not 0. An excluded folder stands for its
// subtree, so the list holds A/B/ and not A/B/C/ as well. Checking moves upwards again: with C and
// D out, checking C lifts A/B/ to 2 but A/ only to 1, until D is checked too. Stored paths that
// are not in the tree change no state and are not listed again.
const Case kCases[] = {
    {"deep folder unchecked",
     {},
     {{L"A/B/C/", Qt::Unchecked}},
     {{L"A/B/C/", 0}, {L"A/B/", 1}, {L"A/", 1}, {L"", 1}, {L"A/D/", 2}, {L"E/", 2}},
     {L"A/B/C/"}},
    {"only child unchecked leaves the folder partial",
     {},
     {{L"E/F/", Qt::Unchecked}},
     {{L"E/F/", 0}, {L"E/", 1}, {L"", 1}},
     {L"E/F/"}},
    {"last child checked again restores the chain",
     {L"A/B/C/", L"A/D/"},
     {{L"A/B/C/", Qt::Checked}, {L"A/D/", Qt::Checked}},
     {{L"A/B/", 2}, {L"A/", 2}, {L"", 2}},
     {}},
    {"partial parent with one child still out",
     {L"A/B/C/", L"A/D/"},
     {{L"A/B/C/", Qt::Checked}},
     {{L"A/B/", 2}, {L"A/", 1}, {L"", 1}},
     {L"A/D/"}},
    {"stored exclusion unchecks its subtree",
     {L"A/B/"},
     {},
     {{L"A/B/", 0}, {L"A/B/C/", 0}, {L"A/", 1}, {L"", 1}, {L"A/D/", 2}},
     {L"A/B/"}},
    {"stored list round trip",
     {L"A/B/", L"a b/", L"我的团队协作区/研发/文档/"},
     {},
     {{L"我的团队协作区/研发/", 1}},
     {L"A/B/", L"a b/", L"我的团队协作区/研发/文档/"}},
    {"vanished exclusion leaves no trace", {L"A/X/", L"gone/", L"E/F/G/"}, {}, {{L"", 2}, {L"A/", 2}}, {}},
    {"folder checked again checks its subtree",
     {L"A/"},
     {{L"A/", Qt::Checked}},
     {{L"A/B/C/", 2}, {L"A/", 2}, {L"", 2}},
     {}},
    {"partial click counts as unchecked",
     {L"E/"},
     {{L"E/", Qt::PartiallyChecked}},
     {{L"E/", 0}, {L"E/F/", 0}},
     {L"E/"}},
};

class SelectiveSyncModel : public ::testing::TestWithParam<Case> {};

TEST_P(SelectiveSyncModel, StatesAndExclusions) {
    const Case& c = GetParam();
    CheckableDirModel model(kRoot, folders(kTree), abs(c.stored));
    // Attached before the clicks so that it watches the signals they cause. Fatal mode aborts at
    // the first inconsistency, and being declared after the model it is destroyed before it.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    for (const auto& cl : c.clicks)
        click(model, cl.first, cl.second);
    for (const auto& s : c.states)
        EXPECT_EQ(stateOf(model, s.first), s.second) << QString::fromStdWString(s.first).toStdString();
    EXPECT_EQ(excludedOf(model), abs(c.excluded));
}

INSTANTIATE_TEST_SUITE_P(Table, SelectiveSyncModel, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // Test names may hold only letters, digits and underscores, so "deep
                             // folder unchecked" becomes deep_folder_unchecked. Names must stay
                             // distinct after this change.
                             std::string n = info.param.name;
                             std::replace_if(
                                 n.begin(), n.end(), [](char ch) { return !isalnum(ch); }, '_');
                             return n;
                         });

TEST(SelectiveSyncTree, TopLevelNamesAndFlags) {
    CheckableDirModel model(kRoot, folders(kTree), {});
    QStringList top;
    for (int r = 0; r < model.rowCount(); ++r)
        top << model.index(r, 0).data().toString();
    // Rows show the last path part without its slash, in the order of the sorted folder list.
    EXPECT_EQ(top, QStringList({"A", "E", "a b", "我的团队协作区"}));
    const QModelIndex a = model.index(0, 0);
    // B and D; C counts under B, since rowCount() covers direct children only.
    EXPECT_EQ(model.rowCount(a), 2);
    EXPECT_TRUE(model.flags(a).testFlag(Qt::ItemIsUserCheckable));
    EXPECT_TRUE(model.flags(a).testFlag(Qt::ItemIsAutoTristate));
    EXPECT_EQ(model.flags(QModelIndex()), Qt::NoItemFlags);
    EXPECT_EQ(model.headerData(0, Qt::Horizontal).toString(), QStringLiteral("/home/u/Vantrel"));
    EXPECT_FALSE(model.data(a, Qt::DecorationRole).value<QIcon>().isNull());
    EXPECT_EQ(model.parent(model.index(0, 0, a)), a);
    // A top-level row reports no parent, although the model has a root item above it.
    EXPECT_FALSE(model.parent(a).isValid());
}

TEST(SelectiveSyncTree, DuplicatesAndForeignFoldersAddNothing) {
    FolderInfoVector list = folders(kTree);
    // A fallback list read after a partly filled one holds folders twice.
    const FolderInfoVector again = folders({L"A/", L"A/B/"});
    // Put among the regular entries instead of at the end, so the model meets folders that still
    // have to find their parent after the repeated ones.
    list.insert(list.begin() + 2, again.begin(), again.end());
    auto outside = boost::make_shared<FolderMetaInfo>();
    outside->absPath = L"/elsewhere/x/";
    // Does not lie under the root, so it must not become a fifth top-level row.
    list.push_back(outside);
    CheckableDirModel model(kRoot, list, {});
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    EXPECT_EQ(model.rowCount(), 4);
    EXPECT_EQ(model.rowCount(model.index(0, 0)), 2);
}

TEST(SelectiveSyncTree, UnselectAllListsEveryTopLevelFolderOnce) {
    // Starts with a deeper folder out, to show that clearing everything replaces A/B/ with A/
    // instead of listing both.
    CheckableDirModel model(kRoot, folders(kTree), abs({L"A/B/"}));
    model.unSelectAll();
    // The root stays partial even with every folder below it unchecked.
    EXPECT_EQ(model.rootItem()->checkState(), Qt::PartiallyChecked);
    EXPECT_EQ(excludedOf(model), abs({L"A/", L"E/", L"a b/", L"我的团队协作区/"}));
    EXPECT_FALSE(model.isSelectedAll());
    model.selectAll();
    EXPECT_TRUE(model.isSelectedAll());
    EXPECT_TRUE(excludedOf(model).empty());
}

TEST(SelectiveSyncTree, StateSignalsReachEveryChangedRow) {
    CheckableDirModel model(kRoot, folders(kTree), {});
    QList<DirTreeItem*> changed;
    QObject::connect(&model, &CheckableDirModel::itemStateChanged, [&](DirTreeItem* i) { changed << i; });
    click(model, L"A/", Qt::Unchecked);
    // A, B, C and D had their own state set, then the root became partial.
    EXPECT_EQ(changed.size(), 5);
    // The root comes last, so a listener that reacts to its signal already sees the final states
    // below it.
    EXPECT_EQ(changed.last(), model.rootItem());
}

// The window around the model: the select button follows the states, apply hands the list back,
// cancel leaves it alone.
TEST(SelectiveSyncDialog, SelectButtonApplyAndCancel) {
    FolderInfoVector list = folders(kTree);
    // This folder is not in the tree, which makes it possible to tell an untouched list from a
    // rewritten one.
    std::vector<std::wstring> excluded = abs({L"gone/"});
    {
        CKdExcludeDlg dlg(nullptr, kRoot, &list, &excluded);
        EXPECT_EQ(dlg.windowTitle(), QStringLiteral("选择性同步"));
        EXPECT_EQ(dlg.size(), QSize(384, 432));
        EXPECT_EQ(dlg.selectedButton()->text(), QStringLiteral("取消全选"));
        dlg.showAllButton()->click();
        EXPECT_EQ(dlg.showAllButton()->text(), QStringLiteral("还原"));
        EXPECT_TRUE(dlg.treeView()->isExpanded(dlg.model()->indexOfPath(kRoot + L"A/")));
        // Everything is still checked here, so the click clears the tree.
        dlg.selectedButton()->click();
        EXPECT_EQ(dlg.selectedButton()->text(), QStringLiteral("全选"));
        // The view was collapsed with the new states; the expand button says so.
        EXPECT_EQ(dlg.showAllButton()->text(), QStringLiteral("显示子目录"));
        EXPECT_FALSE(dlg.treeView()->isExpanded(dlg.model()->indexOfPath(kRoot + L"A/")));
        dlg.cancelButton()->click();
        EXPECT_EQ(dlg.result(), QDialog::Rejected);
    }
    // Cancel leaves even the entry without a folder in place; only apply rewrites the list.
    EXPECT_EQ(excluded, abs({L"gone/"}));
    {
        CKdExcludeDlg dlg(nullptr, kRoot, &list, &excluded);
        // The stored entry matches no folder, so the tree counts as fully selected and the button
        // offers to clear it.
        EXPECT_EQ(dlg.selectedButton()->text(), QStringLiteral("取消全选"));
        // Changed through the model and not through the button, so the new text can only come from
        // the button following the states.
        dlg.model()->setData(dlg.model()->indexOfPath(kRoot + L"E/F/"), Qt::Unchecked, Qt::CheckStateRole);
        EXPECT_EQ(dlg.selectedButton()->text(), QStringLiteral("全选"));
        dlg.model()->setData(dlg.model()->indexOfPath(kRoot + L"E/F/"), Qt::Checked, Qt::CheckStateRole);
        EXPECT_EQ(dlg.selectedButton()->text(), QStringLiteral("取消全选"));
        dlg.selectedButton()->click();
        dlg.applyButton()->click();
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
    }
    // Apply replaced the whole list, so the entry without a folder is gone.
    EXPECT_EQ(excluded, abs({L"A/", L"E/", L"a b/", L"我的团队协作区/"}));
}

}  // namespace
