#pragma once

// The context-menu handler. Inside the sync root, for one selected item, a sub-menu "Tervio" with
// "在浏览器中打开" opens the item's page on the service's web site; outside, "复制到Tervio" copies
// the selection into the sync root. The menu is built into a KdMenu (ComShell.h) that a host
// shows in its own toolkit.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

#include "kdshellext/ComServer.h"
#include "kdshellext/ComShell.h"

namespace kdshellext {

extern const QString kSubMenuText;     // "Tervio"
extern const QString kOpenInWebText;   // "在浏览器中打开"
extern const QString kCopyToRootText;  // "复制到Tervio"

// Every byte that is not an ASCII letter or digit as '%' and two lower-case hex digits.
QString urlEscape(const QByteArray& utf8);

// Exchanges the access token for a one-time code that logs a browser in on the web site, so that
// the token itself never appears in an address.
class WebCodeSource {
public:
    virtual ~WebCodeSource();
    // False when no code could be had.
    virtual bool codeForToken(const QByteArray& token, QString& code) = 0;
};

// The service's code exchange over https (the settings' API host and CA file).
class HttpsWebCodeSource : public WebCodeSource {
public:
    bool codeForToken(const QByteArray& token, QString& code) override;
};

// The source of the process (an HttpsWebCodeSource until another one is set; null restores it).
WebCodeSource& webCodeSource();
void setWebCodeSource(WebCodeSource* source);

// The kinds of web page of an item.
struct WebPage {
    enum Kind { Error, Team, Album, Personal } kind = Error;
    qint64 teamUserId = 0;
    QString itemPath;  // root-relative, '/' separators, no trailing '/'
};

// The page's address on the https web base |webBase| (ending in '/'), with the one-time |code|
// when there is one.
QString webPageAddress(const QString& webBase, const WebPage& page, const QString& code);

// One entry of a menu's command table: the command an offered identifier runs (None for the
// item that only opens the sub-menu).
enum class MenuCommand { None, OpenInWebPage, CopyToSyncFolder };

// Answers IShellExtInit and IContextMenu/2/3; the type library's IMenuHandler is not answered.
class CMenuHandler : public IShellExtInit, public IContextMenu3, private ComObjectBase {
public:
    CMenuHandler() = default;

    HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override { return addRefImpl(); }
    ULONG Release() override { return releaseImpl(); }

    HRESULT Initialize(PCIDLIST_ABSOLUTE folder, IDataObject* dataObject, void* progIdKey) override;

    HRESULT QueryContextMenu(HMENU menu, UINT index, UINT firstId, UINT lastId, UINT flags) override;
    HRESULT InvokeCommand(CMINVOKECOMMANDINFO* info) override;
    HRESULT GetCommandString(UINT_PTR command, UINT type, UINT* reserved, char* name, UINT size) override;
    HRESULT HandleMenuMsg(UINT message, WPARAM wParam, LPARAM lParam) override;
    HRESULT HandleMenuMsg2(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;

private:
    ~CMenuHandler() override;
    HRESULT readSelection();
    // 0 nothing, 1 one file, 2 one folder, 3 several items.
    int selectionKind() const;
    bool insertMenuItem(HMENU menu, UINT position, const QString& text, UINT id, MenuCommand command,
                        HMENU subMenu);
    HRESULT openInWebPage();
    HRESULT copyToSyncFolder();
    // A selected item is the sync root or a folder above it.
    bool selectionHoldsRoot() const;

    QStringList m_selection;
    QString m_folder;
    IDataObject* m_dataObject = nullptr;
    qint64 m_userId = 0;
    QString m_root;
    bool m_inside = false;
    HMENU m_subMenu = nullptr;
    std::vector<MenuCommand> m_commands;
};

}  // namespace kdshellext
