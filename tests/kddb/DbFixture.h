#pragma once

// A database of the accessor in a temporary folder, reopened at will; plain or encrypted.

#include <gtest/gtest.h>

#include <QString>

#include <memory>

#include "common/support/TempDir.h"
#include "kddb/SqliteDbAccessor.h"

namespace kddbtest {

constexpr qint64 kUser = 1001;
constexpr qint64 kTeam = 5005;
const QString kRoot = QStringLiteral("/home/u/Vantrel/");

inline std::wstring W(const QString& s) {
    return s.toStdWString();
}
// An absolute path under the root.
inline std::wstring P(const QString& rel) {
    return (kRoot + rel).toStdWString();
}

inline FileMetaInfo fileRec(qint64 id, qint64 dirId, const QString& rel, qint64 version = 1,
                            qint64 size = 10) {
    const QString name = rel.section('/', -1);
    const int dot = name.lastIndexOf('.');
    return FileMetaInfo(id, dirId, W(dot < 0 ? name : name.left(dot)),
                        W(dot < 0 ? QString() : name.mid(dot + 1)), 100, 200, 300, P(rel), 0, size,
                        "0123456789abcdef0123456789abcdef", version);
}

inline FolderMetaInfo folderRec(qint64 id, qint64 pid, const QString& rel) {
    return FolderMetaInfo(id, pid, W(rel.section('/', -2, -2)), 0, 0, 10, 20, P(rel));
}

// The contract suites run on the encrypted file, as the product writes it.
class DbFixture : public ::testing::Test {
protected:
    void SetUp() override { open(); }

    kddb::DbOptions options() const {
        kddb::DbOptions o;
        o.path = m_dir.file("Kedvault.db");
        o.encrypted = m_encrypted;
        o.passPhrase = "tst4ab";
        o.writeAheadLog = m_wal;
        return o;
    }
    // (Re)opens the accessor on the same file, as a restarted process would.
    void open() {
        db.reset();
        db.reset(new kddb::SqliteDbAccessor(options()));
        ASSERT_EQ(0, db->openResult());
        db->openUser(kUser);
        db->setRootDir(kRoot);
    }
    QString dbPath() const { return m_dir.file("Kedvault.db"); }

    kdtest::TempDir m_dir;
    bool m_encrypted = true;
    bool m_wal = true;
    std::unique_ptr<kddb::SqliteDbAccessor> db;
};

// The same on a plain SQLite file, for tests that read it with plain SQLite.
class PlainDbFixture : public DbFixture {
protected:
    void SetUp() override {
        m_encrypted = false;
        DbFixture::SetUp();
    }
};

}  // namespace kddbtest
