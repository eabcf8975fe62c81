// The login wizard against devcloud: the login ladder, the page sequences, the folder choice and
// the selective-sync page.
#include <QAbstractButton>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>

#include "UiFixture.h"
#include "kdsync/ui/CKdExcludeDlg.h"
#include "kdsync/ui/CheckableDirModel.h"
#include "kdsync/ui/LoginWizard.h"

namespace kdtest {
namespace {

// Holds what the wizard works on. It gets the addresses of |stored| and |excluded|, so a test can
// fill them and read them back while the wizard lives; both are declared before |wizard| and so
// destroyed after it.
class LoginWizardTest : public UiTest {
protected:
    LoginWizard& make(const QString& defaultRoot = QString()) {
        // Only a null string selects the default, an empty one would be used as it is. The temp
        // folder's path is joined without a slash here and elsewhere, so it has to end in one.
        root = defaultRoot.isNull() ? dir.path() + "Vantrel/" : defaultRoot;
        // Stands for the check whether a folder lies on a local disk. Everything passes but paths
        // under /mnt/net, so the refusal of a network share can be tested without one.
        wizard = std::make_unique<LoginWizard>(&stored, root, &excluded, &prompter, [this](const QString& p) {
            return !p.startsWith("/mnt/net");
        });
        wizard->show();
        return *wizard;
    }
    AllLoginPage* loginPage() { return qobject_cast<AllLoginPage*>(wizard->page(LoginWizard::Page_Login)); }
    DirPage* dirPage() { return qobject_cast<DirPage*>(wizard->page(LoginWizard::Page_Dir)); }
    SelectiveSyncPage* selectivePage() {
        return qobject_cast<SelectiveSyncPage*>(wizard->page(LoginWizard::Page_SelectiveSync));
    }
    QAbstractButton* button(QWizard::WizardButton b) { return wizard->button(b); }

    // Types the account and password (and |code| when the code is asked) and clicks "登录";
    // returns once the login step has ended.
    void attempt(const QString& account, const QString& password, const QString& code = QString()) {
        AllLoginPage* page = loginPage();
        page->accountEdit()->setText(account);
        page->passwordEdit()->setText(password);
        if (page->codeShown())
            page->codeEdit()->setText(code);
        QAbstractButton* commit = button(QWizard::CommitButton);
        ASSERT_TRUE(commit->isEnabled());
        commit->click();
        // The login may already have ended inside click(); text and lock of the button are checked
        // only while it still runs.
        if (page->loginState() == AllLoginPage::Running) {
            EXPECT_EQ(commit->text(), QStringLiteral("登录中..."));
            EXPECT_FALSE(commit->isEnabled());
            commit->click();  // ignored while the login runs
        }
        // Idle follows a failure as well as a success, so callers look at the current page or the
        // fail count to learn which it was.
        ASSERT_TRUE(waitUntil([&] { return page->loginState() == AllLoginPage::Idle; }));
        EXPECT_EQ(commit->text(), QStringLiteral("登录"));
    }

    // Clicks Next (and Finish on the last page), noting the pages passed.
    QList<int> walkToEnd() {
        // The page it starts on is part of the list, so a caller adds only the pages before it.
        QList<int> ids{wizard->currentId()};
        // The guard ends the loop when a page cannot be left, and the wrong list then fails the
        // test instead of hanging it. The longest way in the table below takes six clicks.
        for (int guard = 0; guard < 10 && wizard->currentId() != LoginWizard::Page_Welcome; ++guard) {
            button(QWizard::NextButton)->click();
            ids << wizard->currentId();
        }
        button(QWizard::FinishButton)->click();
        return ids;
    }

    std::vector<UserSettingInfo> stored;
    std::vector<std::wstring> excluded;
    QString root;
    std::unique_ptr<LoginWizard> wizard;
};

TEST_F(LoginWizardTest, WindowAndLoginPage) {
    LoginWizard& w = make();
    EXPECT_EQ(w.windowTitle(), QStringLiteral("登录"));
    EXPECT_EQ(w.minimumSize(), QSize(505, 450));
    // Equal minimum and maximum pin the window to one size.
    EXPECT_EQ(w.maximumSize(), QSize(505, 450));
    EXPECT_TRUE(w.testOption(QWizard::NoCancelButton));
    EXPECT_EQ(w.currentId(), LoginWizard::Page_Login);
    EXPECT_FALSE(loginPage()->codeShown());
    EXPECT_EQ(button(QWizard::CommitButton)->text(), QStringLiteral("登录"));
    EXPECT_FALSE(button(QWizard::CommitButton)->isEnabled());
    loginPage()->accountEdit()->setText("alice");
    // The account alone is not enough; the button waits until both fields hold something.
    EXPECT_FALSE(button(QWizard::CommitButton)->isEnabled());
    loginPage()->passwordEdit()->setText("x");
    EXPECT_TRUE(button(QWizard::CommitButton)->isEnabled());
}

// Two failures ask for no code; the third shows it; with the code shown a wrong code costs no
// login request and brings a new picture; the right code lets the login through.
TEST_F(LoginWizardTest, FailureLadderWithVerificationCode) {
    make();
    for (int i = 1; i <= 3; ++i) {
        attempt("alice", "wrong");
        EXPECT_EQ(loginPage()->failCount(), i);
        EXPECT_EQ(oauthRequests(), i);
        EXPECT_EQ(loginPage()->codeShown(), i >= 3) << i;
        EXPECT_EQ(wizard->currentId(), LoginWizard::Page_Login);
    }
    ASSERT_EQ(prompter.prompts().size(), 3);
    EXPECT_EQ(prompter.prompts()[0].title, QStringLiteral("登录失败"));
    EXPECT_EQ(prompter.prompts()[0].text, QStringLiteral("用户名或密码错误"));
    // Three failures but one picture: it is fetched when the code field appears and not before.
    EXPECT_EQ(pictureRequests(), 1);
    // A code is now needed: the commit button waits for one.
    loginPage()->codeEdit()->clear();
    EXPECT_FALSE(button(QWizard::CommitButton)->isEnabled());

    // Asked again before every attempt below, since each attempt with the code shown brings a new
    // picture.
    const QString right = issuedCode();
    ASSERT_FALSE(right.isEmpty());
    attempt("alice", "pw", right + "X");
    EXPECT_EQ(oauthRequests(), 3);
    EXPECT_EQ(pictureRequests(), 2);
    EXPECT_EQ(prompter.prompts().last().text, QStringLiteral("验证码不正确"));
    // A wrong code counts as a failure too, although no login was sent for it.
    EXPECT_EQ(loginPage()->failCount(), 4);

    attempt("alice", "wrong", issuedCode());
    EXPECT_EQ(oauthRequests(), 4);
    EXPECT_EQ(pictureRequests(), 3) << "a code is asked before every attempt once shown";

    attempt("alice", "pw", issuedCode());
    // Three wrong passwords without a code, none for the wrong code, one more wrong password and
    // this login make five.
    EXPECT_EQ(oauthRequests(), 5);
    EXPECT_EQ(wizard->currentId(), LoginWizard::Page_Dir);
    EXPECT_EQ(wizard->getLoginUserId(), kAliceId);
    // The passwords never reach a prompt.
    for (const auto& p : prompter.prompts())
        EXPECT_FALSE(p.text.contains("wrong") || p.text.contains("pw"));
}

// The password is right here, but 0 is also what getUserId() gives while nobody is logged in. A
// login that yields it therefore has to be treated as failed, with a message, a counted failure
// and no change of page.
TEST_F(LoginWizardTest, UserIdZeroIsAFailedLogin) {
    cloud.addUser("nobody", "pw", 0);
    make();
    attempt("nobody", "pw");
    EXPECT_EQ(wizard->currentId(), LoginWizard::Page_Login);
    EXPECT_EQ(loginPage()->failCount(), 1);
    ASSERT_EQ(prompter.prompts().size(), 1);
    EXPECT_EQ(prompter.prompts()[0].title, QStringLiteral("登录失败"));
    EXPECT_FALSE(prompter.prompts()[0].text.isEmpty());
    EXPECT_EQ(TervioAPI::getUserId(), 0);
}

// One way through the wizard. |pages| are the page ids in the order they are passed, with the
// login page first.
struct SequenceCase {
    const char* name;
    int stored;  // 0 none, 1 same id and account, 2 same id, other account
    // Has an effect only if the setting page comes up. The rows without that page appear with both
    // values and expect the same result.
    bool keep;
    QList<int> pages;
    bool storedRoot;  // the result names the stored folder (else the default)
    bool fullSetup;
};

class WizardSequence : public LoginWizardTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(WizardSequence, PagesRootAndSetup) {
    const SequenceCase& c = GetParam();
    const QString storedRoot = dir.path() + "old/Vantrel/";
    if (c.stored) {
        UserSettingInfo s;
        s.userID = kAliceId;
        // The two spellings differ only in their case, and that is enough to make it another
        // account: the stored folder is not offered then.
        s.account = c.stored == 1 ? QStringLiteral("alice") : QStringLiteral("Alice");
        s.rootDir = storedRoot;
        stored.push_back(s);
    }
    make();
    // A domain in front of the account is not sent.
    attempt("CORP\\alice", "pw");
    ASSERT_NE(wizard->currentId(), LoginWizard::Page_Login);
    ASSERT_EQ(oauthBodies().size(), 1);
    // The ampersands on both sides make this an exact match; a domain left in front of the name
    // would break it.
    EXPECT_TRUE(oauthBodies()[0].contains("&username=alice&")) << oauthBodies()[0].toStdString();
    if (wizard->currentId() == LoginWizard::Page_Setting) {
        auto* page = qobject_cast<SettingPage*>(wizard->currentPage());
        // Keeping is preselected, so a user who just clicks on loses no settings.
        EXPECT_TRUE(page->keepButton()->isChecked());
        (c.keep ? page->keepButton() : page->restartButton())->setChecked(true);
    }
    QList<int> pages{LoginWizard::Page_Login};
    // The wizard is already past the login page, so that id was put in front by hand.
    pages << walkToEnd();
    EXPECT_EQ(pages, c.pages);
    EXPECT_EQ(wizard->result(), QDialog::Accepted);
    UserSettingInfo out;
    wizard->getUserSettingInfo(out);
    EXPECT_EQ(out.rootDir, c.storedRoot ? storedRoot : root);
    EXPECT_EQ(out.userID, kAliceId);
    // The name as it was sent, without the domain, and also where the stored entry spells it
    // "Alice".
    EXPECT_EQ(out.account, QStringLiteral("alice"));
    EXPECT_EQ(wizard->isFullSetup(), c.fullSetup);
    qint64 id = 0;
    QString access, refresh;
    wizard->getLoginAccount(id, access, refresh);
    EXPECT_EQ(id, kAliceId);
    EXPECT_EQ(access, cloud.tokens("alice").value("accessToken").toString());
}

// Page ids, 0 being the login and 7 the last page. The second list adds page 1, the choice between
// keeping and starting over. The third leaves out 2 and 3, the folder and the selective sync,
// because kept settings already answer both.
const QList<int> kFull{0, 2, 3, 4, 5, 6, 7};
const QList<int> kAgainFull{0, 1, 2, 3, 4, 5, 6, 7};
const QList<int> kKept{0, 1, 4, 5, 6, 7};

// Just one row ends with the stored folder and without a full setup: the same account with "keep".
// Starting over, another spelling of the account and no stored account lead to the default folder
// and a full setup.
INSTANTIATE_TEST_SUITE_P(
    Table, WizardSequence,
    ::testing::Values(SequenceCase{"stored_keep", 1, true, kKept, true, false},
                      SequenceCase{"stored_start_over", 1, false, kAgainFull, false, true},
                      SequenceCase{"other_account_keep", 2, true, kFull, false, true},
                      SequenceCase{"other_account_start_over", 2, false, kFull, false, true},
                      SequenceCase{"none_keep", 0, true, kFull, false, true},
                      SequenceCase{"none_start_over", 0, false, kFull, false, true}),
    [](const ::testing::TestParamInfo<SequenceCase>& i) { return std::string(i.param.name); });

// Skipping on the location page (4) jumps over 5 and 6 to the last page (7). There the skip and
// next buttons give way to finish, while back stays available.
TEST_F(LoginWizardTest, SkipLandsOnWelcome) {
    make();
    attempt("alice", "pw");
    button(QWizard::NextButton)->click();  // folder
    button(QWizard::NextButton)->click();  // selective sync
    ASSERT_EQ(wizard->currentId(), LoginWizard::Page_Location);
    EXPECT_EQ(button(QWizard::CustomButton1)->text(), QStringLiteral("跳过"));
    EXPECT_TRUE(button(QWizard::CustomButton1)->isVisible());
    button(QWizard::CustomButton1)->click();
    EXPECT_EQ(wizard->currentId(), LoginWizard::Page_Welcome);
    EXPECT_TRUE(button(QWizard::BackButton)->isVisible());
    EXPECT_TRUE(button(QWizard::FinishButton)->isVisible());
    EXPECT_EQ(button(QWizard::FinishButton)->text(), QStringLiteral("完成"));
    EXPECT_FALSE(button(QWizard::CustomButton1)->isVisible());
    EXPECT_FALSE(button(QWizard::NextButton)->isVisible());
}

// The separator is the one the path uses itself, and the result ends in one only if the path did:
// "/data" gives "/data/Vantrel", but "/" gives "/Vantrel/".
TEST_F(LoginWizardTest, AppendPathPart) {
    EXPECT_EQ(LoginWizard::appendPathPart("/data", "Vantrel"), "/data/Vantrel");
    EXPECT_EQ(LoginWizard::appendPathPart("/", "Vantrel"), "/Vantrel/");
    EXPECT_EQ(LoginWizard::appendPathPart("D:\\data", "Vantrel"), "D:\\data\\Vantrel");
    EXPECT_EQ(LoginWizard::appendPathPart("D:\\", "Vantrel"), "D:\\Vantrel\\");
}

// One click on the choose button. An empty |chosen| plays a chooser that was cancelled. The
// answers are button numbers: 0 merges into the existing folder, 1 chooses another one.
struct FolderCase {
    const char* name;
    QStringList chosen;   // the folder chooser's answers, in order ("@" = the temp folder)
    QList<int> answers;   // answers to questions
    QString expected;     // the folder afterwards ("" = unchanged, "@" = the temp folder)
    QStringList prompts;  // "kind:title:text-part"
};

// The two sides of the length limit. "/" and 49 letters are 50 characters, and "/Vantrel/" adds 9,
// which makes 59, the longest path accepted; one letter more gives 60 and is refused.
const QString k49 = "/" + QString(49, 'a');
const QString k50 = "/" + QString(50, 'a');

// The chooser's start folder as the table writes it: "~" for the home folder.
QString shortStart(const QString& start) {
    // Keeps the table free of the home folder of the machine the test runs on.
    return start == QDir::homePath() ? QStringLiteral("~") : start;
}

class FolderChoice : public LoginWizardTest, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(FolderChoice, ChooseFolder) {
    const FolderCase& c = GetParam();
    // The folder behind "@" already holds a Vantrel folder, which is what makes the existing_ rows
    // ask about merging.
    QDir(dir.path()).mkpath("exists/Vantrel");
    // No such folder exists, so the chooser falls back to the home folder, the "~" in the rows.
    make("/start/here/Vantrel/");
    auto expand = [&](QString s) { return s.replace("@", dir.path() + "exists"); };
    // The answers have to be in place before the click, since the chooser and the questions run
    // inside that one call.
    for (const QString& f : c.chosen)
        prompter.addFolder(expand(f));
    for (int a : c.answers)
        prompter.addAnswer(a);
    dirPage()->chooseDirButtonClicked();
    const QString expected = c.expected.isEmpty() ? root : expand(c.expected);
    EXPECT_EQ(wizard->getSyncDir(), expected);
    if (!c.expected.isEmpty()) {
        EXPECT_EQ(dirPage()->dirEdit()->text(), expected);
    }
    QStringList seen;
    // The text is kept only for the chooser; other prompts end in a bare colon, as "info:提示:" does
    // in the table.
    for (const auto& p : prompter.prompts())
        seen << p.kind + ":" + p.title + ":" + (p.kind == "chooseFolder" ? shortStart(p.text) : QString());
    QStringList want;
    for (const QString& p : c.prompts)
        want << p;
    // Only the kinds and titles (and the chooser's start folder) are compared here; texts below.
    EXPECT_EQ(seen, want);
    if (!prompter.prompts().isEmpty() && prompter.prompts().last().title == QStringLiteral("提示")) {
        EXPECT_FALSE(prompter.prompts().last().text.isEmpty());
    }
}

// An accepted folder gets "Vantrel/" added, so the sync folder lies inside the chosen one, and
// backslashes become slashes: "/x\y" ends as "/x/y/Vantrel/". In existing_changed the answer 1
// opens the chooser a second time, and the folder chosen there is taken.
INSTANTIATE_TEST_SUITE_P(
    Table, FolderChoice,
    ::testing::Values(
        FolderCase{"data", {"/data"}, {}, "/data/Vantrel/", {"chooseFolder:选择同步文件夹:~"}},
        FolderCase{"root", {"/"}, {}, "/Vantrel/", {"chooseFolder:选择同步文件夹:~"}},
        FolderCase{"backslashes", {"/x\\y"}, {}, "/x/y/Vantrel/", {"chooseFolder:选择同步文件夹:~"}},
        FolderCase{"fits_59", {k49}, {}, k49 + "/Vantrel/", {"chooseFolder:选择同步文件夹:~"}},
        FolderCase{"refused_60", {k50}, {}, "", {"chooseFolder:选择同步文件夹:~", "info:提示:"}},
        FolderCase{
            "network_share", {"/mnt/net/share"}, {}, "", {"chooseFolder:选择同步文件夹:~", "info:提示:"}},
        FolderCase{"cancelled", {}, {}, "", {"chooseFolder:选择同步文件夹:~"}},
        FolderCase{"existing_merged",
                   {"@"},
                   {0},
                   "@/Vantrel/",
                   {"chooseFolder:选择同步文件夹:~", "question:Tervio:"}},
        FolderCase{"existing_changed",
                   {"@", "/data"},
                   {1},
                   "/data/Vantrel/",
                   {"chooseFolder:选择同步文件夹:~", "question:Tervio:", "chooseFolder:选择同步文件夹:~"}}),
    [](const ::testing::TestParamInfo<FolderCase>& i) { return std::string(i.param.name); });

// The chooser opens in the folder that holds the current choice while that folder exists (the
// default under the home folder, or the folder the user chose last), else in the home folder;
// never at the file system's root.
TEST_F(LoginWizardTest, ChooserOpensWhereTheChoiceIs) {
    QDir(dir.path()).mkpath("exists/Vantrel");
    // The start folder is compared as text, so the expected path is brought into its plain form
    // first.
    const QString exists = QDir::cleanPath(dir.path() + "exists");
    struct Case {
        QString current;  // the sync folder when the button is clicked
        QString start;    // where the chooser opens
    } cases[] = {
        {QDir::homePath() + "/Vantrel/", QDir::homePath()},
        {exists + "/Vantrel/", exists},
        {exists + "/gone/Vantrel/", QDir::homePath()},
        {"/start/here/Vantrel/", QDir::homePath()},
        {"/Vantrel/", "/"},
    };
    for (const Case& c : cases) {
        make(c.current);
        // Each round makes a new wizard but keeps the same prompter, whose list goes on growing.
        const int before = prompter.prompts().size();
        dirPage()->chooseDirButtonClicked();  // cancelled: the script has no folder
        ASSERT_EQ(prompter.prompts().size(), before + 1) << c.current.toStdString();
        EXPECT_EQ(prompter.prompts().last().kind, "chooseFolder");
        EXPECT_EQ(prompter.prompts().last().text, c.start) << c.current.toStdString();
    }
    // After a choice, the next click opens where the user chose.
    make("/start/here/Vantrel/");
    prompter.addFolder(exists);
    prompter.addAnswer(0);  // merge into the existing Vantrel folder
    dirPage()->chooseDirButtonClicked();
    ASSERT_EQ(wizard->getSyncDir(), exists + "/Vantrel/");
    dirPage()->chooseDirButtonClicked();
    EXPECT_EQ(prompter.prompts().last().kind, "chooseFolder");
    EXPECT_EQ(prompter.prompts().last().text, exists);
}

TEST_F(LoginWizardTest, FolderRefusalTexts) {
    // Another client's sync folder, marked as a client marks its folder.
    const QString other = QFileInfo(dir.mkdir("other")).canonicalFilePath();
    // The mark file is what makes the folder above it count as a sync folder.
    dir.write("other/.tervio.cache/.root-mark", "0123456789ab4def8123456789abcdef");
    make("/start/Vantrel/");
    prompter.addFolder(k50);
    prompter.addFolder("/mnt/net/x");
    // Not the marked folder itself but one below it: being nested inside another sync folder is
    // enough for a refusal.
    prompter.addFolder(other + "/in");
    dirPage()->chooseDirButtonClicked();
    dirPage()->chooseDirButtonClicked();
    dirPage()->chooseDirButtonClicked();
    // Three clicks with two prompts each: the chooser at 0, 2 and 4, its refusal at 1, 3 and 5.
    ASSERT_EQ(prompter.prompts().size(), 6);
    EXPECT_EQ(prompter.prompts()[1].text, QStringLiteral("同步文件夹目录路径过长，请选择长度不超过59的目录"));
    EXPECT_EQ(prompter.prompts()[3].text, QStringLiteral("请选择本地磁盘上的目录！"));
    EXPECT_EQ(
        prompter.prompts()[5].text,
        QStringLiteral(
            "“%1/in/Vantrel/”位于另一个Tervio的同步目录“%1/”之内，同步目录之间不能相互包含，请选择其他目录")
            .arg(other));
    // A refused choice leaves the folder as it was before the click.
    EXPECT_EQ(wizard->getSyncDir(), QStringLiteral("/start/Vantrel/"));
}

// An existing default folder is questioned when the folder page is left; "更改" chooses again.
TEST_F(LoginWizardTest, ExistingDefaultFolderAskedOnLeaving) {
    // The path that make() uses as its default, so the default folder exists before the wizard
    // starts.
    QDir(dir.path()).mkpath("Vantrel");
    make();
    attempt("alice", "pw");
    ASSERT_EQ(wizard->currentId(), LoginWizard::Page_Dir);
    prompter.addAnswer(1);  // 更改
    prompter.addFolder(dir.path() + "new");
    // The click does not leave the page: the answer takes the new folder and stays, so the user
    // can see it. The second click goes on without a question, because nothing exists at the new
    // place.
    button(QWizard::NextButton)->click();
    EXPECT_EQ(wizard->currentId(), LoginWizard::Page_Dir);
    EXPECT_EQ(wizard->getSyncDir(), dir.path() + "new/Vantrel/");
    button(QWizard::NextButton)->click();
    EXPECT_EQ(wizard->currentId(), LoginWizard::Page_SelectiveSync);
    EXPECT_EQ(prompter.prompts()[0].title, QStringLiteral("合并已存在的Tervio目录？"));
}

// The selective-sync page shows the server's folders; "all" at the end drops a list edited
// under "some".
TEST_F(LoginWizardTest, SelectiveSyncPage) {
    for (const char* f : {"/Docs", "/Docs/Old", "/Music"}) {
        int status = 0;
        cloud.control("POST", "/_control/model/folders", {{"space", kAliceId}, {"path", f}}, &status);
        ASSERT_EQ(status, 200) << f;
    }
    make();
    attempt("alice", "pw");
    button(QWizard::NextButton)->click();
    ASSERT_EQ(wizard->currentId(), LoginWizard::Page_SelectiveSync);
    SelectiveSyncPage* page = selectivePage();
    EXPECT_TRUE(page->allButton()->isChecked());
    EXPECT_FALSE(page->chooseButton()->isEnabled());
    page->partButton()->setChecked(true);
    EXPECT_TRUE(page->chooseButton()->isEnabled());

    // Starts at an impossible number, so a dialog that never opened shows up as a wrong count.
    int rows = -1;
    // Set up before the click below, because a modal dialog keeps click() from returning until it
    // is closed.
    onNextModal<CKdExcludeDlg>([&](CKdExcludeDlg* dlg) {
        CheckableDirModel* model = dlg->model();
        rows = model->rowCount();
        model->setData(model->indexOfPath((root + "Docs/Old/").toStdWString()), Qt::Unchecked,
                       Qt::CheckStateRole);
        dlg->applyButton()->click();
    });
    page->chooseButton()->click();
    // Docs and Music; Old lies below Docs and is no row of the top level.
    EXPECT_EQ(rows, 2);
    // Just the unchecked folder is listed; its parent Docs stays in the sync.
    ASSERT_EQ(excluded.size(), 1u);
    EXPECT_EQ(QString::fromStdWString(excluded[0]), root + "Docs/Old/");
    EXPECT_EQ(page->chooseButton()->text(), QStringLiteral("选择性同步"));

    // Back to "all": the list edited before is dropped when the wizard ends.
    page->allButton()->setChecked(true);
    walkToEnd();
    EXPECT_EQ(wizard->result(), QDialog::Accepted);
    EXPECT_TRUE(excluded.empty());
}

// If the folders cannot be fetched, the user has to get a message, and the button and the list
// have to be as they were before the click.
TEST_F(LoginWizardTest, FolderTreeFailureIsShown) {
    make();
    attempt("alice", "pw");
    button(QWizard::NextButton)->click();
    // Added after the login and the folder page, so that only the loading of the folders meets it.
    cloud.addFault(QJsonObject{{"command", 3}, {"status", 500}, {"count", -1}});
    selectivePage()->partButton()->setChecked(true);
    selectivePage()->chooseButton()->click();
    ASSERT_EQ(prompter.prompts().size(), 1);
    EXPECT_EQ(prompter.prompts()[0].kind, "info");
    EXPECT_EQ(prompter.prompts()[0].title, QStringLiteral("提示"));
    EXPECT_FALSE(prompter.prompts()[0].text.isEmpty());
    EXPECT_EQ(selectivePage()->chooseButton()->text(), QStringLiteral("选择性同步"));
    EXPECT_TRUE(excluded.empty());
}

// A click on "看不清?" brings a new picture once the code is asked for.
TEST_F(LoginWizardTest, NewPictureOnRequest) {
    make();
    for (int i = 0; i < 3; ++i)
        attempt("alice", "wrong");
    ASSERT_TRUE(loginPage()->codeShown());
    const int pictures = pictureRequests();
    QLabel* refresh = nullptr;
    // Looked up by its text, as the test has no accessor for this label.
    for (QLabel* l : loginPage()->findChildren<QLabel*>()) {
        if (l->text() == QStringLiteral("看不清?"))
            refresh = l;
    }
    ASSERT_NE(refresh, nullptr);
    const QPoint at = refresh->rect().center();
    // The press is sent to the page and not to the label, with its position in the page's
    // coordinates; the page itself has to find out that the label was hit.
    QMouseEvent press(QEvent::MouseButtonPress, refresh->mapTo(loginPage(), at), refresh->mapToGlobal(at),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(loginPage(), &press);
    EXPECT_EQ(pictureRequests(), pictures + 1);
}

// The counterpart to going back to "all": with "some" still chosen at the end, the list outlives
// the wizard's finish.
TEST_F(LoginWizardTest, SomeFoldersKeepTheList) {
    make();
    attempt("alice", "pw");
    button(QWizard::NextButton)->click();
    // Written straight into the vector the wizard points to, in place of the folder dialog.
    excluded.push_back((root + "Docs/").toStdWString());
    selectivePage()->partButton()->setChecked(true);
    walkToEnd();
    EXPECT_EQ(excluded.size(), 1u);
}

// Closing the window before a login has to count as a rejection, since the wizard shows no cancel
// button.
TEST_F(LoginWizardTest, ClosingRejects) {
    make();
    wizard->close();
    EXPECT_EQ(wizard->result(), QDialog::Rejected);
}

}  // namespace
}  // namespace kdtest
