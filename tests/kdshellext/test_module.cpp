// The extension library as a file manager loads it: dlopen, then only its five entry points and
// the interfaces they hand out.

#include <dlfcn.h>
#include <stdlib.h>

#include "HostObjects.h"
#include "ShellFixture.h"
#include "kdshellext/ComServer.h"
#include "platform/base/IniFile.h"
#include "platform/registry/Registry.h"

using namespace shelltest;

namespace {

// Drives a shell extension from outside, through function pointers looked up by name, so that
// class creation, reference counting, overlay and menu answers and registration are checked across
// the library boundary. Before a test body runs, the fixture writes a settings file, points the
// process at it, installs a file-backed registry and only then loads the library; teardown undoes
// this from the library outwards. Test bodies obtain objects through class factories and release
// what they get. The answer to whether the library may unload then doubles as a leak check.
struct Module {
    void* handle = nullptr;
    PFN_DllGetClassObject getClassObject = nullptr;
    PFN_DllCanUnloadNow canUnloadNow = nullptr;
    PFN_DllRegisterServer registerServer = nullptr;
    PFN_DllUnregisterServer unregisterServer = nullptr;
    PFN_DllInstall install = nullptr;
};

// Returns an object holding one reference that the caller must release, or null when no factory
// came back. The factory can go at once because the created object has its own reference. Failures
// are reported with EXPECT because ASSERT cannot be used in a function that returns a value, so
// callers test the pointer themselves.
template <class T>
T* create(Module& m, const CLSID& clsid, const IID& iid) {
    IClassFactory* factory = nullptr;
    EXPECT_EQ(S_OK, m.getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)));
    if (!factory)
        return nullptr;
    T* object = nullptr;
    EXPECT_EQ(S_OK, factory->CreateInstance(nullptr, iid, reinterpret_cast<void**>(&object)));
    factory->Release();
    return object;
}

// Gives back the reference a successful query added, so asking leaves the object's count unchanged
// and can be repeated freely.
bool answers(IUnknown* object, const IID& iid) {
    void* out = nullptr;
    const HRESULT hr = object->QueryInterface(iid, &out);
    if (hr == S_OK)
        static_cast<IUnknown*>(out)->Release();
    return hr == S_OK;
}

}  // namespace

class ModuleTest : public ShellFixture {
protected:
    void SetUp() override {
        ShellFixture::SetUp();
        // The module reads its settings from the client's config.ini when it loads.
        const QString config = tmp.file("config/tervio/config.ini");
        tmp.mkdir("config/tervio");
        // The test process must be among the listed hosts, or the overlays would claim nothing.
        // The extra entry puts its name second, so the list has to be split to find it.
        ASSERT_TRUE(kdfs::IniFile::write(config, "Shell", "Hosts", "other," + programName()));
        ASSERT_TRUE(kdfs::IniFile::write(config, "Shell", "Database", settings.databasePath));
        ASSERT_TRUE(kdfs::IniFile::write(config, "Shell", "BlockName", QString::fromStdString(blockName())));
        ASSERT_TRUE(kdfs::IniFile::write(config, "Database", "PassPhrase", kPassPhrase));
        // Must come before dlopen, since settings are read during the load; the final 1 replaces a
        // value left by an earlier test.
        setenv("XDG_CONFIG_HOME", QFile::encodeName(tmp.file("config")).constData(), 1);
        kdreg::setRegistry(&reg);

        // RTLD_NOW makes an unresolved symbol fail here instead of at a later call. RTLD_LOCAL
        // keeps the library's symbols out of the global lookup, so they are reached through the
        // handle.
        m.handle = dlopen(KD_SHELLEXT_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, m.handle) << dlerror();
        m.getClassObject = reinterpret_cast<PFN_DllGetClassObject>(dlsym(m.handle, "DllGetClassObject"));
        m.canUnloadNow = reinterpret_cast<PFN_DllCanUnloadNow>(dlsym(m.handle, "DllCanUnloadNow"));
        m.registerServer = reinterpret_cast<PFN_DllRegisterServer>(dlsym(m.handle, "DllRegisterServer"));
        m.unregisterServer =
            reinterpret_cast<PFN_DllUnregisterServer>(dlsym(m.handle, "DllUnregisterServer"));
        m.install = reinterpret_cast<PFN_DllInstall>(dlsym(m.handle, "DllInstall"));
        // A fatal failure here skips the test body but still runs TearDown, which is why the
        // handle is checked for null there.
        ASSERT_TRUE(m.getClassObject && m.canUnloadNow && m.registerServer && m.unregisterServer &&
                    m.install);
    }
    void TearDown() override {
        // Unloaded, so that the next test's load reads its own settings.
        if (m.handle)
            dlclose(m.handle);
        // The registry pointer refers to a member of this fixture, so it is cleared before that
        // member is destroyed.
        kdreg::setRegistry(nullptr);
        ShellFixture::TearDown();
    }

    Module m;
    // Can use tmp in its initializer because base class members are constructed first.
    kdreg::FileRegistry reg{tmp.file("registry")};
};

TEST_F(ModuleTest, EntryPointsServeTheFourClasses) {
    IClassFactory* factory = nullptr;
    const CLSID unknown = {0x12345678, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE,
              m.getClassObject(unknown, IID_IClassFactory, reinterpret_cast<void**>(&factory)));
    EXPECT_EQ(nullptr, factory);
    // Baseline for the later checks: a refused class request leaves nothing that keeps the module
    // loaded.
    EXPECT_EQ(S_OK, m.canUnloadNow());

    // Each overlay answers its own dual interface of the type library, and no other one.
    const IID* const duals[] = {&kdshellext::IID_IIconOverlayIgnore, &kdshellext::IID_IIconOverlaySyncDone,
                                &kdshellext::IID_IIconOverlaySyncing};
    // Same order as the interface list above, since index i pairs a class with its own interface.
    const CLSID* const overlays[] = {&kdshellext::CLSID_IconOverlayIgnore,
                                     &kdshellext::CLSID_IconOverlaySyncDone,
                                     &kdshellext::CLSID_IconOverlaySyncing};
    for (int i = 0; i < 3; ++i) {
        IShellIconOverlayIdentifier* id =
            create<IShellIconOverlayIdentifier>(m, *overlays[i], IID_IShellIconOverlayIdentifier);
        ASSERT_NE(nullptr, id);
        EXPECT_TRUE(answers(id, IID_IUnknown));
        EXPECT_TRUE(answers(id, IID_IDispatch));
        // Checks the full three by three grid: for i = 1 the expected answers are false, true,
        // false.
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(i == j, answers(id, *duals[j])) << i << " " << j;
        EXPECT_FALSE(answers(id, kdshellext::IID_IMenuHandler));
        EXPECT_FALSE(answers(id, IID_IContextMenu));
        IDispatch* dispatch = nullptr;
        ASSERT_EQ(S_OK, id->QueryInterface(*duals[i], reinterpret_cast<void**>(&dispatch)));
        // Starts at a nonzero value so that the 0 expected below proves the call wrote its result.
        UINT infos = 7;
        EXPECT_EQ(S_OK, dispatch->GetTypeInfoCount(&infos));
        EXPECT_EQ(0u, infos);
        EXPECT_EQ(DISP_E_MEMBERNOTFOUND,
                  dispatch->Invoke(1, IID_IUnknown, 0, 1, nullptr, nullptr, nullptr, nullptr));
        dispatch->Release();
        // The dispatch reference is gone, but id still holds the object, so the module must stay
        // loaded.
        EXPECT_EQ(S_FALSE, m.canUnloadNow());
        wchar_t file[512];
        int index = 0;
        DWORD flags = 0;
        EXPECT_EQ(S_OK, id->GetOverlayInfo(file, 512, &index, &flags));
        // Compared in canonical form, so a symbolic link or relative part in the reported path
        // makes no difference.
        EXPECT_EQ(QString(KD_SHELLEXT_MODULE), QFileInfo(QString::fromWCharArray(file)).canonicalFilePath());
        id->Release();
    }
    IShellExtInit* menu = create<IShellExtInit>(m, kdshellext::CLSID_MenuHandler, IID_IShellExtInit);
    ASSERT_NE(nullptr, menu);
    for (const IID& iid : {IID_IUnknown, IID_IContextMenu, IID_IContextMenu2, IID_IContextMenu3})
        EXPECT_TRUE(answers(menu, iid));
    EXPECT_FALSE(answers(menu, IID_IShellIconOverlayIdentifier));
    EXPECT_FALSE(answers(menu, kdshellext::IID_IMenuHandler));  // declared by the library only
    EXPECT_FALSE(answers(menu, IID_IDispatch));
    // The overlays are all released by now, so the menu object alone keeps the module in use.
    EXPECT_EQ(S_FALSE, m.canUnloadNow());
    menu->Release();

    // A server lock counts like an object.
    ASSERT_EQ(S_OK, m.getClassObject(kdshellext::CLSID_MenuHandler, IID_IClassFactory,
                                     reinterpret_cast<void**>(&factory)));
    factory->LockServer(TRUE);
    factory->Release();
    // No object or factory is held here; the lock alone must prevent unloading.
    EXPECT_EQ(S_FALSE, m.canUnloadNow());
    ASSERT_EQ(S_OK, m.getClassObject(kdshellext::CLSID_MenuHandler, IID_IClassFactory,
                                     reinterpret_cast<void**>(&factory)));
    // Unlocking through a newly requested factory shows that the lock count belongs to the module
    // and outlives the factory that raised it.
    factory->LockServer(FALSE);
    factory->Release();
    EXPECT_EQ(S_OK, m.canUnloadNow());
}

TEST_F(ModuleTest, OverlaysAndMenuAnswerThroughTheLoadedModule) {
    // Status 0 counts as synced and -1 as still syncing, so the two overlays must give opposite
    // answers for each file.
    addFile("a.txt", 0);
    addFile("b.txt", -1);
    IShellIconOverlayIdentifier* done = create<IShellIconOverlayIdentifier>(
        m, kdshellext::CLSID_IconOverlaySyncDone, IID_IShellIconOverlayIdentifier);
    IShellIconOverlayIdentifier* syncing = create<IShellIconOverlayIdentifier>(
        m, kdshellext::CLSID_IconOverlaySyncing, IID_IShellIconOverlayIdentifier);
    ASSERT_TRUE(done && syncing);
    const std::wstring a = P("a.txt").toStdWString(), b = P("b.txt").toStdWString();
    EXPECT_EQ(S_OK, done->IsMemberOf(a.c_str(), 0));
    EXPECT_EQ(S_FALSE, syncing->IsMemberOf(a.c_str(), 0));
    EXPECT_EQ(S_FALSE, done->IsMemberOf(b.c_str(), 0));
    EXPECT_EQ(S_OK, syncing->IsMemberOf(b.c_str(), 0));
    done->Release();
    syncing->Release();

    IShellExtInit* init = create<IShellExtInit>(m, kdshellext::CLSID_MenuHandler, IID_IShellExtInit);
    ASSERT_NE(nullptr, init);
    TestDataObject* data = new TestDataObject({P("a.txt")});
    const std::wstring folder = root.toStdWString();
    EXPECT_EQ(S_OK, init->Initialize(folder.c_str(), data, nullptr));
    // The test drops its reference before the menu is queried, so the menu has to manage with what
    // it kept from Initialize.
    data->Release();
    IContextMenu3* menu = nullptr;
    ASSERT_EQ(S_OK, init->QueryInterface(IID_IContextMenu3, reinterpret_cast<void**>(&menu)));
    HMENU host = CreatePopupMenu();
    const HRESULT hr = menu->QueryContextMenu(host, 0, 100, 200, CMF_NORMAL);
    // The code part is the highest command offset used plus one, not the number of entries: 2
    // means ids from 100 up to 101, although three top-level entries were inserted.
    EXPECT_EQ(2u, HRESULT_CODE(hr));
    EXPECT_EQ(QStringList({"-", QString::fromUtf8("Tervio>[在浏览器中打开]"), "-"}), menuTexts(host));
    DestroyMenu(host);
    menu->Release();
    init->Release();
    // Fails if any object created in this test still has a reference.
    EXPECT_EQ(S_OK, m.canUnloadNow());
}

TEST_F(ModuleTest, RegistrationThroughTheEntryPoints) {
    const QString approved = "Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
    const QString menuKey = "Software\\Classes\\CLSID\\{E8170AAE-A9DA-46F4-9E55-460BFD350B98}";
    EXPECT_EQ(E_ACCESSDENIED, m.install(TRUE, nullptr));
    // A refused install must leave no partial class entry behind.
    EXPECT_FALSE(reg.keyExists(kdreg::Root::LocalMachine, menuKey));
    // Creating this key is the only change to the registry between the refused install and the
    // registration that succeeds.
    ASSERT_TRUE(reg.createKey(kdreg::Root::LocalMachine, approved));
    ASSERT_EQ(S_OK, m.registerServer());
    const auto server = reg.value(kdreg::Root::LocalMachine, menuKey + "\\InprocServer32", QString());
    ASSERT_TRUE(server.has_value());
    EXPECT_EQ(QString(KD_SHELLEXT_MODULE), QFileInfo(server->text).canonicalFilePath());
    ASSERT_EQ(S_OK, m.unregisterServer());
    EXPECT_FALSE(reg.keyExists(kdreg::Root::LocalMachine, menuKey));
    ASSERT_EQ(S_OK, m.install(TRUE, L"User"));
    EXPECT_TRUE(reg.keyExists(kdreg::Root::CurrentUser, menuKey));
    // Removal without the "User" argument must still clear the entry made for the current user.
    ASSERT_EQ(S_OK, m.install(FALSE, nullptr));
    EXPECT_FALSE(reg.keyExists(kdreg::Root::CurrentUser, menuKey));
}
