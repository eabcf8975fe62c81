// The file manager's front end of the extension: a Nautilus extension module that asks the
// extension library through its COM-style entry points, as the Windows shell would, and turns
// the answers into Nautilus terms: the overlay that claims an item (the one of highest priority)
// becomes its emblem, and the context-menu handler's menu becomes Nautilus menu items.
//
// The extension library is found as the shell finds it: the InprocServer32 path registered for
// the overlay's class (per user first, then machine-wide); without a registration, the library
// beside this module, else the one beside the platform library that this module links (the
// client's private folder of an installed package, since Nautilus' folder holds only modules).

#include <dlfcn.h>
#include <gio/gio.h>
#include <glib-object.h>
// The header declares the module's three entry points without C linkage.
extern "C" {
#include <nautilus-extension.h>
}

#include <QFileInfo>
#include <QString>

#include <algorithm>
#include <string>
#include <vector>

#include "kdshellext/ComServer.h"
#include "kdshellext/ComShell.h"
#include "platform/registry/Registry.h"

namespace {

using kdshellext::CLSID_IconOverlayIgnore;
using kdshellext::CLSID_IconOverlaySyncDone;
using kdshellext::CLSID_IconOverlaySyncing;
using kdshellext::CLSID_MenuHandler;

// The menu handler's class id, the same value as MenuHandler.clsid, written as text because it
// forms part of a registry key. The two must stay equal, or a registered library is no longer
// found.
const char* const kMenuClsidText = "{E8170AAE-A9DA-46F4-9E55-460BFD350B98}";
const char* const kLibraryName = "libkdshellext.so";

// The emblem of each overlay.
const char* const kEmblemIgnored = "emblem-unreadable";
const char* const kEmblemSynced = "emblem-default";
const char* const kEmblemSyncing = "emblem-synchronizing";

// Holds one reference to the overlay object. Copying the struct doesn't add another, so exactly
// one copy may release it, which unloadLibrary does for the entries of g_overlays.
struct Overlay {
    IShellIconOverlayIdentifier* id = nullptr;
    int priority = 0;
    const char* emblem = nullptr;
};

// Set by loadLibrary and cleared by unloadLibrary. While these are empty, the callbacks below
// still run but add no emblem and offer no menu.
void* g_library = nullptr;
PFN_DllGetClassObject g_getClassObject = nullptr;
std::vector<Overlay> g_overlays;  // by priority, highest first
GType g_providerType = 0;

// The folder of the file that holds |code|.
QString folderOf(void* code) {
    // dladdr finds the loaded file that contains the address, so the function passed in decides
    // whose folder comes back.
    Dl_info info;
    if (dladdr(code, &info) == 0 || !info.dli_fname)
        return QString();
    return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
}

// The first non-empty registration wins, the user's before the machine's. The fallback folders are
// searched only when neither root has one.
QString registeredLibrary() {
    const QString key = QStringLiteral("Software\\Classes\\CLSID\\") + QLatin1String(kMenuClsidText) +
                        QStringLiteral("\\InprocServer32");
    for (kdreg::Root root : {kdreg::Root::CurrentUser, kdreg::Root::LocalMachine}) {
        const auto v = kdreg::registry()->value(root, key, QString());
        if (v && !v->text.isEmpty())
            return v->text;
    }
    // The first address lies in this module, the second in the library that provides the registry.
    const QString folders[] = {folderOf(reinterpret_cast<void*>(&folderOf)),
                               folderOf(reinterpret_cast<void*>(&kdreg::registry))};
    for (const QString& folder : folders) {
        const QString path = folder + QLatin1Char('/') + QLatin1String(kLibraryName);
        // Without the check for an empty folder, a failed lookup would probe "/libkdshellext.so"
        // in the file system root.
        if (!folder.isEmpty() && QFileInfo::exists(path))
            return path;
    }
    return QString();
}

// Creates one object through its class factory. The caller owns the returned reference; any
// failure gives null.
template <class T>
T* createObject(const CLSID& clsid, const IID& iid) {
    if (!g_getClassObject)
        return nullptr;
    IClassFactory* factory = nullptr;
    if (FAILED(g_getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory))) || !factory)
        return nullptr;
    T* object = nullptr;
    if (FAILED(factory->CreateInstance(nullptr, iid, reinterpret_cast<void**>(&object))))
        object = nullptr;
    factory->Release();
    return object;
}

// Each early return leaves the globals in a state the callbacks can handle, so a failed load only
// means no emblems and no menu items.
void loadLibrary() {
    const QString path = registeredLibrary();
    if (path.isEmpty())
        return;
    // dlopen searches the system's library directories for a name without a slash; the absolute
    // path makes it open exactly this file.
    g_library = dlopen(QFileInfo(path).absoluteFilePath().toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
    if (!g_library)
        return;
    g_getClassObject = reinterpret_cast<PFN_DllGetClassObject>(dlsym(g_library, "DllGetClassObject"));
    const struct {
        const CLSID* clsid;
        const char* emblem;
    } kinds[] = {{&CLSID_IconOverlayIgnore, kEmblemIgnored},
                 {&CLSID_IconOverlaySyncDone, kEmblemSynced},
                 {&CLSID_IconOverlaySyncing, kEmblemSyncing}};
    for (const auto& k : kinds) {
        Overlay o;
        o.id = createObject<IShellIconOverlayIdentifier>(*k.clsid, IID_IShellIconOverlayIdentifier);
        // An overlay that can't be created is left out, and the others still work.
        if (!o.id)
            continue;
        o.emblem = k.emblem;
        o.id->GetPriority(&o.priority);
        g_overlays.push_back(o);
    }
    // A smaller number means a higher priority: 10, 0, 5 becomes 0, 5, 10. Equal priorities keep
    // the order of the table above.
    std::stable_sort(g_overlays.begin(), g_overlays.end(),
                     [](const Overlay& a, const Overlay& b) { return a.priority < b.priority; });
}

// The objects must be released before dlclose, because the code of their Release methods lives in
// the library being unloaded.
void unloadLibrary() {
    for (Overlay& o : g_overlays)
        o.id->Release();
    g_overlays.clear();
    g_getClassObject = nullptr;
    if (g_library)
        dlclose(g_library);
    g_library = nullptr;
}

// Gives an empty string for an item without a local path; both callers treat that as an item they
// don't serve.
std::wstring pathOf(NautilusFileInfo* file) {
    GFile* location = nautilus_file_info_get_location(file);
    if (!location)
        return std::wstring();
    char* path = g_file_get_path(location);
    g_object_unref(location);
    if (!path)
        return std::wstring();
    const std::wstring wide = QString::fromLocal8Bit(path).toStdWString();
    g_free(path);
    return wide;
}

NautilusOperationResult updateFileInfo(NautilusInfoProvider*, NautilusFileInfo* file, GClosure*,
                                       NautilusOperationHandle**) {
    const std::wstring path = pathOf(file);
    if (path.empty())
        return NAUTILUS_OPERATION_COMPLETE;
    for (const Overlay& o : g_overlays) {
        // The test is for S_OK and not for SUCCEEDED, since S_FALSE is also a success code but
        // means that the item isn't a member.
        if (o.id->IsMemberOf(path.c_str(), 0) == S_OK) {
            nautilus_file_info_add_emblem(file, o.emblem);
            // The list is sorted, so the first match has the highest priority and an item gets at
            // most one emblem from here.
            break;
        }
    }
    return NAUTILUS_OPERATION_COMPLETE;
}

// Lowest command id offered to the handler. Commands are invoked by their offset from it: id 3 is
// sent back as offset 2.
constexpr UINT kFirstId = 1;

void releaseHandler(gpointer data) {
    static_cast<IContextMenu*>(data)->Release();
}

// The handler in |data| is still alive here because the item holds a reference to it.
void activate(NautilusMenuItem* item, gpointer data) {
    auto* menu = static_cast<IContextMenu*>(data);
    const UINT offset = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), "tervio-offset"));
    CMINVOKECOMMANDINFO info = {};
    info.cbSize = sizeof info;
    // A command offset travels in the verb pointer itself, as a small integer in place of a string
    // address.
    info.lpVerb = MAKEINTRESOURCEA(offset);
    menu->InvokeCommand(&info);
}

// Converts one menu level and calls itself for submenus. The caller owns the list and one
// reference to each item; a menu without usable entries gives null, the empty list.
GList* menuItems(HMENU menu, IContextMenu* handler) {
    GList* out = nullptr;
    for (const KdMenuItem& entry : menu->items) {
        if (entry.type == MFT_SEPARATOR)
            continue;
        const std::string name = "Tervio::" + std::to_string(entry.id);
        const QByteArray label = QString::fromStdWString(entry.text).toUtf8();
        NautilusMenuItem* item = nautilus_menu_item_new(name.c_str(), label.constData(), nullptr, nullptr);
        // One reference for each item, dropped by releaseHandler when the item goes. Nautilus may
        // keep items long after getFileItems has returned.
        handler->AddRef();
        g_object_set_data_full(G_OBJECT(item), "tervio-handler", handler, releaseHandler);
        g_object_set_data(G_OBJECT(item), "tervio-offset", GUINT_TO_POINTER(entry.id - kFirstId));
        if (entry.subMenu) {
            NautilusMenu* sub = nautilus_menu_new();
            GList* children = menuItems(entry.subMenu, handler);
            for (GList* c = children; c; c = c->next) {
                nautilus_menu_append_item(sub, NAUTILUS_MENU_ITEM(c->data));
                // The submenu keeps its own reference to the child, so the one from the list is
                // given up here.
                g_object_unref(c->data);
            }
            g_list_free(children);
            nautilus_menu_item_set_submenu(item, sub);
            g_object_unref(sub);
        } else {
            // Only entries without a submenu are connected; a parent entry merely opens its
            // children.
            g_signal_connect(item, "activate", G_CALLBACK(activate), handler);
        }
        out = g_list_append(out, item);
    }
    return out;
}

// Builds a fresh handler for every selection. A single item without a local path suppresses the
// menu for the whole selection.
GList* getFileItems(NautilusMenuProvider*, GList* files) {
    std::vector<std::wstring> paths;
    for (GList* f = files; f; f = f->next) {
        const std::wstring p = pathOf(NAUTILUS_FILE_INFO(f->data));
        if (p.empty())
            return nullptr;  // only local files
        paths.push_back(p);
    }
    if (paths.empty())
        return nullptr;
    IShellExtInit* init = createObject<IShellExtInit>(CLSID_MenuHandler, IID_IShellExtInit);
    if (!init)
        return nullptr;
    // The parent of the first selected item stands for the whole selection: "/home/u/a/b.txt"
    // gives "/home/u/a".
    const std::wstring folder =
        QFileInfo(QString::fromStdWString(paths.front())).absolutePath().toStdWString();
    KdDropDataObject* data = new KdDropDataObject(paths);
    const HRESULT hr = init->Initialize(folder.c_str(), data, nullptr);
    data->Release();
    IContextMenu* handler = nullptr;
    // The context menu is another interface of the same object, so it works on the selection just
    // passed to Initialize.
    if (FAILED(hr) || FAILED(init->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&handler)))) {
        init->Release();
        return nullptr;
    }
    init->Release();
    HMENU menu = CreatePopupMenu();
    // The handler may use ids from 1 to 0x7FFF. Its result isn't examined; what it put into the
    // menu decides what is shown.
    handler->QueryContextMenu(menu, 0, kFirstId, 0x7FFF, CMF_NORMAL);
    GList* items = menuItems(menu, handler);
    // The popup menu is only a carrier: labels and offsets have been copied into the items by now.
    DestroyMenu(menu);
    handler->Release();  // the items hold their own references
    return items;
}

void infoProviderInit(gpointer iface, gpointer) {
    static_cast<NautilusInfoProviderInterface*>(iface)->update_file_info = updateFileInfo;
}

void menuProviderInit(gpointer iface, gpointer) {
    static_cast<NautilusMenuProviderInterface*>(iface)->get_file_items = getFileItems;
}

// The type adds no fields to GObject, hence the plain sizes; its state is in the globals above.
// The interfaces can be added only once registration has returned the type id.
void registerType(GTypeModule* module) {
    const GTypeInfo info = {sizeof(GObjectClass), nullptr, nullptr, nullptr, nullptr, nullptr,
                            sizeof(GObject),      0,       nullptr, nullptr};
    g_providerType =
        g_type_module_register_type(module, G_TYPE_OBJECT, "TervioNautilusProvider", &info, GTypeFlags(0));
    const GInterfaceInfo infoIface = {infoProviderInit, nullptr, nullptr};
    g_type_module_add_interface(module, g_providerType, NAUTILUS_TYPE_INFO_PROVIDER, &infoIface);
    const GInterfaceInfo menuIface = {menuProviderInit, nullptr, nullptr};
    g_type_module_add_interface(module, g_providerType, NAUTILUS_TYPE_MENU_PROVIDER, &menuIface);
}

}  // namespace

extern "C" {

// The type is registered even if the library then fails to load; its callbacks simply have nothing
// to offer.
__attribute__((visibility("default"))) void nautilus_module_initialize(GTypeModule* module) {
    registerType(module);
    loadLibrary();
}

__attribute__((visibility("default"))) void nautilus_module_shutdown(void) {
    unloadLibrary();
}

// The array is static because Nautilus reads it after this function returns. The type id is valid
// only after nautilus_module_initialize has run.
__attribute__((visibility("default"))) void nautilus_module_list_types(const GType** types, int* count) {
    static GType list[1];
    list[0] = g_providerType;
    *types = list;
    *count = 1;
}
}
