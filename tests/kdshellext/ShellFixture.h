#pragma once

// A running client as the file-manager extension sees it: a sync folder with real files and
// folders in a temporary folder, the client's block written by the client's own writer, and the
// encrypted database written by the client's database layer. The extension's settings point at
// both and treat this test program as a served file manager.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "common/support/TempDir.h"
#include "kdcodec/CodecVfs.h"
#include "kddb/SqliteDbAccessor.h"
#include "kdshellext/Overlay.h"
#include "kdshellext/ShellData.h"
#include "kdsync/sync/shell/SharedMemoryForShell.h"

namespace shelltest {

constexpr qint64 kUser = 1001;
constexpr qint64 kOtherUser = 2002;
constexpr qint64 kTeam = 5005;
constexpr qint64 kTeam2 = 5006;
constexpr qint64 kTeam3 = 5007;
const char* const kPassPhrase = "tst4ab";

inline QString programName() {
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section('/', -1);
}

// Asks |condition| until it holds; false when it never did within |limitMs| (only a real hang).
template <class Condition>
bool eventually(Condition condition, int limitMs = 60000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline std::string blockName() {
    return kdshm::userObjectName("kdtest-shellext-" + std::to_string(getpid()));
}

class ShellFixture : public ::testing::Test {
protected:
    void SetUp() override {
        root = tmp.mkdir("Tervio");
        if (!root.endsWith('/'))
            root += '/';
        SharedMemoryForShell::close();
        SharedMemoryForShell::setObjectName(blockName());
        ASSERT_TRUE(SharedMemoryForShell::create());
        ASSERT_TRUE(SharedMemoryForShell::setRootDir(root.toStdWString(), unsigned(root.size())));
        ASSERT_TRUE(SharedMemoryForShell::setUserID(kUser));

        kddb::DbOptions o;
        o.path = tmp.file("Kedvault.db");
        o.encrypted = true;
        o.passPhrase = kPassPhrase;
        db.reset(new kddb::SqliteDbAccessor(o));
        ASSERT_EQ(0, db->openResult());
        db->openUser(kUser);
        db->setRootDir(root);
        UserSettingInfo s;
        s.userID = kUser;
        s.rootDir = root;
        ASSERT_EQ(0, db->saveUserSetting(s));

        settings.hostPrograms = QStringList{programName()};
        settings.databasePath = o.path;
        settings.passPhrase = kPassPhrase;
        settings.blockName = blockName();
        settings.webHost = QStringLiteral("web.test");
        settings.apiHost = QStringLiteral("api.test");
        kdshellext::applyShellSettings(settings);
        kdshellext::resetCaches();
    }
    void TearDown() override {
        kdshellext::resetCaches();
        SharedMemoryForShell::close();
    }

    // An absolute path under the root.
    QString P(const QString& rel) const { return root + rel; }

    // A file on disk and its kd_files row (|status| 0 synced; no row with |noRow|).
    void addFile(const QString& rel, int status, qint64 space = kUser) {
        tmp.write("Tervio/" + rel, "x");
        FileMetaInfo f(m_nextId, 0, QFileInfo(rel).fileName().toStdWString(), std::wstring(), 100, 200, 300,
                       P(rel).toStdWString(), 0, 1, "0123456789abcdef0123456789abcdef", 1);
        const qint64 id = m_nextId++;
        ASSERT_EQ(0, db->saveTransferRecord(space, &f, 0, ChunkStatusList(), 1));
        if (status != 0) {
            ASSERT_EQ(0, db->setFileState(id, P(rel).toStdWString(), status));
        }
    }
    void diskFile(const QString& rel) { tmp.write("Tervio/" + rel, "x"); }
    // A folder on disk and, with |withRow|, its kd_directories row (status 0).
    void addFolder(const QString& rel, bool withRow = true, qint64 space = kUser) {
        tmp.mkdir("Tervio/" + rel);
        if (!withRow)
            return;
        const QString path = P(rel.endsWith('/') ? rel : rel + "/");
        FolderMetaInfo d(m_nextId, 0, QFileInfo(rel).fileName().toStdWString(), 0, 0, 10, 20,
                         path.toStdWString());
        const qint64 id = m_nextId++;
        ASSERT_EQ(0, db->saveFolderRecord(space, id, path.toStdWString(), &d));
    }
    void addTeam(qint64 id, const QString& folder) {
        SyncSourcer team;
        team.id = id;
        team.folderName = folder.toStdWString();
        team.role = 2;
        ASSERT_EQ(0, db->addGroup(&team));
    }
    // Runs |sql| on the database file through the same codec (for rows the layer never writes).
    void rawSql(const char* sql) {
        kddb::CodecVfs vfs(kPassPhrase);
        sqlite3* h = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(QFile::encodeName(settings.databasePath).constData(), &h,
                                             SQLITE_OPEN_READWRITE, vfs.name()));
        char* error = nullptr;
        const int rc = sqlite3_exec(h, sql, nullptr, nullptr, &error);
        EXPECT_EQ(SQLITE_OK, rc) << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(h);
    }

    kdtest::TempDir tmp;
    QString root;
    std::unique_ptr<kddb::SqliteDbAccessor> db;
    kdshellext::ShellSettings settings;

private:
    qint64 m_nextId = 100;
};

}  // namespace shelltest
