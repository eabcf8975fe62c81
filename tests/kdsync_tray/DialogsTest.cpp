// The small dialogs, the question box, the prompters and the small window classes.
#include <QApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QToolBar>
#include <QToolTip>
#include <functional>

#include "TraySupport.h"
#include "kdsync/core/CKdCore.h"
#include "kdsync/core/CKdMainWindow.h"
#include "kdsync/core/Menu.h"
#include "kdsync/ui/MessageBoxes.h"
#include "kdsync/ui/UiPrompter.h"
#include "kdsync/ui/kdRootDirDeletedNotify.h"
#include "kdsync/ui/kdaboutterviodlg.h"
#include "platform/sys/BrowserLauncher.h"

namespace {

// Acts on the modal window as soon as it is up (the dialog's own event loop runs meanwhile).
void whenModal(const std::function<void(QWidget*)>& act) {
    // Must be called before the call that blocks, since the timer fires inside the dialog's own
    // event loop. It serves one window only. The action is copied into the timer's handler, but
    // locals it captures by reference must live until the blocking call returns.
    auto* poll = new QTimer();
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, [poll, act] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        // Stopped before acting, because the action may run events itself and a second tick would
        // act on the window again.
        poll->stop();
        poll->deleteLater();
        act(modal);
    });
    poll->start();
}

// The text must match exactly, including any mnemonic mark. Gives null when no button carries it.
QPushButton* buttonNamed(QWidget* box, const QString& text) {
    for (QPushButton* b : box->findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

enum class Answer { First, Second, Escape, Close };

struct QuestionRow {
    const char* name;
    Answer answer;
    int result;
};

// GoogleTest finds this overload by the argument's type and prints the row's name instead of its
// raw bytes.
void PrintTo(const QuestionRow& row, std::ostream* os) {
    *os << row.name;
}

class QuestionBox : public ::testing::TestWithParam<QuestionRow> {};

// Each row dismisses the box in one way. Title and text are copied out while the box is up,
// because showQuestionBox gives back nothing but the position.
TEST_P(QuestionBox, ReturnsThePositionOfTheChosenButton) {
    QString title;
    QString text;
    whenModal([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_NE(box, nullptr);
        title = box->windowTitle();
        text = box->text();
        EXPECT_FALSE(box->windowIcon().isNull());
        switch (GetParam().answer) {
            case Answer::First:
                buttonNamed(box, QStringLiteral("合并"))->click();
                break;
            case Answer::Second:
                buttonNamed(box, QStringLiteral("更改"))->click();
                break;
            case Answer::Escape:
                QTest::keyClick(box, Qt::Key_Escape);
                break;
            case Answer::Close:
                box->close();
                break;
        }
    });
    const int result = showQuestionBox(QStringLiteral("Tervio"), QStringLiteral("需要合并吗？"),
                                       QStringLiteral("合并"), QStringLiteral("更改"));
    EXPECT_EQ(result, GetParam().result);
    EXPECT_EQ(title, QStringLiteral("Tervio"));
    EXPECT_EQ(text, QStringLiteral("需要合并吗？"));
}

// Positions count from 0, so the second button is 1. Escape and the close button also give 1:
// dismissing the question counts as choosing the second button, which callers must bear in mind
// when they order their buttons.
INSTANTIATE_TEST_SUITE_P(
    Table, QuestionBox,
    ::testing::Values(QuestionRow{"First", Answer::First, 0}, QuestionRow{"Second", Answer::Second, 1},
                      QuestionRow{"Escape", Answer::Escape, 1}, QuestionRow{"Close", Answer::Close, 1}),
    [](const ::testing::TestParamInfo<QuestionRow>& info) { return std::string(info.param.name); });

// The question asked without waiting: its first button is the default one, which Enter chooses
// (the safe answer goes there).
TEST(QuestionWithoutWaiting, EnterChoosesTheFirstButton) {
    // -1 is no button's position, so it marks that no answer has come yet.
    int answer = -1;
    QMessageBox* box = openQuestionBox(QStringLiteral("确认删除"), QStringLiteral("保留吗？"),
                                       QStringLiteral("保留并恢复(&K)"), QStringLiteral("在云端也删除(&D)"),
                                       nullptr, [&answer](int a) { answer = a; });
    ASSERT_NE(box, nullptr);
    ASSERT_NE(box->defaultButton(), nullptr);
    // The button's text keeps its mnemonic mark, so the comparison includes "(&K)".
    EXPECT_EQ(box->defaultButton()->text(), QStringLiteral("保留并恢复(&K)"));
    QTest::keyClick(box, Qt::Key_Return);
    // openQuestionBox returns while the box is still open and the answer comes through the
    // callback, so the event loop has to run until then. A callback that never comes ends the wait
    // after 10 seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return answer != -1; }, 10000));
    EXPECT_EQ(answer, 0);
}

TEST(MessageBox, TrueOnlyForTheYesButton) {
    for (bool yes : {true, false}) {
        // Starts with a value that differs from the expected Warning, so the last check also
        // proves that the action saw the box.
        QMessageBox::Icon shown = QMessageBox::NoIcon;
        whenModal([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            ASSERT_NE(box, nullptr);
            shown = box->icon();
            buttonNamed(box, yes ? QStringLiteral("是") : QStringLiteral("否"))->click();
        });
        EXPECT_EQ(CKdCore::showMessageBox(QStringLiteral("t"), QStringLiteral("x"), QMessageBox::Warning,
                                          QStringLiteral("是"), QStringLiteral("否")),
                  yes);
        EXPECT_EQ(shown, QMessageBox::Warning);
    }
}

// Scripted answers are used up one per call. With none left, question gives 1, the same as Escape
// in the real box, and chooseFolder gives an empty path, the same as a cancelled dialog.
TEST(ScriptedPrompter, AnswersFromItsScriptThenTheSafeChoice) {
    ScriptedUiPrompter prompter;
    prompter.addAnswer(0);
    prompter.addFolder(QStringLiteral("/home/u/Tervio"));
    EXPECT_EQ(prompter.question(QStringLiteral("t"), QStringLiteral("q1"), QStringLiteral("a"),
                                QStringLiteral("b")),
              0);
    EXPECT_EQ(prompter.question(QStringLiteral("t"), QStringLiteral("q2"), QStringLiteral("a"),
                                QStringLiteral("b")),
              1);
    EXPECT_EQ(prompter.chooseFolder(QStringLiteral("选择"), QStringLiteral("/home/u")),
              QStringLiteral("/home/u/Tervio"));
    EXPECT_EQ(prompter.chooseFolder(QStringLiteral("选择"), QStringLiteral("/home/u")), QString());
    prompter.warning(QStringLiteral("w"), QStringLiteral("警告"));
    // Two questions, two folder choices and one warning make five prompts, kept in the order of
    // the calls; index 1 is therefore the second question and index 4 the warning.
    ASSERT_EQ(prompter.prompts().size(), 5);
    EXPECT_EQ(prompter.prompts()[4].kind, QStringLiteral("warning"));
    EXPECT_EQ(prompter.prompts()[1].text, QStringLiteral("q2"));
}

TEST(QtPrompter, QuestionGoesThroughTheQuestionBox) {
    QtUiPrompter prompter;
    // Escape gives 1, as it does in the table for showQuestionBox, which shows that the position
    // is passed on unchanged.
    whenModal([](QWidget* modal) { QTest::keyClick(modal, Qt::Key_Escape); });
    EXPECT_EQ(
        prompter.question(QStringLiteral("t"), QStringLiteral("q"), QStringLiteral("a"), QStringLiteral("b")),
        1);
}

TEST(QtPrompter, FolderChoiceUsesQtsOwnDialogAndCancelGivesEmpty) {
    QtUiPrompter prompter;
    bool qtDialog = false;
    whenModal([&](QWidget* modal) {
        // The class alone does not tell, since a QFileDialog may hand over to the platform's
        // dialog; having child widgets shows that Qt built its own. The flag starts as false, so
        // it also proves that a dialog came up at all.
        qtDialog = modal->inherits("QFileDialog") && !modal->findChildren<QWidget*>().isEmpty();
        QTest::keyClick(modal, Qt::Key_Escape);
    });
    EXPECT_EQ(prompter.chooseFolder(QStringLiteral("选择同步目录"), QDir::tempPath()), QString());
    EXPECT_TRUE(qtDialog);
}

// ---- lost sync folder

// The client waits for the folder and resumes by itself: the notice says so, and asks nobody to
// quit or to restart.
TEST(RootDirDeletedNotify, ShowsTheRootVerbatimBetweenTheTwoSentences) {
    // The path holds markup characters on purpose. Taken as rich text, "<b>" would vanish and
    // "&amp;" would shrink to "&", and the comparison with the plain text would fail.
    const QString root = QStringLiteral("/home/u/<b>&amp;Tervio 数据/");
    kdRootDirDeletedNotify notice(root);
    const QString expected = QStringLiteral("请将它移回原来的位置：") + root +
                             QStringLiteral(" 。Tervio会等待目录回来，然后自动继续同步，无需退出或重启。");
    EXPECT_EQ(notice.textNofity()->toPlainText(), expected);
    EXPECT_EQ(kdRootDirDeletedNotify::noticeText(root), expected);
    // The question text wraps the same notice, so a change of the notice's wording has to show up
    // in both places.
    EXPECT_EQ(
        kdRootDirDeletedNotify::questionText(root),
        QStringLiteral("由于同步目录被移走或删除，您的Tervio暂时无法工作。\n\n如果您可以找回您的目录：") +
            expected +
            QStringLiteral("\n\n如果您已无法找回您的同步目录：您也可以点击下方“重新登录”按钮，"
                           "重新从云端恢复您云盘的内容。"));
    // The text is for reading and copying: it can be changed neither by typing nor by dropping
    // something on it.
    EXPECT_TRUE(notice.textNofity()->isReadOnly());
    EXPECT_FALSE(notice.textNofity()->acceptDrops());
    EXPECT_EQ(notice.windowTitle(), QStringLiteral("Tervio"));
    EXPECT_EQ(notice.size(), QSize(541, 443));
    EXPECT_EQ(notice.objectName(), QStringLiteral("kdRootDirDeletedNotify"));
    const QStringList labels = {
        "由于同步目录被移走或删除，您的Tervio暂时无法工作", "如果您可以找回您的目录：",
        "您也可以点击下方“重新登录”按钮，重新从云端恢复您云盘的内容。", "如果您已无法找回您的同步目录："};
    const char* names[] = {"label", "label_2", "label_3", "label_4"};
    // The names and the texts belong together by position, so the two lists must keep the same
    // order and length.
    for (int i = 0; i < 4; ++i) {
        auto* l = notice.findChild<QLabel*>(QLatin1String(names[i]));
        ASSERT_NE(l, nullptr) << names[i];
        EXPECT_EQ(l->text(), labels[i]);
    }
    EXPECT_EQ(notice.exitButton()->text(), QStringLiteral("退出"));
    EXPECT_EQ(notice.reloginButton()->text(), QStringLiteral("重新登录"));
    EXPECT_EQ(notice.parentWidget(), nullptr);
}

struct NoticeRow {
    const char* name;
    int how;  // 0 exit, 1 relogin, 2 close button, 3 Escape
    int result;
};

void PrintTo(const NoticeRow& row, std::ostream* os) {
    *os << row.name;
}

class RootDirNoticeAnswers : public ::testing::TestWithParam<NoticeRow> {};

// The notice is given the main window but reports no parent widget. The main window will therefore
// not delete it, and the test does so itself after exec has returned.
TEST_P(RootDirNoticeAnswers, OnlyItsButtonsChooseAndClosingChoosesNothing) {
    CKdMainWindow main;
    auto* notice = new kdRootDirDeletedNotify(QStringLiteral("/home/u/Tervio"), &main);
    EXPECT_EQ(notice->parentWidget(), nullptr);
    whenModal([&](QWidget* modal) {
        // Makes sure that the window being answered is this notice and not another modal one.
        ASSERT_EQ(modal, notice);
        switch (GetParam().how) {
            case 0:
                notice->exitButton()->click();
                break;
            case 1:
                notice->reloginButton()->click();
                break;
            case 2:
                notice->close();
                break;
            default:
                QTest::keyClick(notice, Qt::Key_Escape);
                break;
        }
    });
    // exec blocks until the action set up above has answered, so whenModal has to come first.
    EXPECT_EQ(notice->exec(), GetParam().result);
    delete notice;
}

// Exit is the dialog's Accepted and logging in again has a code of its own. Closing and Escape
// both give Rejected, so a caller can tell "nothing chosen" from either button.
INSTANTIATE_TEST_SUITE_P(Table, RootDirNoticeAnswers,
                         ::testing::Values(NoticeRow{"Exit", 0, QDialog::Accepted},
                                           NoticeRow{"Relogin", 1, kdRootDirDeletedNotify::kReloginChosen},
                                           NoticeRow{"CloseButton", 2, QDialog::Rejected},
                                           NoticeRow{"Escape", 3, QDialog::Rejected}),
                         [](const ::testing::TestParamInfo<NoticeRow>& info) {
                             return std::string(info.param.name);
                         });

// ---- about

TEST(AboutDialog, ShownTwiceIsTheSameWindow) {
    kdaboutterviodlg about(QUrl(QStringLiteral("https://www.tervio.example/")),
                           QUrl(QStringLiteral("https://www.tervio.example/terms")));
    EXPECT_EQ(about.windowTitle(), QStringLiteral("关于Tervio"));
    EXPECT_EQ(about.size(), QSize(504, 287));
    // Equal minimum and maximum sizes mean that the user cannot resize the window.
    EXPECT_EQ(about.minimumSize(), about.maximumSize());
    EXPECT_EQ(about.findChild<QLabel*>(QStringLiteral("label_Appversion"))->text(), QStringLiteral("1.3.3"));
    EXPECT_EQ(about.findChild<QLabel*>(QStringLiteral("label_2"))->text(), QStringLiteral("版本: Tervio"));
    EXPECT_EQ(about.findChild<QLabel*>(QStringLiteral("label_link1"))->text(), QStringLiteral("主页:"));
    EXPECT_EQ(about.okButton()->text(), QStringLiteral("关闭"));

    // Counts hidden windows too, as topLevelWidgets lists them all. A second dialog created by
    // showing again would make the count 2.
    const auto aboutWindows = [] {
        int n = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            n += qobject_cast<kdaboutterviodlg*>(w) ? 1 : 0;
        return n;
    };
    // Returns while the window is still open, although it is window-modal, so the test can go on
    // without whenModal.
    about.showAndRaise();
    EXPECT_TRUE(about.isVisible());
    EXPECT_EQ(about.windowModality(), Qt::WindowModal);
    about.okButton()->click();
    EXPECT_FALSE(about.isVisible());
    EXPECT_EQ(about.result(), QDialog::Accepted);
    // The button only hid the dialog, so the same object can be shown a second time.
    about.showAndRaise();
    EXPECT_TRUE(about.isVisible());
    EXPECT_EQ(aboutWindows(), 1);
    about.hide();
}

TEST(AboutDialog, LinksOpenOnlyWebPagesInTheBrowser) {
    kdsys::RecordingBrowserLauncher browser;
    // Declared after the recorder and so destroyed before it: the recorder outlives the time in
    // which it is installed.
    kdsys::ScopedBrowserLauncher scoped(&browser);
    kdaboutterviodlg about(QUrl(QStringLiteral("https://www.tervio.example/")),
                           QUrl(QStringLiteral("https://www.tervio.example/terms")));
    EXPECT_TRUE(about.linkLabel()->text().contains(QStringLiteral("www.tervio.example")));
    EXPECT_TRUE(about.termsLabel()->text().contains(QStringLiteral("服务协议")));
    // Emitting the label's signal stands in for a click on the link.
    emit about.termsLabel()->linkActivated(QStringLiteral("https://www.tervio.example/terms"));
    // A file address goes the same way but must not reach the browser; the list checked next holds
    // the terms page alone.
    emit about.linkLabel()->linkActivated(QStringLiteral("file:///etc/passwd"));
    EXPECT_EQ(browser.openedUrls(), QStringList{QStringLiteral("https://www.tervio.example/terms")});
    // With this switched on, the label would open links by itself and pass by the check on the
    // address.
    EXPECT_FALSE(about.linkLabel()->openExternalLinks());
}

// ---- small window classes

TEST(MainWindow, IsTheHiddenParentWithItsForm) {
    // The window is built but not shown. Its parts are looked up by object name, so renaming one
    // in the form breaks this test.
    CKdMainWindow main;
    EXPECT_EQ(main.objectName(), QStringLiteral("CKdMainWindow"));
    EXPECT_EQ(main.size(), QSize(400, 300));
    EXPECT_EQ(main.windowTitle(), QStringLiteral("CKdMainWindow"));
    EXPECT_NE(main.findChild<QWidget*>(QStringLiteral("centralWidget")), nullptr);
    EXPECT_NE(main.findChild<QMenuBar*>(QStringLiteral("menuBar")), nullptr);
    EXPECT_NE(main.findChild<QToolBar*>(QStringLiteral("mainToolBar")), nullptr);
    EXPECT_NE(main.findChild<QStatusBar*>(QStringLiteral("statusBar")), nullptr);
    EXPECT_TRUE(main.windowFlags().testFlag(Qt::WindowCloseButtonHint));
    EXPECT_FALSE(main.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(main.isVisible());
    EXPECT_FALSE(main.windowIcon().isNull());
}

TEST(ToolTipMenu, ShowsTheHoveredEntrysToolTipAndNothingOverEmptySpace) {
    // Sends the tooltip events directly, so the result does not depend on where the mouse pointer
    // is or on the hover delay.
    Menu menu;
    QAction* entry = menu.addAction(QStringLiteral("报告.doc"));
    entry->setToolTip(QStringLiteral("/home/u/Tervio/文档/报告.doc"));
    menu.popup(QPoint(100, 100));
    // The entry's geometry is used next, so the menu must be up first.
    ASSERT_TRUE(waitFor([&] { return menu.isVisible(); }));
    const QPoint over = menu.actionGeometry(entry).center();
    QHelpEvent onEntry(QEvent::ToolTip, over, menu.mapToGlobal(over));
    EXPECT_TRUE(QApplication::sendEvent(&menu, &onEntry));
    EXPECT_EQ(QToolTip::text(), entry->toolTip());
    QToolTip::hideText();
    // Hiding a tooltip can take a moment. Without this wait the old text could still be there and
    // be mistaken for one shown over the empty space.
    ASSERT_TRUE(waitFor([] { return QToolTip::text().isEmpty(); }));

    // 50 pixels below the menu's lower edge; the assertion after it confirms that no entry lies
    // there, on which the rest of the test depends.
    const QPoint outside(menu.width() - 1, menu.height() + 50);
    ASSERT_EQ(menu.actionAt(outside), nullptr);
    QHelpEvent offEntry(QEvent::ToolTip, outside, menu.mapToGlobal(outside));
    QApplication::sendEvent(&menu, &offEntry);
    EXPECT_NE(QToolTip::text(), entry->toolTip());
    menu.hide();
}

}  // namespace
