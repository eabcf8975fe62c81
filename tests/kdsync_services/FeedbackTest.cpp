// Log feedback against devcloud, the quota sub-menu, the recent-files menu with "show in folder",
// and the web shortcuts.

#include <sys/stat.h>

#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QSignalSpy>
#include <QThreadPool>
#include <QUrl>
#include <memory>

#include "ServicesFixture.h"
#include "common/support/ZipReader.h"
#include "kdsync/core/feedback/LogFeedback.h"
#include "kdsync/core/feedback/QuotaMenu.h"
#include "kdsync/core/feedback/RecentFiles.h"
#include "kdsync/core/feedback/WebShortcuts.h"
#include "kdsync/core/login/PlainLoginUi.h"
#include "kdsync/core/tray/CoreTray.h"
#include "kdsync/ui/UiPrompter.h"
#include "kdutils/Conversions.h"
#include "platform/log/kdSecrets.h"
#include "platform/sys/BrowserLauncher.h"

namespace kdtest {
namespace {

// Runs log feedback, the quota sub-menu, the recent-files menu and the web shortcuts against a
// test cloud with bob logged in. In a feedback test the log folder is filled, commit() asks the
// scripted prompter and starts the upload, finished() waits for the signal, and uploads() gives
// back what the cloud received, so the checks are on sent bytes and not on client state. The menu
// tests compare the actions left in a QMenu, and the folder and browser tests swap the desktop for
// recorders. Commands the cloud should delay or fail are set up with addFault() before the commit
// they affect.
class FeedbackTest : public ServicesTest {
protected:
    FeedbackTest() {
        loginBob();
        options.logFolder = logs;
        options.account = QStringLiteral("bob");
        // The first test logs this value on a line of its own with no key name before it, so it
        // can be blanked only by matching the value.
        options.secrets << QStringLiteral("refresh-secret-1234");
        // A fixed clock makes the archive name predictable: 2013-05-07 09:03:12 becomes
        // 20130507090312.
        options.now = []() { return QDateTime(QDate(2013, 5, 7), QTime(9, 3, 12)); };
    }

    // Waits for the upload's result.
    static int finished(LogFeedback& feedback, QSignalSpy& spy) {
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this
        // method returns an int.
        EXPECT_TRUE(waitUntil([&]() { return !spy.isEmpty(); }));
        EXPECT_FALSE(feedback.isUploading());
        // On a timeout -1 keeps spy[0] from being read while empty. A caller that only expects a
        // non-zero result would accept -1, but the failed wait above has already marked the test
        // as failed.
        return spy.isEmpty() ? -1 : spy[0][0].toInt();
    }

    // Set before the constructor body runs, which copies it into options.logFolder.
    QString logs = dir.mkdir("log");
    LogFeedbackOptions options;
};

TEST_F(FeedbackTest, TheLogFilesAreSentWithoutSecretsAfterTheUserAgreed) {
    const QString token = TervioAPI::getToken();
    // Every string contains the empty string, so with an empty token the checks below for its
    // absence would fail for the wrong reason.
    ASSERT_FALSE(token.isEmpty());
    const QByteArray log = "line one\naccessToken=" + token.toUtf8() + " seen\nrefresh-secret-1234\n";
    // 12 bytes repeated 1000 times, 12000 bytes, to show that a longer file without secrets
    // arrives byte for byte.
    const QByteArray rolled = QByteArray("older lines\n").repeated(1000);
    const QByteArray report = "Signal:  11 (SIGSEGV)\n";
    writeFile(logs + "/tervio.log", log);
    writeFile(logs + "/tervio.log.1", rolled);
    writeFile(logs + "/PC01_2013-5-7 9.3.12.txt", report);
    // The database lies beside the log folder, not in it; the exact list of archive entries below
    // shows that it was not picked up.
    writeFile(dir.file("Kedvault.db"), "SQLite format 3");

    ScriptedUiPrompter prompter;
    // Answer 0 agrees to the upload; the declined case further down uses 1.
    prompter.addAnswer(0);
    LogFeedback feedback;
    // The spy is connected before commit() so that a result cannot be emitted unseen.
    QSignalSpy spy(&feedback, &LogFeedback::feedbackFinished);
    // 0 here means only that the upload has started; its outcome comes later with
    // feedbackFinished.
    ASSERT_EQ(feedback.commit(prompter, options), 0);
    EXPECT_EQ(finished(feedback, spy), 0);
    EXPECT_EQ(LogFeedback::resultText(0), QStringLiteral("您的反馈提交成功"));
    ASSERT_EQ(prompter.prompts().size(), 1);
    EXPECT_EQ(prompter.prompts()[0].title, QStringLiteral("提交反馈"));
    EXPECT_TRUE(prompter.prompts()[0].text.contains(QStringLiteral("不包括数据库")));

    const QJsonArray sent = uploads();
    ASSERT_EQ(sent.size(), 1);
    const QJsonObject r = sent[0].toObject();
    EXPECT_EQ(r.value("fileName").toString(), "bob_20130507090312_Logs_ForWin.zip");
    EXPECT_EQ(r.value("des").toString(), "Win_Logs_Feedback");
    EXPECT_EQ(r.value("fbType").toString(), "1");
    EXPECT_EQ(r.value("userId").toInt(), kBob);
    const QByteArray zip = QByteArray::fromBase64(r.value("fileBase64").toString().toLatin1());
    // Compressed data need not show the token even if it were inside, so the unpacked entries are
    // compared as well.
    EXPECT_FALSE(zip.contains(token.toUtf8()));
    const QString copy = dir.write("received.zip", zip);
    QMap<QString, ZipEntry> entries;
    ASSERT_TRUE(readArchive(copy, entries));
    // QMap returns its keys sorted, so the expected names must be in that order: the capital P
    // sorts before the small t.
    EXPECT_EQ(entries.keys(), (QStringList{"PC01_2013-5-7 9.3.12.txt", "tervio.log", "tervio.log.1"}));
    EXPECT_EQ(entries["tervio.log.1"].data, rolled);
    EXPECT_EQ(entries["PC01_2013-5-7 9.3.12.txt"].data, report);
    // The key name stays and the value becomes eight asterisks whatever its length: the 19
    // characters of refresh-secret-1234 shrink to the same eight.
    EXPECT_EQ(entries["tervio.log"].data, "line one\naccessToken=******** seen\n********\n");
    // No token in any request body; the archive is gone at once.
    for (const QJsonValue& entry : cloud.requests()) {
        EXPECT_FALSE(entry.toObject().value("body").toString().contains(token));
    }
    EXPECT_TRUE(QDir(logs + "/zip").entryList(QDir::Files).isEmpty());
    // The logs themselves are untouched.
    EXPECT_EQ(readFile(logs + "/tervio.log"), log);
}

// The zip the service receives, read back entry by entry.
QMap<QString, ZipEntry> receivedArchive(TempDir& dir, const QJsonArray& sent) {
    QMap<QString, ZipEntry> entries;
    EXPECT_EQ(sent.size(), 1);
    // The failed expectation does not stop the function, so this return keeps sent[0] from being
    // read from an empty array. The caller then gets an empty map and fails on its own comparison
    // of entries.
    if (sent.size() != 1) {
        return entries;
    }
    const QByteArray zip =
        QByteArray::fromBase64(sent[0].toObject().value("fileBase64").toString().toLatin1());
    EXPECT_TRUE(readArchive(dir.write("received.zip", zip), entries));
    return entries;
}

TEST_F(FeedbackTest, NoSecretTheClientHoldsAndNoSecretValueIsSent) {
    // Carol logs in by herself, as the client does without a desktop: the password comes from its
    // file and stays with the login for a later check.
    const qint64 carol = 6161;
    cloud.addUser("carol", "Carol-Pass 9!", carol);
    // The line break at the end of the file is not part of the password registered with the cloud,
    // yet the login must still be accepted.
    const QString passwordFile = dir.write("password", "Carol-Pass 9!\n");
    ::chmod(QFile::encodeName(passwordFile).constData(), 0600);
    PlainLoginUi::Settings settings;
    settings.account = QStringLiteral("carol");
    settings.passwordFile = passwordFile;
    // Lives until the end of the test, so the password it keeps is still held when commit() runs.
    // The fixture's options.secrets does not name it.
    PlainLoginUi login(settings);
    LoginAccount account;
    ASSERT_EQ(login.examUserIdentity(carol, QStringLiteral("carol"), account), ILoginUi::ExamAccepted);
    TervioAPI::getInstance().backgroundLogin(carol, account.accessToken, account.refreshToken);
    const QByteArray password = "Carol-Pass 9!";
    const QString token = account.accessToken;
    const QString refresh = account.refreshToken;
    ASSERT_FALSE(refresh.isEmpty());
    // The stream login of the address table in force.
    const QString stream = kdaddr::serviceAddresses().liveStreamPushBase() + "demo";
    const QString streamPassword = kdaddr::ServiceHosts::defaults().streamPassword;
    // An empty password would spoil both the replace() that builds the expected text and the last
    // check that the password is absent.
    ASSERT_FALSE(streamPassword.isEmpty());
    const kdLog::SecretHolder sharePassword(QStringLiteral("share-pw-77"));

    // Secrets in each form the log may carry. The password contains a space, so a key pattern that
    // stopped there would leave "9!" behind. The "typed" and "share" values have no key=value
    // form, while 8k3m, "old one" and x1 are known to nobody and can be found only by their keys.
    // The name "bob" must survive.
    const QByteArray log = "password=" + password + " checkcode=8k3m accessToken: " + token.toUtf8() +
                           " refresh_token=" + refresh.toUtf8() + "\n" + "typed " + password +
                           ", share share-pw-77\n" + "stream " + stream.toUtf8() + "\n" +
                           "{\"password\":\"old one\",\"code\":\"x1\",\"name\":\"bob\"}\n";
    writeFile(logs + "/tervio.log", log);
    ScriptedUiPrompter prompter;
    prompter.addAnswer(0);
    LogFeedback feedback;
    QSignalSpy spy(&feedback, &LogFeedback::feedbackFinished);
    ASSERT_EQ(feedback.commit(prompter, options), 0);
    EXPECT_EQ(finished(feedback, spy), 0);

    QString blankedStream = stream;
    // The password is expected in the address in its percent-encoded form, and only that part is
    // blanked; the rest of the address stays readable in the log.
    blankedStream.replace(QString::fromLatin1(QUrl::toPercentEncoding(streamPassword)), "********");
    const QMap<QString, ZipEntry> entries = receivedArchive(dir, uploads());
    ASSERT_EQ(entries.keys(), QStringList{"tervio.log"});
    EXPECT_EQ(QString::fromUtf8(entries["tervio.log"].data),
              "password=******** checkcode=******** accessToken: ******** refresh_token=********\n"
              "typed ********, share ********\n"
              "stream " +
                  blankedStream + "\n" +
                  "{\"password\":\"********\",\"code\":\"********\",\"name\":\"bob\"}\n");
    EXPECT_FALSE(entries["tervio.log"].data.contains(streamPassword.toUtf8()));
}

// A link in the log folder would put any file the user can read into the archive.
TEST_F(FeedbackTest, ALinkInTheLogFolderIsLeftOut) {
    const QString notes = dir.write("private/notes.txt", "the user's private notes\n");
    dir.mkdir("private/folder");
    writeFile(logs + "/tervio.log", "a line\n");
    // The name follows the pattern of a rolled log such as tervio.log.1, so the name alone gives
    // no reason to leave it out.
    ASSERT_TRUE(QFile::link(notes, logs + "/tervio.log.2"));
    // A linked folder is tried too, as a walk through subfolders could follow it out of the log
    // folder.
    ASSERT_TRUE(QFile::link(dir.file("private/folder"), logs + "/older"));
    ScriptedUiPrompter prompter;
    prompter.addAnswer(0);
    LogFeedback feedback;
    QSignalSpy spy(&feedback, &LogFeedback::feedbackFinished);
    ASSERT_EQ(feedback.commit(prompter, options), 0);
    EXPECT_EQ(finished(feedback, spy), 0);
    const QMap<QString, ZipEntry> entries = receivedArchive(dir, uploads());
    EXPECT_EQ(entries.keys(), QStringList{"tervio.log"});
    for (const ZipEntry& e : entries) {
        EXPECT_FALSE(e.data.contains("private notes"));
    }
    EXPECT_EQ(readFile(notes), "the user's private notes\n");
}

TEST_F(FeedbackTest, DeclinedBusyAndFailedCommands) {
    writeFile(logs + "/tervio.log", "a line\n");
    {
        ScriptedUiPrompter prompter;
        prompter.addAnswer(1);
        LogFeedback feedback;
        EXPECT_EQ(feedback.commit(prompter, options), LogFeedback::kDeclined);
        // Consent comes before any work: not even the zip folder is made. This block has to run
        // first, because the uploads below may leave that folder behind empty.
        EXPECT_FALSE(QFileInfo::exists(logs + "/zip"));
    }
    {
        // While one upload runs a second command builds and sends nothing.
        cloud.addFault(QJsonObject{{"command", 9800}, {"delayMs", 1500}});
        ScriptedUiPrompter prompter;
        prompter.addAnswer(0);
        // A second answer is queued so that kBusy must come from the running upload and not from a
        // question left without an answer.
        prompter.addAnswer(0);
        LogFeedback feedback;
        QSignalSpy spy(&feedback, &LogFeedback::feedbackFinished);
        ASSERT_EQ(feedback.commit(prompter, options), 0);
        EXPECT_TRUE(feedback.isUploading());
        EXPECT_EQ(feedback.commit(prompter, options), LogFeedback::kBusy);
        // Empty although the first upload is still waiting for its delayed reply: the archive does
        // not stay on disk until the service answers, and the second command has made none.
        EXPECT_TRUE(QDir(logs + "/zip").entryList(QDir::Files).isEmpty());
        EXPECT_EQ(finished(feedback, spy), 0);
        // One upload in all: the declined block above sent nothing and neither did the busy
        // command.
        EXPECT_EQ(uploads().size(), 1);
    }
    {
        cloud.addFault(QJsonObject{{"command", 9800}, {"status", 500}});
        ScriptedUiPrompter prompter;
        prompter.addAnswer(0);
        LogFeedback feedback;
        QSignalSpy spy(&feedback, &LogFeedback::feedbackFinished);
        ASSERT_EQ(feedback.commit(prompter, options), 0);
        const int result = finished(feedback, spy);
        // The exact code is left open; what matters is that any failure reaches the user as the
        // network message below.
        EXPECT_NE(result, 0);
        EXPECT_EQ(LogFeedback::resultText(result),
                  QStringLiteral("由于网络原因，您的反馈提交失败，请稍后再试"));
        EXPECT_TRUE(QDir(logs + "/zip").entryList(QDir::Files).isEmpty());
    }
}

TEST(LogFeedbackName, TheAccountCannotLeaveTheZipFolder) {
    const QDateTime when(QDate(2013, 5, 7), QTime(9, 3, 12));
    EXPECT_EQ(LogFeedback::archiveName("bob@corp.cn", when), "bob@corp.cn_20130507090312_Logs_ForWin.zip");
    // Each slash becomes an underscore while the dots stay: without a separator next to them they
    // no longer name a parent folder.
    EXPECT_EQ(LogFeedback::archiveName("../../x/y", when), ".._.._x_y_20130507090312_Logs_ForWin.zip");
    // One underscore for each of the two characters, not for each of their six UTF-8 bytes; the
    // third is the usual separator before the time.
    EXPECT_EQ(LogFeedback::archiveName(QStringLiteral("张三"), when), "___20130507090312_Logs_ForWin.zip");
    EXPECT_EQ(LogFeedback::archiveName("", when), "user_20130507090312_Logs_ForWin.zip");
}

QStringList texts(QMenu& menu) {
    QStringList out;
    for (QAction* a : menu.actions()) {
        // Separators have no text of their own, so they get a marker that lets one list check both
        // order and layout.
        out << (a->isSeparator() ? QStringLiteral("---") : a->text());
    }
    return out;
}

// In the menu, type 1 is the personal space and type 2 a team area, the only type whose name is
// shown.
boost::shared_ptr<CQuotaInfo> quota(int type, qint64 used, qint64 recycled, qint64 total,
                                    const QString& name = {}) {
    auto q = boost::shared_ptr<CQuotaInfo>(new CQuotaInfo);
    q->type = type;
    q->currentQuota = used;
    q->recyleQuota = recycled;
    q->maxQuota = total;
    q->name = name;
    return q;
}

TEST(QuotaMenuText, PersonalLineFirstThenASeparatorAndOneLinePerTeamArea) {
    const QString querying = QString::fromUtf8(QuotaMenu::kQueryingText);
    // Expected figures go through the same formatter as the menu, so these cases fix the wording
    // and order of the lines, not the number format.
    auto f = [](qint64 kb) { return getFormattedQuotaString(quint64(kb)); };
    struct Case {
        int result;
        QuotaInfoList records;
        QStringList expected;
    };
    // In the first case the type 3 record gets no line, and only the personal line shows the
    // recycle bin. Without a personal record the querying text stays on top; without team areas
    // there is no separator. A non-zero result replaces everything with the failure text, even
    // when records came with it.
    const Case cases[] = {
        {0,
         {quota(1, 2048, 1024, 10485760), quota(2, 100, 0, 2000, "研发"), quota(3, 1, 1, 1),
          quota(2, 5, 0, 50, "市场")},
         {QStringLiteral("个人：已使用：%1（回收站：%2） / 总容量： %3 ").arg(f(2048), f(1024), f(10485760)),
          "---", QStringLiteral("协作区 研发：已使用：%1  / 总容量： %2 ").arg(f(100), f(2000)),
          QStringLiteral("协作区 市场：已使用：%1  / 总容量： %2 ").arg(f(5), f(50))}},
        {0,
         {quota(2, 100, 0, 2000, "研发")},
         {querying, "---", QStringLiteral("协作区 研发：已使用：%1  / 总容量： %2 ").arg(f(100), f(2000))}},
        {0, {quota(1, 0, 0, 0)}, {QStringLiteral("个人：已使用：%1（回收站：%1） / 总容量： %1 ").arg(f(0))}},
        {-112, {quota(1, 0, 0, 0)}, {QStringLiteral("查询失败，稍后再试…")}},
    };
    for (const Case& c : cases) {
        QMenu menu;
        // showQuotaInfo() expects a menu that still holds the placeholder, as the second case
        // shows by keeping it.
        menu.addAction(querying);
        QuotaMenu::showQuotaInfo(&menu, c.result, c.records);
        EXPECT_EQ(texts(menu), c.expected);
    }
}

TEST_F(FeedbackTest, TheQuotaEntryAsksTheServiceOnceAndShowsItsAnswer) {
    cloud.control("POST", "/_control/model/teams",
                  QJsonObject{{"id", 9001},
                              {"name", QStringLiteral("研发")},
                              {"members", QJsonArray{QJsonObject{{"userId", kBob}}}}});
    cloud.control("POST", "/_control/model/quota", QJsonObject{{"space", kBob}, {"maxQuota", 4096}});
    QMenu menu;
    // request() goes by this placeholder: it asks the service only while the menu still shows it.
    menu.addAction(CoreTray::quotaPlaceholder());
    QuotaMenu quotaMenu;
    QSignalSpy shown(&quotaMenu, &QuotaMenu::quotaShown);
    ASSERT_TRUE(quotaMenu.request(&menu, kBob));
    EXPECT_EQ(texts(menu), QStringList{QString::fromUtf8(QuotaMenu::kQueryingText)});
    // Hovering again while the answer is pending asks nothing more.
    EXPECT_FALSE(quotaMenu.request(&menu, kBob));
    ASSERT_TRUE(waitUntil([&]() { return !shown.isEmpty(); }));
    EXPECT_EQ(shown[0][0].toInt(), 0);
    const QStringList lines = texts(menu);
    // ASSERT, because the checks below index three lines.
    ASSERT_EQ(lines.size(), 3) << lines.join('|').toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("个人：已使用：")));
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" / 总容量： %1 ").arg(getFormattedQuotaString(4096))));
    EXPECT_EQ(lines[1], "---");
    // Only the start is compared, as this test sets no quota figures for the team.
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("协作区 研发：已使用：")));
    // Counted by the service itself, so the repeated request() above is shown to have sent
    // nothing, not merely to have returned false.
    EXPECT_EQ(cloud.counters().value("byCommand").toObject().value("1800").toInt(), 1);
    // Answered: the menu no longer holds the placeholder, so no new request.
    EXPECT_FALSE(quotaMenu.request(&menu, kBob));
}

// Takes the place of the desktop's file manager and keeps the calls in order, so a test can see
// both what was shown and what was tried first.
class RecordingShower : public IFolderShower {
public:
    bool openFolder(const QString& folder) override {
        calls << "open " + folder;
        return true;
    }
    bool showItem(const QString& file) override {
        calls << "show " + file;
        return selects;
    }
    QStringList calls;
    // The result showItem() reports; false plays a file manager that cannot select a file, which
    // leads to the fallback of opening its folder.
    bool selects = true;
};

TEST_F(FeedbackTest, RecentFilesAreEnabledOnlyInsideTheSyncFolderAndNeverOpened) {
    const QString root = QDir(dir.mkdir("sync")).absolutePath();
    const QString inside = dir.write("sync/a/report.exe", "MZ");
    const QString folder = QDir(dir.mkdir("sync/b")).absolutePath();
    const QString missing = root + "/gone.txt";
    // The path of "sync2" begins with the text of the root "sync", so a plain prefix comparison
    // would wrongly count it as inside.
    const QString sibling = dir.write("sync2/x.txt", "x");
    const QString outside = dir.write("elsewhere.txt", "x");
    QFile::link(outside, root + "/link.txt");

    QMenu menu;
    menu.addAction(CoreTray::recentFilesPlaceholder());
    // An empty list must leave the placeholder in place, or the call with real paths below could
    // no longer fill the menu.
    EXPECT_FALSE(kdrecent::fillMenu(&menu, QStringList(), root));
    // The last path starts with the root but leaves it: a/.. leads back to the root, the next ..
    // to its parent, where elsewhere.txt lies.
    const QStringList paths{inside, folder, missing, sibling, outside, root + "/a/../../elsewhere.txt"};
    ASSERT_TRUE(kdrecent::fillMenu(&menu, paths, root));
    ASSERT_EQ(menu.actions().size(), paths.size());
    // In the order of paths: only the existing file and folder inside the root can be clicked.
    const bool enabled[] = {true, true, false, false, false, false};
    for (int i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i].toStdString());
        EXPECT_EQ(menu.actions()[i]->text(), QFileInfo(paths[i]).fileName());
        EXPECT_EQ(menu.actions()[i]->toolTip(), paths[i]);
        EXPECT_EQ(menu.actions()[i]->isEnabled(), enabled[i]);
    }
    // Filled once: a second hover changes nothing.
    EXPECT_FALSE(kdrecent::fillMenu(&menu, QStringList{inside}, root));

    struct Case {
        QString path;
        bool selects;
        QStringList calls;
    };
    // A file is selected in its folder, and if that fails the folder is opened. A folder is opened
    // directly. For a missing file its folder is opened, which matters when a file vanishes after
    // the menu was filled. The link is shown where it lies, inside the root, without being
    // followed. Paths outside the root cause no call at all, even if the menu's disabled state
    // were bypassed.
    const Case cases[] = {
        {inside, true, {"show " + inside}},
        {inside, false, {"show " + inside, "open " + root + "/a"}},
        {folder, true, {"open " + folder}},
        {missing, true, {"open " + root}},
        {root + "/link.txt", false, {"show " + root + "/link.txt", "open " + root}},
        {sibling, true, {}},
        {outside, true, {}},
        {root + "/a/../../elsewhere.txt", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        // A new recorder for each case, so calls holds nothing from the one before.
        RecordingShower shower;
        shower.selects = c.selects;
        kdrecent::showInFolder(c.path, root, shower);
        EXPECT_EQ(shower.calls, c.calls);
    }
}

TEST_F(FeedbackTest, WebShortcutsCarryAOneTimeCodeOnlyToTheServicesOwnPages) {
    kdsys::RecordingBrowserLauncher browser;
    // Declared after browser and so destroyed before it: the launcher in force never points to a
    // dead object.
    kdsys::ScopedBrowserLauncher scoped(&browser);
    const QString web = cloud.httpBase();
    EXPECT_TRUE(kdweb::launchWebSite());
    // Pages that need a code are opened from the thread pool. Waiting after each call fixes the
    // order of the recorded addresses, which are checked by index below.
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(30000));
    EXPECT_TRUE(kdweb::openNetworkAccess());
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(30000));
    EXPECT_TRUE(kdweb::helpCenter());
    // A base address that is not the service's own is refused outright; the count of three
    // addresses after four calls confirms that nothing was opened.
    EXPECT_FALSE(kdweb::openServicePage("http://evil.example/", "user/", QString()));
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(30000));
    const QStringList urls = browser.openedUrls();
    ASSERT_EQ(urls.size(), 3);
    EXPECT_TRUE(QRegularExpression("^" + QRegularExpression::escape(web + "user/?code=") + "[0-9a-f]{16}$")
                    .match(urls[0])
                    .hasMatch())
        << urls[0].toStdString();
    // The code is fresh for each call, so only its form is checked: 16 hex digits, here with the
    // operation after it.
    EXPECT_TRUE(QRegularExpression("^" + QRegularExpression::escape(web + "dervikControl.htm?code=") +
                                   "[0-9a-f]{16}&operation=setPassword$")
                    .match(urls[1])
                    .hasMatch())
        << urls[1].toStdString();
    // The help page is public to the client: its address carries no code.
    EXPECT_EQ(urls[2], web + "help/helpCenter.htm");
    // Two codes for the two pages that carry one; neither the help page nor the refused address
    // made the client fetch another.
    EXPECT_EQ(cloud.counters().value("byPath").toObject().value("/oauth/get_code_by_access_token").toInt(),
              2);
}

}  // namespace
}  // namespace kdtest
