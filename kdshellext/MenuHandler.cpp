/*
 * Builds the context-menu entries for the sync folder and carries out the chosen one. Initialize
 * keeps the account, sync root and data object; QueryContextMenu then reads the selected paths and
 * fills a command table, in which InvokeCommand looks up the chosen offset. Copying recreates the
 * selected items below the sync root. Opening a web page reads the item's place and the access
 * token from the local database under the module lock, trades the token for a code over https once
 * the lock is left, and hands the finished address to the browser.
 */
#include "kdshellext/MenuHandler.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <httplib.h>
#include <sys/stat.h>

#include <cerrno>

#include "kdshellext/ShellData.h"
#include "platform/base/OutsideWrites.h"
#include "platform/sys/BrowserLauncher.h"

namespace kdshellext {

const QString kSubMenuText = QStringLiteral("Tervio");
const QString kOpenInWebText = QString::fromUtf8("在浏览器中打开");
const QString kCopyToRootText = QString::fromUtf8("复制到Tervio");

namespace {

// Borrowed, not owned: whoever sets a source keeps it alive until it is replaced or set back to
// null, which selects the built-in https source.
WebCodeSource* g_codeSource = nullptr;

// Follows symbolic links, so a link to a folder counts as a folder; a path that cannot be read
// counts as not a folder.
bool isFolderPath(const QString& path) {
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Copies |from| (a file or a folder with everything below) to the new item |to|; an existing
// target is never replaced. 0 or the errno of the first failure (the rest is still copied).
int copyTree(const QString& from, const QString& to) {
    QFileInfo info(from);
    // Tested before isDir(), which follows links: otherwise a linked folder would be entered, and
    // a link to one of its own parents would send the recursion round in circles.
    if (info.isSymLink())
        return EINVAL;
    if (!info.isDir())
        return kdfs::copyFileOutsideSyncRoot(from, to);
    if (QFileInfo::exists(to))
        return EEXIST;
    if (!QDir().mkdir(to))
        return errno ? errno : EIO;
    int result = 0;
    // Hidden and System bring in dot files and broken links too, so a broken link ends as EINVAL
    // in the recursion instead of being passed over silently.
    const QFileInfoList entries = QDir(from).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& e : entries) {
        const int rc = copyTree(e.filePath(), to + QLatin1Char('/') + e.fileName());
        if (rc != 0 && result == 0)
            result = rc;
    }
    return result;
}

}  // namespace

// Works on bytes, not characters: "ä" is C3 A4 in UTF-8 and becomes "%c3%a4". A '/' becomes "%2f",
// so a caller that needs path separators has to split the path first, as webPageAddress does.
QString urlEscape(const QByteArray& utf8) {
    static const char kHex[] = "0123456789abcdef";
    QString out;
    out.reserve(utf8.size() * 3);
    for (const char ch : utf8) {
        // Plain char may be signed; without the cast a byte such as C3 would be negative and c >>
        // 4 would index before the start of kHex.
        const unsigned char c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out += QLatin1Char(char(c));
        } else {
            out += QLatin1Char('%');
            out += QLatin1Char(kHex[c >> 4]);
            out += QLatin1Char(kHex[c & 15]);
        }
    }
    return out;
}

WebCodeSource::~WebCodeSource() = default;

// Blocks while connecting and reading, which is why openInWebPage calls it outside the module
// lock. |code| is written only on success.
bool HttpsWebCodeSource::codeForToken(const QByteArray& token, QString& code) {
    if (token.isEmpty())
        return false;
    const ShellSettings settings = shellSettings();
    httplib::Client client(("https://" + settings.apiHost).toStdString());
    client.enable_server_certificate_verification(true);
    // With no CA file set, the library's own choice of certificates stays in force; verification
    // is on either way.
    if (!settings.caFile.isEmpty())
        client.set_ca_cert_path(QFile::encodeName(settings.caFile).constData());
    client.set_connection_timeout(10);
    client.set_read_timeout(10);
    // Escaped because a '&', '+' or '%' inside the token would otherwise be read as form syntax.
    const std::string body = "access_token=" + urlEscape(token).toStdString();
    const httplib::Result reply =
        client.Post("/oauth/get_code_by_access_token", body, "application/x-www-form-urlencoded");
    if (!reply || reply->status != 200)
        return false;
    // A body that is not JSON, is not an object or has no text under "code" ends as an empty
    // string here, so the one test below covers them all.
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(reply->body));
    const QString value = doc.object().value(QStringLiteral("code")).toString();
    if (value.isEmpty())
        return false;
    code = value;
    return true;
}

WebCodeSource& webCodeSource() {
    static HttpsWebCodeSource https;
    return g_codeSource ? *g_codeSource : https;
}

void setWebCodeSource(WebCodeSource* source) {
    g_codeSource = source;
}

// A team page with teamUserId 42, itemPath "Docs/a b" and code "x1" adds
// "group/42/Docs/a%20b?&code=x1" to |webBase|.
QString webPageAddress(const QString& webBase, const WebPage& page, const QString& code) {
    QString address = webBase;
    switch (page.kind) {
        case WebPage::Error:
            address += QStringLiteral("error.htm");
            break;
        case WebPage::Team:
            address += QStringLiteral("group/");
            // Zero means no particular team, and the address stays at "group/".
            if (page.teamUserId != 0)
                address += QString::number(page.teamUserId) + QLatin1Char('/');
            break;
        case WebPage::Album:
            address += QStringLiteral("myPhoto.htm?fullname=/");
            break;
        case WebPage::Personal:
            address += QStringLiteral("user/");
            break;
    }
    if (page.kind != WebPage::Error && !page.itemPath.isEmpty()) {
        // Split before escaping, so that the separators stay '/' while everything else in a name
        // is escaped.
        const QStringList pieces = page.itemPath.split(QLatin1Char('/'));
        for (int i = 0; i < pieces.size(); ++i) {
            address += urlEscape(pieces[i].toUtf8());
            if (i + 1 < pieces.size())
                address += QLatin1Char('/');
        }
    }
    // The album address already holds its '?'. The others get one even without a code, so that
    // "&code=" can simply be appended.
    if (page.kind != WebPage::Album)
        address += QLatin1Char('?');
    if (!code.isEmpty())
        address += QStringLiteral("&code=") + urlEscape(code.toUtf8());
    return address;
}

// m_subMenu still names a menu here only if no host menu took it over; the data object's reference
// is the one taken in Initialize.
CMenuHandler::~CMenuHandler() {
    DestroyMenu(m_subMenu);
    if (m_dataObject)
        m_dataObject->Release();
}

HRESULT CMenuHandler::QueryInterface(REFIID riid, void** object) {
    if (!object)
        return E_POINTER;
    // The class has two COM bases, each with its own IUnknown part. IUnknown is answered through
    // IShellExtInit each time, because COM compares these pointers to tell whether two interfaces
    // belong to one object.
    if (riid == IID_IUnknown || riid == IID_IShellExtInit) {
        *object = static_cast<IShellExtInit*>(this);
    } else if (riid == IID_IContextMenu || riid == IID_IContextMenu2 || riid == IID_IContextMenu3) {
        *object = static_cast<IContextMenu3*>(this);
    } else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

// The block is checked before any member changes, so a refused call leaves the earlier state as it
// was. The folder identifier is read as a zero-terminated wide path; null gives an empty m_folder.
HRESULT CMenuHandler::Initialize(PCIDLIST_ABSOLUTE folder, IDataObject* dataObject, void*) {
    ShellBlock block;
    if (!readShellBlock(block) || block.userId == 0 || block.root.isEmpty())
        return E_INVALIDARG;
    m_userId = block.userId;
    m_root = block.root;
    m_folder = folder ? QString::fromWCharArray(folder) : QString();
    // The new object is referenced before the old one is released, so passing the same object
    // twice cannot destroy it in between.
    if (dataObject)
        dataObject->AddRef();
    if (m_dataObject)
        m_dataObject->Release();
    m_dataObject = dataObject;
    return S_OK;
}

// Having no data object is a success with an empty selection; an object that yields no file list
// is a failure. Once GetData has succeeded, each way out has to release the medium.
HRESULT CMenuHandler::readSelection() {
    m_selection.clear();
    if (!m_dataObject)
        return S_OK;
    FORMATETC format = {CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium = {TYMED_HGLOBAL, nullptr, nullptr};
    if (FAILED(m_dataObject->GetData(&format, &medium)))
        return E_INVALIDARG;
    const HDROP drop = static_cast<HDROP>(medium.hGlobal);
    const UINT count = DragQueryFileW(drop, 0xFFFFFFFFu, nullptr, 0);
    if (!drop || count == 0) {
        ReleaseStgMedium(&medium);
        return E_INVALIDARG;
    }
    for (UINT i = 0; i < count; ++i) {
        // The length asked for with a null buffer leaves out the terminating zero: a path of 12
        // units needs a buffer of 13.
        std::vector<wchar_t> buffer(DragQueryFileW(drop, i, nullptr, 0) + 1);
        if (DragQueryFileW(drop, i, buffer.data(), UINT(buffer.size())) > 0)
            m_selection << QString::fromWCharArray(buffer.data());
    }
    ReleaseStgMedium(&medium);
    return S_OK;
}

int CMenuHandler::selectionKind() const {
    if (m_selection.isEmpty())
        return 0;
    if (m_selection.size() > 1)
        return 3;
    return isFolderPath(m_selection.first()) ? 2 : 1;
}

bool CMenuHandler::selectionHoldsRoot() const {
    for (const QString& item : m_selection) {
        // The slash keeps a sibling from matching: with the root "/home/a/Sync/", the item
        // "/home/a" matches as "/home/a/", while "/home/a/Sy" becomes "/home/a/Sy/" and does not.
        if (startsWithNoCase(m_root, withSlash(item)))
            return true;
    }
    return false;
}

// The command is recorded only after a successful insert, and InvokeCommand uses the identifier's
// offset as index into m_commands. Callers therefore have to hand out identifiers one after
// another from firstId, in the order of their calls.
bool CMenuHandler::insertMenuItem(HMENU menu, UINT position, const QString& text, UINT id,
                                  MenuCommand command, HMENU subMenu) {
    const std::wstring wide = text.toStdWString();
    MENUITEMINFOW item = {};
    item.cbSize = sizeof item;
    item.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STRING | (subMenu ? MIIM_SUBMENU : 0);
    item.fType = MFT_STRING;
    item.wID = id;
    item.hSubMenu = subMenu;
    item.dwTypeData = wide.c_str();
    if (!InsertMenuItemW(menu, position, TRUE, &item))
        return false;
    m_commands.push_back(command);
    return true;
}

HRESULT CMenuHandler::QueryContextMenu(HMENU menu, UINT index, UINT firstId, UINT lastId, UINT flags) {
    if (flags & (CMF_DEFAULTONLY | CMF_VERBSONLY))
        return MAKE_HRESULT(SEVERITY_SUCCESS, 0, 0);
    if (FAILED(readSelection()))
        return MAKE_HRESULT(SEVERITY_SUCCESS, 0, 0);
    QString where;
    // The slash lets the sync root itself count as inside, since m_root ends in '/'. Without a
    // folder the first selected item decides for the whole selection.
    if (!m_folder.isEmpty())
        where = withSlash(m_folder);
    else if (!m_selection.isEmpty())
        where = m_selection.first();
    m_inside = !m_root.isEmpty() && startsWithNoCase(where, m_root);
    const int kind = selectionKind();
    // A host may ask again on the same object: a sub-menu that was never handed over is destroyed,
    // and the table is emptied so that offsets refer to the latest menu only.
    DestroyMenu(m_subMenu);
    m_subMenu = CreatePopupMenu();
    m_commands.clear();

    MENUITEMINFOW separator = {};
    separator.cbSize = sizeof separator;
    separator.fMask = MIIM_FTYPE;
    separator.fType = MFT_SEPARATOR;
    InsertMenuItemW(menu, index, TRUE, &separator);
    UINT next = index + 1;
    UINT used = 0;
    if (m_inside) {
        // Two identifiers are needed, and the inner item comes first. With firstId 100, 100 is
        // offset 0 and opens the page, 101 is offset 1 and maps to None, and |used| becomes 2.
        if ((kind == 1 || kind == 2) && firstId + 1 <= lastId &&
            insertMenuItem(m_subMenu, 0, kOpenInWebText, firstId, MenuCommand::OpenInWebPage, nullptr)) {
            ++used;
            if (insertMenuItem(menu, next, kSubMenuText, firstId + 1, MenuCommand::None, m_subMenu)) {
                m_subMenu = nullptr;  // the host's menu owns it now
                ++used;
                ++next;
            }
        }
    } else if (kind != 0 && !selectionHoldsRoot() && firstId <= lastId) {
        // Copying the sync root (or a folder above it) into itself is never offered.
        if (insertMenuItem(menu, next, kCopyToRootText, firstId, MenuCommand::CopyToSyncFolder, nullptr)) {
            ++used;
            ++next;
        }
    }
    InsertMenuItemW(menu, next, TRUE, &separator);
    // The code part of the result tells the host how many identifiers were taken; the separators
    // take none.
    return MAKE_HRESULT(SEVERITY_SUCCESS, 0, used);
}

HRESULT CMenuHandler::InvokeCommand(CMINVOKECOMMANDINFO* info) {
    if (!info)
        return E_INVALIDARG;
    const uintptr_t verb = reinterpret_cast<uintptr_t>(info->lpVerb);
    // By shell convention a value that fits in 16 bits is a command offset, and anything larger is
    // a pointer to a verb string.
    if (verb >> 16)
        return E_INVALIDARG;  // verbs given as text are not offered
    const size_t offset = verb & 0xFFFFu;
    if (offset >= m_commands.size())
        return E_INVALIDARG;
    switch (m_commands[offset]) {
        case MenuCommand::OpenInWebPage:
            return openInWebPage();
        case MenuCommand::CopyToSyncFolder:
            return copyToSyncFolder();
        case MenuCommand::None:
            break;
    }
    return S_OK;
}

HRESULT CMenuHandler::GetCommandString(UINT_PTR, UINT, UINT*, char*, UINT) {
    return E_INVALIDARG;
}

HRESULT CMenuHandler::HandleMenuMsg(UINT, WPARAM, LPARAM) {
    return S_OK;
}

// Menu pictures are the host toolkit's business on this platform: nothing is drawn here.
HRESULT CMenuHandler::HandleMenuMsg2(UINT, WPARAM, LPARAM, LRESULT*) {
    return S_OK;
}

HRESULT CMenuHandler::copyToSyncFolder() {
    if (m_selection.isEmpty() || m_root.isEmpty())
        return E_INVALIDARG;
    // Without this check copyTree would be copying a folder into its own inside and would meet its
    // own output.
    if (selectionHoldsRoot())
        return E_INVALIDARG;
    int failures = 0;
    for (const QString& item : m_selection) {
        // QFileInfo gives an empty file name for a path ending in '/', so "/a/b/" is cut to
        // "/a/b". A lone "/" is kept, has no name and counts as a failure. One failed item does
        // not stop the others.
        QString source = item;
        while (source.size() > 1 && source.endsWith(QLatin1Char('/')))
            source.chop(1);
        const QString name = QFileInfo(source).fileName();
        if (name.isEmpty() || copyTree(source, m_root + name) != 0)
            ++failures;
    }
    return failures == 0 ? S_OK : E_FAIL;
}

HRESULT CMenuHandler::openInWebPage() {
    if (m_selection.size() != 1)
        return E_INVALIDARG;
    WebPage page;
    QByteArray token;
    {
        CriticalSectionLock lock;
        LocalDatabase* database = moduleDatabase();
        if (!database)
            return E_FAIL;
        LocalDatabase& db = *database;
        const QString selected = m_selection.first();
        // A path no longer than the root cannot name an item below it, so the root itself has no
        // page here.
        if (selected.size() <= m_root.size())
            return E_FAIL;
        QString dbRoot;
        if (!queryRootDir(db, m_userId, dbRoot))
            return E_FAIL;
        // The prefix is measured on the root as the database holds it; this handler's own root
        // stands in when none is stored.
        if (dbRoot.isEmpty())
            dbRoot = m_root;
        const int rootLength = dbRoot.size();
        QString working = selected;
        while (working.endsWith(QLatin1Char('/')))
            working.chop(1);
        const bool folder = isFolderPath(working);
        qint64 id = 0;
        queryItemId(db, working, !folder, m_userId, id);
        if (id != 0) {
            bool inTeam = false;
            qint64 team = 0;
            if (!queryGroupOwnerOfItem(db, id, !folder, inTeam, team))
                return E_FAIL;
            // A file is shown through its folder's page. For "/r/a.txt" under the root "/r/" this
            // leaves "/r", and mid(3) then gives an empty path: the top page.
            if (!folder)
                working = working.left(working.lastIndexOf(QLatin1Char('/')));
            QString rest = working.mid(rootLength);
            if (inTeam) {
                // Drops the team root and the team's name, as the address carries the team's id
                // instead: "T/Blue/x/y" becomes "x/y", and "T/Blue" becomes empty.
                for (int i = 0; i < 2; ++i) {
                    const int slash = rest.indexOf(QLatin1Char('/'));
                    rest = slash < 0 ? QString() : rest.mid(slash + 1);
                }
                page.teamUserId = team;
                page.kind = WebPage::Team;
            } else if (rest == kAlbumName || rest.startsWith(kAlbumName + QLatin1Char('/'))) {
                page.kind = WebPage::Album;
            } else {
                page.kind = WebPage::Personal;
            }
            page.itemPath = rest;
        } else if (working.contains(kTeamRootName)) {
            // For an item without an id: the team root itself leaves nothing and opens the general
            // team page, while a folder below it is looked up as a team name. If no branch sets a
            // kind, the page stays Error.
            const QString rest = working.mid(rootLength + kTeamRootName.size() + 1);
            if (rest.isEmpty()) {
                page.kind = WebPage::Team;
            } else {
                bool isTeam = false;
                qint64 team = 0;
                if (!queryGroupUserByName(db, rest, isTeam, team))
                    return E_FAIL;
                if (isTeam) {
                    page.kind = WebPage::Team;
                    page.teamUserId = team;
                }
            }
        }
        if (!queryAccessToken(db, token))
            return E_FAIL;
    }
    // The lock is left before the service and the browser are asked: overlays never wait for them.
    QString code;
    // Going without a code is no failure: the page is still opened, just without the "&code="
    // part.
    if (!webCodeSource().codeForToken(token, code))
        code.clear();
    const ShellSettings settings = shellSettings();
    const QString address =
        webPageAddress(QStringLiteral("https://") + settings.webHost + QLatin1Char('/'), page, code);
    if (!kdsys::isOpenableWebUrl(address))
        return E_FAIL;
    return kdsys::browserLauncher().openUrl(address) ? S_OK : E_FAIL;
}

}  // namespace kdshellext
