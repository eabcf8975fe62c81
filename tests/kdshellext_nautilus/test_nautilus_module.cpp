// The Nautilus module in a host of the test's own: a type module that loads it, and a minimal
// file-info object that records the emblems the module adds. The module reaches the extension
// library through its entry points, which read the database and the block of the fixture.

#include <dlfcn.h>
#include <gio/gio.h>
#include <glib-object.h>
extern "C" {
#include <nautilus-extension.h>
}

#include <stdlib.h>

#include <QDir>

#include "../kdshellext/ShellFixture.h"
#include "platform/base/IniFile.h"

using namespace shelltest;

// ---- a minimal file-info object ----

struct TestFileInfo {
    // Has to come first: GObject and the casts in this file treat a pointer to the object as a
    // pointer to this struct.
    GObject parent;
    char* path;
    gboolean directory;
    GPtrArray* emblems;
};
struct TestFileInfoClass {
    GObjectClass parent;
};

static GFile* testGetLocation(NautilusFileInfo* info) {
    return g_file_new_for_path(reinterpret_cast<TestFileInfo*>(info)->path);
}
// Returns a new string for the caller to free, or null when the path can't be turned into a URI,
// for instance because it is relative.
static char* testGetUri(NautilusFileInfo* info) {
    return g_filename_to_uri(reinterpret_cast<TestFileInfo*>(info)->path, nullptr, nullptr);
}
static gboolean testIsDirectory(NautilusFileInfo* info) {
    return reinterpret_cast<TestFileInfo*>(info)->directory;
}
static void testAddEmblem(NautilusFileInfo* info, const char* emblem) {
    g_ptr_array_add(reinterpret_cast<TestFileInfo*>(info)->emblems, g_strdup(emblem));
}
static void testFileInfoIfaceInit(gpointer g, gpointer) {
    NautilusFileInfoInterface* iface = static_cast<NautilusFileInfoInterface*>(g);
    iface->get_location = testGetLocation;
    iface->get_uri = testGetUri;
    iface->is_directory = testIsDirectory;
    iface->add_emblem = testAddEmblem;
}
static void testFileInfoFinalize(GObject* object) {
    TestFileInfo* self = reinterpret_cast<TestFileInfo*>(object);
    g_free(self->path);
    g_ptr_array_unref(self->emblems);
    G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}
static void testFileInfoClassInit(gpointer klass, gpointer) {
    G_OBJECT_CLASS(klass)->finalize = testFileInfoFinalize;
}
static void testFileInfoInit(GTypeInstance* instance, gpointer) {
    // Made at construction, so the array exists before the module can add to it and the finalizer
    // has one to release even if no emblem came.
    reinterpret_cast<TestFileInfo*>(instance)->emblems = g_ptr_array_new_with_free_func(g_free);
}

// A type name can be registered once per process, so the id is kept in a static and later calls
// return it.
static GType testFileInfoType() {
    static GType type = 0;
    if (!type) {
        const GTypeInfo info = {sizeof(TestFileInfoClass),
                                nullptr,
                                nullptr,
                                testFileInfoClassInit,
                                nullptr,
                                nullptr,
                                sizeof(TestFileInfo),
                                0,
                                testFileInfoInit,
                                nullptr};
        type = g_type_register_static(G_TYPE_OBJECT, "KdTestFileInfo", &info, GTypeFlags(0));
        const GInterfaceInfo iface = {testFileInfoIfaceInit, nullptr, nullptr};
        // Added before the first object is made; without it the object would not count as a
        // NautilusFileInfo and the module could not reach the four functions above.
        g_type_add_interface_static(type, NAUTILUS_TYPE_FILE_INFO, &iface);
    }
    return type;
}

// ---- a type module that loads nothing by itself (the test calls the module's functions) ----

static gboolean testModuleLoad(GTypeModule*) {
    // g_type_module_use() calls this and reports its result; FALSE would make load() stop at its
    // assertion.
    return TRUE;
}
static void testModuleUnload(GTypeModule*) {}
static void testModuleClassInit(gpointer klass, gpointer) {
    G_TYPE_MODULE_CLASS(klass)->load = testModuleLoad;
    G_TYPE_MODULE_CLASS(klass)->unload = testModuleUnload;
}
// GTypeModule is abstract, so a concrete subtype is needed to make one. It adds no fields, hence
// the parent's own sizes.
static GType testModuleType() {
    static GType type = 0;
    if (!type) {
        const GTypeInfo info = {sizeof(GTypeModuleClass),
                                nullptr,
                                nullptr,
                                testModuleClassInit,
                                nullptr,
                                nullptr,
                                sizeof(GTypeModule),
                                0,
                                nullptr,
                                nullptr};
        type = g_type_register_static(G_TYPE_TYPE_MODULE, "KdTestTypeModule", &info, GTypeFlags(0));
    }
    return type;
}

namespace {

// Prepares the settings file, loads the module and holds its provider. Test bodies go through
// inOwnProcess(), call load() inside it and then use emblems() or the provider directly.
class NautilusModuleTest : public ShellFixture {
protected:
    void SetUp() override {
        ShellFixture::SetUp();
        const QString config = tmp.file("config/tervio/config.ini");
        tmp.mkdir("config/tervio");
        ASSERT_TRUE(kdfs::IniFile::write(config, "Shell", "Hosts", programName()));
        ASSERT_TRUE(kdfs::IniFile::write(config, "Shell", "Database", settings.databasePath));
        ASSERT_TRUE(kdfs::IniFile::write(config, "Shell", "BlockName", QString::fromStdString(blockName())));
        ASSERT_TRUE(kdfs::IniFile::write(config, "Database", "PassPhrase", kPassPhrase));
        // Points the configuration folder at the temporary one, where the file written above lies
        // as tervio/config.ini. This has to happen before load(), since the extension library
        // keeps the settings it read.
        setenv("XDG_CONFIG_HOME", QFile::encodeName(tmp.file("config")).constData(), 1);
    }
    // Loads the module as Nautilus does and makes its provider.
    void load(const QString& path = QStringLiteral(KD_NAUTILUS_MODULE)) {
        handle = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, handle) << dlerror();
        auto init = reinterpret_cast<void (*)(GTypeModule*)>(dlsym(handle, "nautilus_module_initialize"));
        auto list =
            reinterpret_cast<void (*)(const GType**, int*)>(dlsym(handle, "nautilus_module_list_types"));
        shutdown = reinterpret_cast<void (*)()>(dlsym(handle, "nautilus_module_shutdown"));
        ASSERT_TRUE(init && list && shutdown);
        module = G_TYPE_MODULE(g_object_new(testModuleType(), nullptr));
        // The module is put in use before its initialize function runs, because dynamic types are
        // registered against a module in use; the type list is asked for after that.
        ASSERT_TRUE(g_type_module_use(module));
        init(module);
        const GType* types = nullptr;
        int count = 0;
        list(&types, &count);
        ASSERT_EQ(1, count);
        provider = G_OBJECT(g_object_new(types[0], nullptr));
        ASSERT_TRUE(NAUTILUS_IS_INFO_PROVIDER(provider));
        ASSERT_TRUE(NAUTILUS_IS_MENU_PROVIDER(provider));
    }
    // In the parent process load() has not run, so provider and shutdown are null and just the
    // base part acts. In the child the provider goes before shutdown(), while the module is still
    // initialized.
    void TearDown() override {
        if (provider)
            g_object_unref(provider);
        provider = nullptr;
        if (shutdown)
            shutdown();
        shutdown = nullptr;
        ShellFixture::TearDown();
    }
    // Runs |body| in a process of its own: this program started again for this test alone. Nautilus
    // loads a module once per process and never unloads it, so its types stay registered and the
    // extension library it loads keeps the settings it read; a test that loads the module must
    // have the process to itself, however the program is run. The process reports its failures
    // through its output and its exit status.
    template <class Body>
    void inOwnProcess(Body body) {
        // In this style the child starts the program anew and runs the test from its beginning,
        // SetUp included, up to the statement below, instead of going on from a fork of the
        // parent's state.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The block runs in the child; the parent checks how it exits. A failed ASSERT in body
        // returns from body alone, so the status is still computed and the clean-up done.
        // std::exit() does not destroy the fixture, hence the explicit TearDown() and removal of
        // the folder.
        EXPECT_EXIT(
            {
                body();
                const int status = ::testing::Test::HasFailure() ? 1 : 0;
                TearDown();
                QDir(tmp.path()).removeRecursively();
                std::exit(status);
            },
            ::testing::ExitedWithCode(0), "");
    }
    // The caller owns the one reference. Whether the path is a directory is read from the disk now
    // and not updated later; a path that does not exist counts as a file.
    TestFileInfo* fileInfo(const QString& path) {
        TestFileInfo* info = reinterpret_cast<TestFileInfo*>(g_object_new(testFileInfoType(), nullptr));
        info->path = g_strdup(QFile::encodeName(path).constData());
        info->directory = QFileInfo(path).isDir();
        return info;
    }
    // The emblems the module gives |path|.
    QStringList emblems(const QString& path) {
        TestFileInfo* info = fileInfo(path);
        NautilusOperationHandle* op = nullptr;
        // The module answers at once and never calls the completion back.
        GClosure* done = g_cclosure_new(G_CALLBACK(+[] {}), nullptr, nullptr);
        // A new closure has one floating reference. Ref makes two, sink drops the floating one,
        // and the unref after the call frees it unless the module kept a reference.
        g_closure_ref(done);
        g_closure_sink(done);
        EXPECT_EQ(NAUTILUS_OPERATION_COMPLETE,
                  nautilus_info_provider_update_file_info(NAUTILUS_INFO_PROVIDER(provider),
                                                          NAUTILUS_FILE_INFO(info), done, &op));
        g_closure_unref(done);
        QStringList out;
        for (guint i = 0; i < info->emblems->len; ++i)
            out << QString::fromUtf8(static_cast<const char*>(g_ptr_array_index(info->emblems, i)));
        g_object_unref(info);
        return out;
    }

    void* handle = nullptr;
    void (*shutdown)() = nullptr;
    GTypeModule* module = nullptr;
    GObject* provider = nullptr;
};

const QString kTeamRoot = QString::fromUtf8("我的团队协作区");

}  // namespace

TEST_F(NautilusModuleTest, EmblemsFollowTheOverlayAnswers) {
    inOwnProcess([this] {
        addFile("synced.txt", 0);
        addFile("pending.txt", -1);
        diskFile("unknown.txt");
        // Status 0 like synced.txt, but the expected emblem is the ignored one: the name outweighs
        // the record.
        addFile("thumbs.db", 0);
        addFolder("Excl");
        // Excluded with a trailing slash, asked for below without it; both have to mean the same
        // folder.
        ASSERT_EQ(0, db->addExcludedPath("Excl/"));
        addTeam(kTeam, "Design");
        addFolder(kTeamRoot, false);
        addFolder(kTeamRoot + "/Design", false);
        // Status 2, not 0: the file and both folders above it are expected to show syncing. For
        // Strangers no team is added, and it is expected as ignored.
        addFile(kTeamRoot + "/Design/wip.txt", 2, kTeam);
        addFolder(kTeamRoot + "/Strangers", false);
        addFolder(".tervio.cache", false);
        tmp.write("Outside/x.txt", "x");
        // A failed assertion leaves load() alone; the wrapper ends the body too, so that it does
        // not go on with a null provider.
        ASSERT_NO_FATAL_FAILURE(load());

        struct Row {
            QString path;
            QStringList want;
        };
        // No emblem at all, for the root itself and for a path outside it; this differs from
        // ignored, which has an emblem.
        const QStringList none;
        const QStringList synced{"emblem-default"}, syncing{"emblem-synchronizing"},
            ignored{"emblem-unreadable"};
        const std::vector<Row> rows = {
            {root.left(root.size() - 1), none},
            {tmp.file("Outside/x.txt"), none},
            {P("synced.txt"), synced},
            {P("pending.txt"), syncing},
            {P("unknown.txt"), syncing},
            {P("thumbs.db"), ignored},
            {P("Excl"), ignored},
            {P(kTeamRoot), syncing},
            {P(kTeamRoot + "/Design"), syncing},
            {P(kTeamRoot + "/Design/wip.txt"), syncing},
            {P(kTeamRoot + "/Strangers"), ignored},
            {P(".tervio.cache"), ignored},
        };
        for (const Row& r : rows)
            EXPECT_EQ(r.want, emblems(r.path)) << r.path.toStdString();
    });
}

TEST_F(NautilusModuleTest, MenuItemsRunTheHandlersCommands) {
    inOwnProcess([this] {
        tmp.write("src/new.txt", "new");
        ASSERT_NO_FATAL_FAILURE(load());
        TestFileInfo* info = fileInfo(tmp.file("src/new.txt"));
        // The list takes over the reference from fileInfo(), so freeing the list with
        // g_object_unref releases the object.
        GList* files = g_list_append(nullptr, info);
        GList* items = nautilus_menu_provider_get_file_items(NAUTILUS_MENU_PROVIDER(provider), files);
        ASSERT_EQ(1u, g_list_length(items));
        NautilusMenuItem* item = NAUTILUS_MENU_ITEM(items->data);
        char* label = nullptr;
        g_object_get(item, "label", &label, nullptr);
        EXPECT_EQ(QString::fromUtf8("复制到Tervio"), QString::fromUtf8(label));
        g_free(label);
        // The copy has to be complete when activate returns, as the next line reads the file in
        // the root straight away.
        nautilus_menu_item_activate(item);
        EXPECT_EQ(QByteArray("new"), kdtest::readAll(P("new.txt")));
        g_list_free_full(items, g_object_unref);
        g_list_free_full(files, g_object_unref);

        // Inside the root, one item: the product's sub-menu with the web page entry.
        addFile("a.txt", 0);
        info = fileInfo(P("a.txt"));
        files = g_list_append(nullptr, info);
        items = nautilus_menu_provider_get_file_items(NAUTILUS_MENU_PROVIDER(provider), files);
        ASSERT_EQ(1u, g_list_length(items));
        NautilusMenu* sub = nullptr;
        // Reading the property gives a new reference, released below; null would mean that the
        // item has no sub-menu.
        g_object_get(items->data, "menu", &sub, nullptr);
        ASSERT_NE(nullptr, sub);
        GList* children = nautilus_menu_get_items(sub);
        ASSERT_EQ(1u, g_list_length(children));
        g_object_get(children->data, "label", &label, nullptr);
        EXPECT_EQ(QString::fromUtf8("在浏览器中打开"), QString::fromUtf8(label));
        g_free(label);
        nautilus_menu_item_list_free(children);
        g_object_unref(sub);
        g_list_free_full(items, g_object_unref);
        g_list_free_full(files, g_object_unref);
    });
}

TEST_F(NautilusModuleTest, AModuleAloneInItsFolderUsesTheLibraryBesideThePlatformLibrary) {
    inOwnProcess([this] {
        // As installed: Nautilus' folder holds the module only, the extension library lies in the
        // client's folder beside the libraries the module links; nothing is registered.
        addFile("synced.txt", 0);
        tmp.mkdir("extensions-4");
        const QString alone = tmp.file("extensions-4/libtervio-nautilus.so");
        ASSERT_TRUE(QFile::copy(QStringLiteral(KD_NAUTILUS_MODULE), alone));
        ASSERT_NO_FATAL_FAILURE(load(alone));
        // synced.txt is recorded with status 0, so this emblem shows that the copied module
        // reached the extension library and the fixture's database.
        EXPECT_EQ(QStringList{"emblem-default"}, emblems(P("synced.txt")));
    });
}
