// The process-wide accessor: one instance, in the user's data folder, private to the user.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFile>

#include <thread>

#include "common/support/TempDir.h"
#include "kddb/IDBAccessor.h"
#include "kddb/internal/DbLocation.h"

// Points XDG_DATA_HOME at a temporary folder before the first getInstance call, because the
// expected database path is derived from that variable. Two threads then ask for the accessor at
// once and must get the same pointer. A setting is written through it so that the file certainly
// exists when its path, its permission bits and its encrypted first bytes are checked.
TEST(DbInstance, OneAccessorInAPrivateFileOfTheDataFolder) {
    kdtest::TempDir home;
    qputenv("XDG_DATA_HOME", home.path().chopped(1).toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "config").toUtf8());
    IDBAccessor* a = nullptr;
    IDBAccessor* b = nullptr;
    std::thread t1([&] { a = kdlib_wrapper<IDBAccessor, IDBAcsConstructor>::getInstance(); });
    std::thread t2([&] { b = kdlib_wrapper<IDBAccessor, IDBAcsConstructor>::getInstance(); });
    t1.join();
    t2.join();
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(a, b);
    a->openUser(1);
    ASSERT_EQ(0, a->setValue("isHttps", true));

    const QString path = home.path() + "tervio/Kedvault.db";
    EXPECT_EQ(path.toStdString(), kddb::defaultDatabasePath().toStdString());
    struct stat st;
    ASSERT_EQ(0, ::stat(QFile::encodeName(path).constData(), &st));
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(0, ::stat(QFile::encodeName(home.path() + "tervio").constData(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    // Encrypted with the default pass phrase.
    EXPECT_NE(QByteArray("SQLite format 3"), kdtest::readAll(path).left(15));
    EXPECT_EQ(QByteArray(kddb::kDefaultPassPhrase), kddb::configuredPassPhrase());
}
