// The context menu as a host sees it: the entries for each selection, the commands' results, the
// web page of an item (with a one-time code, never the access token), and the copy into the sync
// folder.

#include <QDir>

#include "HostObjects.h"
#include "ShellFixture.h"
#include "common/support/DevCloud.h"
#include "kdshellext/MenuHandler.h"
#include "platform/sys/BrowserLauncher.h"

using namespace shelltest;
using namespace kdshellext;

namespace {

const QString kTeamRoot = QString::fromUtf8("我的团队协作区");
const QString kAlbum = QString::fromUtf8("我的相册");

// Answers with one fixed code and records the token of each request, refused ones included. The
// plus sign in the code makes the escaping visible: it has to arrive in the address as %2b.
class FixedCode : public WebCodeSource {
public:
    bool codeForToken(const QByteArray& token, QString& code) override {
        tokens << token;
        if (!ok)
            return false;
        code = QStringLiteral("C0de+1");
        return true;
    }
    bool ok = true;
    QList<QByteArray> tokens;
};

// Adds a code source and a recording browser to the running client of ShellFixture. Both are
// registered by address and are members of the fixture, so TearDown unregisters them before they
// are destroyed.
class MenuTest : public ShellFixture {
protected:
    void SetUp() override {
        ShellFixture::SetUp();
        setWebCodeSource(&codes);
        kdsys::setBrowserLauncher(&browser);
        // Needs the database that ShellFixture::SetUp opened. The token stored here is the one the
        // code source should receive when a page is opened.
        ASSERT_EQ(0, db->setValue("accessToken", QString("secret-token")));
    }
    void TearDown() override {
        kdsys::setBrowserLauncher(nullptr);
        setWebCodeSource(nullptr);
        ShellFixture::TearDown();
    }

    // A handler initialised like the file manager does; null when Initialize fails (|hr| gets it).
    CMenuHandler* handler(const QString& folder, const QStringList& selection, HRESULT* hr = nullptr) {
        auto* h = new CMenuHandler();
        TestDataObject* data = new TestDataObject(selection);
        const std::wstring f = folder.toStdWString();
        const HRESULT r = h->Initialize(folder.isEmpty() ? nullptr : f.c_str(), data, nullptr);
        // Gives up the test's only reference, so from here on the handler has to manage with what
        // it kept during Initialize.
        data->Release();
        if (hr)
            *hr = r;
        if (FAILED(r)) {
            h->Release();
            return nullptr;
        }
        return h;
    }
    struct Shown {
        UINT ids;
        QStringList texts;
    };
    // Offers the ids 10 to 100 for a menu that is empty at first. By the shell's convention the
    // code part of the result is the highest offset used plus one, so 2 means that offsets 0 and 1
    // are taken.
    Shown query(CMenuHandler* h, UINT flags = CMF_NORMAL) {
        HMENU menu = CreatePopupMenu();
        const HRESULT hr = h->QueryContextMenu(menu, 0, 10, 100, flags);
        // The texts are read before DestroyMenu, as the handle is of no use afterwards.
        Shown s{HRESULT_CODE(hr), menuTexts(menu)};
        DestroyMenu(menu);
        return s;
    }
    HRESULT invoke(CMenuHandler* h, UINT offset) {
        CMINVOKECOMMANDINFO info = {};
        info.cbSize = sizeof info;
        // The verb is an offset from the first id given to QueryContextMenu, not the id itself:
        // with ids from 10, offset 0 stands for id 10.
        info.lpVerb = MAKEINTRESOURCEA(offset);
        return h->InvokeCommand(&info);
    }
    // Opens the web page of |path| and gives the address the browser got ("" when none).
    QString pageOf(const QString& path, HRESULT* hr = nullptr) {
        // The folder is passed without its trailing slash, while root itself carries one.
        CMenuHandler* h = handler(root.left(root.size() - 1), {path});
        EXPECT_NE(nullptr, h);
        if (!h)
            return QString();
        EXPECT_EQ(2u, query(h).ids);
        // The count taken before the command tells a new address from one opened earlier, so a
        // failed opening gives "" and not the previous page.
        const int before = browser.openedUrls().size();
        const HRESULT r = invoke(h, 0);
        if (hr)
            *hr = r;
        h->Release();
        return browser.openedUrls().size() > before ? browser.openedUrls().last() : QString();
    }

    FixedCode codes;
    kdsys::RecordingBrowserLauncher browser;
};

// Written in the form menuTexts produces: the sub-menu's name, ">" and its items in brackets.
const QString kSub = QString::fromUtf8("Tervio>[在浏览器中打开]");
const QString kCopy = QString::fromUtf8("复制到Tervio");

}  // namespace

TEST_F(MenuTest, EntriesDependOnWhereAndWhat) {
    addFile("a.txt", 0);
    addFolder("d");
    diskFile("b.txt");
    const QString outside = tmp.write("elsewhere/x.txt", "x");
    // A sibling whose name begins with the sync folder's name is outside it.
    const QString sibling = tmp.write("Tervio2/x.txt", "x");
    const QString rootFolder = root.left(root.size() - 1);
    struct Row {
        QString folder;
        QStringList selection;
        UINT flags;
        UINT ids;
        QStringList texts;
    };
    // Inside the sync folder a single item gets the web entry (two ids), and two items get only
    // the separators. Outside it, one copy entry serves the whole selection. With CMF_DEFAULTONLY
    // or CMF_VERBSONLY nothing is added, not even separators.
    const std::vector<Row> rows = {
        {rootFolder, {P("a.txt")}, CMF_NORMAL, 2, {"-", kSub, "-"}},
        {rootFolder, {P("d")}, CMF_NORMAL, 2, {"-", kSub, "-"}},
        {QString(), {P("a.txt")}, CMF_NORMAL, 2, {"-", kSub, "-"}},
        {rootFolder, {P("a.txt"), P("b.txt")}, CMF_NORMAL, 0, {"-", "-"}},
        {tmp.file("elsewhere"), {outside}, CMF_NORMAL, 1, {"-", kCopy, "-"}},
        {tmp.file("elsewhere"), {outside, tmp.file("elsewhere")}, CMF_NORMAL, 1, {"-", kCopy, "-"}},
        {tmp.file("Tervio2"), {sibling}, CMF_NORMAL, 1, {"-", kCopy, "-"}},
        {QString(), {sibling}, CMF_NORMAL, 1, {"-", kCopy, "-"}},
        // The sync root itself, or a folder above it, is never offered for copying into itself.
        {tmp.path().left(tmp.path().size() - 1), {rootFolder}, CMF_NORMAL, 0, {"-", "-"}},
        {QFileInfo(tmp.path().left(tmp.path().size() - 1)).absolutePath(),
         {tmp.path().left(tmp.path().size() - 1)},
         CMF_NORMAL,
         0,
         {"-", "-"}},
        {rootFolder, {P("a.txt")}, CMF_DEFAULTONLY, 0, {}},
        {rootFolder, {P("a.txt")}, CMF_VERBSONLY, 0, {}},
    };
    for (const Row& r : rows) {
        CMenuHandler* h = handler(r.folder, r.selection);
        ASSERT_NE(nullptr, h);
        const Shown s = query(h, r.flags);
        EXPECT_EQ(r.ids, s.ids) << r.selection.join(",").toStdString();
        EXPECT_EQ(r.texts, s.texts) << r.selection.join(",").toStdString();
        h->Release();
    }
}

TEST_F(MenuTest, InitializeNeedsARunningLoggedInClient) {
    HRESULT hr = S_OK;
    // User 0 means that nobody is logged in, although the client's block still exists; closing the
    // block below covers the client that is not running.
    ASSERT_TRUE(SharedMemoryForShell::setUserID(0));
    EXPECT_EQ(nullptr, handler(root, {P("a.txt")}, &hr));
    EXPECT_EQ(E_INVALIDARG, hr);
    SharedMemoryForShell::close();
    EXPECT_EQ(nullptr, handler(root, {P("a.txt")}, &hr));
    EXPECT_EQ(E_INVALIDARG, hr);
}

TEST_F(MenuTest, CommandsAreChosenByOffsetOnly) {
    addFile("a.txt", 0);
    CMenuHandler* h = handler(root, {P("a.txt")});
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(2u, query(h).ids);
    CMINVOKECOMMANDINFO info = {};
    // A verb given as text is a real pointer rather than a small number, and is refused even
    // though the menu has entries.
    info.lpVerb = "open";
    EXPECT_EQ(E_INVALIDARG, h->InvokeCommand(&info));
    // Two ids were used, so the valid offsets are 0 and 1, and 2 is the first one past the end.
    EXPECT_EQ(E_INVALIDARG, invoke(h, 2));
    EXPECT_EQ(S_OK, invoke(h, 1));  // the sub-menu item does nothing
    char text[16];
    EXPECT_EQ(E_INVALIDARG, h->GetCommandString(0, 0, nullptr, text, 16));
    // None of the calls above, refused or accepted, may have opened a page.
    EXPECT_TRUE(browser.openedUrls().isEmpty());
    h->Release();
}

TEST_F(MenuTest, WebPagesCarryAOneTimeCodeNeverTheToken) {
    addFolder("Reports");
    addFolder("Reports/Q1");
    addFile("Reports/Q1/a.txt", 0);
    addFolder(kAlbum);
    addFolder(kAlbum + "x");
    addFolder(kTeamRoot, false);
    // The team's folder name T links the path to its id: Design below it opens as
    // group/1234/Design. The folder Unknown has no such team and leads to the error page.
    addTeam(1234, "T");
    addFolder(kTeamRoot + "/T", false);
    addFolder(kTeamRoot + "/T/Design", true, 1234);
    addFolder(kTeamRoot + "/Unknown", false);
    diskFile("stray.txt");
    const QString base = "https://web.test/";
    struct Row {
        QString rel;
        QString want;
    };
    // A file opens the page of the folder it lies in, so a.txt leads to Reports/Q1. The album page
    // needs the exact folder name; with an x appended the folder is an ordinary one under user/.
    // The file stray.txt is on disk but has no database row, which gives the error page.
    const std::vector<Row> rows = {
        {"Reports/Q1/a.txt", base + "user/Reports/Q1?&code=C0de%2b1"},
        {kAlbum, base + "myPhoto.htm?fullname=/%e6%88%91%e7%9a%84%e7%9b%b8%e5%86%8c&code=C0de%2b1"},
        {kAlbum + "x", base + "user/%e6%88%91%e7%9a%84%e7%9b%b8%e5%86%8cx?&code=C0de%2b1"},
        {kTeamRoot + "/T/Design", base + "group/1234/Design?&code=C0de%2b1"},
        {kTeamRoot, base + "group/?&code=C0de%2b1"},
        {kTeamRoot + "/T", base + "group/1234/?&code=C0de%2b1"},
        {kTeamRoot + "/Unknown", base + "error.htm?&code=C0de%2b1"},
        {"stray.txt", base + "error.htm?&code=C0de%2b1"},
    };
    for (const Row& r : rows) {
        // Starts with a value no row expects, because pageOf leaves it untouched when no handler
        // could be made.
        HRESULT hr = E_UNEXPECTED;
        const QString url = pageOf(P(r.rel), &hr);
        EXPECT_EQ(S_OK, hr) << r.rel.toStdString();
        EXPECT_EQ(r.want, url) << r.rel.toStdString();
        EXPECT_FALSE(url.contains("secret")) << r.rel.toStdString();
    }
    ASSERT_FALSE(codes.tokens.isEmpty());
    // The token goes to the code source unchanged; the address only gets the code received for it.
    EXPECT_EQ(QByteArray("secret-token"), codes.tokens.first());

    // Without a code the page opens without one (the site asks for a login).
    codes.ok = false;
    EXPECT_EQ(base + "user/Reports/Q1?", pageOf(P("Reports/Q1/a.txt")));
}

TEST_F(MenuTest, OpeningFailuresAreReported) {
    addFile("a.txt", 0);
    HRESULT hr = S_OK;
    browser.setResult(false);
    pageOf(P("a.txt"), &hr);
    EXPECT_EQ(E_FAIL, hr);
    browser.setResult(true);

    // The menu needs no database: pageOf still expects both ids here. The missing file shows only
    // when the command runs, which then fails before any address reaches the browser.
    ShellSettings broken = settings;
    broken.databasePath = tmp.file("missing.db");
    applyShellSettings(broken);
    const int before = browser.openedUrls().size();
    EXPECT_EQ(QString(), pageOf(P("a.txt"), &hr));
    EXPECT_EQ(E_FAIL, hr);
    EXPECT_EQ(before, browser.openedUrls().size());
}

TEST_F(MenuTest, CopyIntoTheSyncFolderNeverReplaces) {
    tmp.write("src/file.txt", "new");
    tmp.write("src/dir/inner.txt", "inner");
    tmp.write("src/dir/.hidden", "h");
    tmp.write("src/clash.txt", "mine");
    tmp.write("Tervio/clash.txt", "theirs");
    // One command copies a file and a folder together. The folder goes over with its contents, the
    // hidden file included, and everything is in place when InvokeCommand returns, so the files
    // can be read at once.
    CMenuHandler* h = handler(tmp.file("src"), {tmp.file("src/file.txt"), tmp.file("src/dir")});
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(1u, query(h).ids);
    EXPECT_EQ(S_OK, invoke(h, 0));
    h->Release();
    EXPECT_EQ(QByteArray("new"), kdtest::readAll(P("file.txt")));
    EXPECT_EQ(QByteArray("inner"), kdtest::readAll(P("dir/inner.txt")));
    EXPECT_EQ(QByteArray("h"), kdtest::readAll(P("dir/.hidden")));

    h = handler(tmp.file("src"), {tmp.file("src/clash.txt")});
    ASSERT_EQ(1u, query(h).ids);
    // A file of the same name in the sync folder makes the command fail, and the existing content
    // "theirs" stays as it was.
    EXPECT_EQ(E_FAIL, invoke(h, 0));
    h->Release();
    EXPECT_EQ(QByteArray("theirs"), kdtest::readAll(P("clash.txt")));
}

TEST_F(MenuTest, CodeExchangeWithTheService) {
    kdtest::DevCloud cloud;
    ASSERT_TRUE(cloud.isRunning());
    cloud.addUser("u", "pw", kUser);
    const QByteArray token = cloud.issueTokens("u").value("accessToken").toString().toUtf8();
    ASSERT_FALSE(token.isEmpty());
    ShellSettings s = settings;
    // Points the extension at the local HTTPS service and names the CA file that its certificate
    // is checked against.
    s.apiHost = QString("127.0.0.1:%1").arg(cloud.httpsPort());
    s.caFile = cloud.caFile();
    applyShellSettings(s);
    HttpsWebCodeSource source;
    QString code;
    ASSERT_TRUE(source.codeForToken(token, code));
    EXPECT_FALSE(code.isEmpty());
    QString none;
    // A refused token gives false and leaves the caller's string empty.
    EXPECT_FALSE(source.codeForToken("not-a-token", none));
    EXPECT_TRUE(none.isEmpty());
    // Without the service's CA the certificate is refused.
    s.caFile.clear();
    applyShellSettings(s);
    // The same source object accepted this token before, so it must read the settings at each call
    // and not only when it is created.
    EXPECT_FALSE(source.codeForToken(token, none));
}
