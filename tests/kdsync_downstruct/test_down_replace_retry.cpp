// The retry of a replace download that waits in the to-do queue: what it does with the finished
// download in the cache folder, the local file and the server's answer.

#include <QFileInfo>
#include <QJsonObject>
#include <optional>

#include "DownStructFixture.h"
#include "kddb/IDBAccessor.h"
#include "kdsync/sync/tasks/down/DownModifyFileTask.h"
#include "kdsync/sync/tasks/down/LocalPlacement.h"

namespace {

// What the cache folder holds where the finished download is expected. Damaged means that a file
// is there but with other content than the new version's.
enum class Cache { Empty, NewVersion, Damaged };
// The state of the local file when the retry runs. Held is the recorded file, unchanged, that
// cannot be replaced for now.
enum class Local { Untouched, Edited, Missing, HoldsNewVersion, Held };
// What the server does after the task was built, so the task's own picture of the new version may
// be out of date.
enum class Server { StillThere, NewerVersion, Removed, Unreachable };

// The helpers make the server side of a replace and find the user's edit after one. A test asks
// for two versions of one path, records the first as the local file and builds the task from the
// first to the second.
class ReplaceRetryTest : public kdtest::DownStructTest {
protected:
    // A version of |rel| on the server with |text|, as the server tree describes it locally.
    FileMetaInfo serverVersion(const QString& rel, const QByteArray& text) {
        // A second call for the same path puts the next version there; id and version come from
        // the server's reply, as the retry asks about them later.
        const QJsonObject made =
            env.cloud
                .control("POST", "/_control/model/files",
                         {{"space", kUser}, {"path", "/" + rel}, {"text", QString::fromUtf8(text)}})
                .object();
        FileMetaInfo f;
        f.id = made.value("id").toVariant().toLongLong();
        f.version = made.value("version").toVariant().toLongLong();
        f.absPath = P(rel);
        const QString name = QFileInfo(abs(rel)).fileName();
        // The name is the text before the first '.' and the extension the text after the last,
        // which fits names with a single '.', as in "r1.txt".
        f.fileName = name.section('.', 0, 0).toStdWString();
        f.extension = name.section('.', -1).toStdWString();
        f.size = text.size();
        f.md5 = Md5Hash::getStringMd5(text.toStdString());
        return f;
    }
    QString conflictCopyOf(const QString& rel) const {
        const QStringList found =
            QDir(env.root).entryList({QFileInfo(rel).completeBaseName() + "(冲突*"}, QDir::Files);
        // None and more than one both give an empty name, so a doubled conflict copy fails the
        // test as well. The "(" in the pattern keeps "r1" from matching copies of "r10".
        return found.size() == 1 ? found.first() : QString();
    }
};

}  // namespace

TEST_F(ReplaceRetryTest, RetryPlacesTheFinishedDownloadOrAsksTheServer) {
    struct Case {
        const char* name;
        bool waiting;  // the record still waits for the new version
        Cache cache;
        Local local;
        Server server;
        int result;
        const char* fileAfter;  // the content at the path afterwards: "old" or "new"
        bool conflictCopy;      // the local edit kept under the conflict name
        bool downloadStays;     // the finished download is still in the cache folder
        bool newVersionRecorded;
    };
    // With a whole download and a file that can be replaced, the retry finishes with 0. With a
    // held file the server's answer decides: -3 keeps waiting, -4 drops the task, -112 means it
    // could not be asked. In those cases the download stays in the cache folder.
    const Case cases[] = {
        {"nothing waits for the new version any more", false, Cache::NewVersion, Local::Untouched,
         Server::StillThere, -28, "old", false, true, false},
        {"no finished download", true, Cache::Empty, Local::Untouched, Server::StillThere, -19, "old", false,
         false, false},
        {"damaged download", true, Cache::Damaged, Local::Untouched, Server::StillThere, -19, "old", false,
         false, false},
        {"untouched local file", true, Cache::NewVersion, Local::Untouched, Server::StillThere, 0, "new",
         false, false, true},
        {"edited local file", true, Cache::NewVersion, Local::Edited, Server::StillThere, 0, "new", true,
         false, true},
        {"local file gone", true, Cache::NewVersion, Local::Missing, Server::StillThere, 0, "new", false,
         false, true},
        {"new version already in place", true, Cache::NewVersion, Local::HoldsNewVersion, Server::StillThere,
         0, "new", false, false, true},
        {"held file, version still on the server", true, Cache::NewVersion, Local::Held, Server::StillThere,
         -3, "old", false, true, false},
        {"held file, newer version on the server", true, Cache::NewVersion, Local::Held, Server::NewerVersion,
         -4, "old", false, true, false},
        {"held file, removed on the server", true, Cache::NewVersion, Local::Held, Server::Removed, -4, "old",
         false, true, false},
        {"held file, server unreachable", true, Cache::NewVersion, Local::Held, Server::Unreachable, -112,
         "old", false, true, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString rel = QString("r%1.txt").arg(++n);
        // Both texts contain the file's name, so every case has its own MD5 and a copy from one
        // case cannot serve another.
        const QByteArray oldText = "old " + rel.toUtf8();
        const QByteArray newText = "the new version of " + rel.toUtf8();
        const FileMetaInfo v1 = serverVersion(rel, oldText);
        const FileMetaInfo local = recordFile(rel, v1.id, oldText, 0, v1.version);
        const FileMetaInfo v2 = serverVersion(rel, newText);
        DownModifyFileTask task(kUser, local, v2);
        if (c.waiting) {
            // This step marks the record as waiting for the new version. Without it the retry has
            // nothing to finish and returns -28, even with a whole download at hand.
            ASSERT_EQ(task.preprocessTask(), 0);
        }

        std::wstring download;
        // The download's place is worked out from the local record, so the test can put a file
        // exactly where the task will look.
        getCacheFilePath(local, cacheDir().toStdWString(), download);
        const QString downloadPath = QString::fromStdWString(download);
        if (c.cache != Cache::Empty)
            writeFile(downloadPath.mid(env.root.size()), c.cache == Cache::Damaged ? "damaged" : newText);

        if (c.local == Local::Edited) {
            writeFile(rel, "my edit");
            touchLater(rel);
        } else if (c.local == Local::Missing) {
            QFile::remove(abs(rel));
        } else if (c.local == Local::HoldsNewVersion) {
            // The file differs from the recorded version but already equals the new one, so it
            // must not be taken for an edit: no conflict copy is expected.
            writeFile(rel, newText);
            touchLater(rel);
        }
        if (c.server == Server::NewerVersion)
            serverVersion(rel, "a third version");
        else if (c.server == Server::Removed)
            env.cloud.control("POST", "/_control/model/change",
                              {{"space", kUser}, {"op", "remove"}, {"path", "/" + rel}});
        else if (c.server == Server::Unreachable)
            env.cloud.addFault({{"command", 1000}, {"status", 500}});

        // The guard is optional because just the held cases need it, and it can be released before
        // the loop goes on.
        std::optional<kdtest::ImmutableGuard> held;
        if (c.local == Local::Held) {
            held.emplace(abs(rel));
            // Skipping ends the whole test, not just this case. The held cases stand last in the
            // table, so the seven others have run by then.
            if (!held->isSet())
                GTEST_SKIP() << "the file system cannot hold a file in place";
        }
        EXPECT_EQ(task.processTodoTask(), c.result);
        held.reset();

        const QByteArray expected = QByteArray(c.fileAfter) == "old"   ? oldText
                                    : QByteArray(c.fileAfter) == "new" ? newText
                                                                       : QByteArray();
        EXPECT_EQ(kdtest::readAll(abs(rel)), expected);
        const QString conflict = conflictCopyOf(rel);
        EXPECT_EQ(!conflict.isEmpty(), c.conflictCopy);
        if (c.conflictCopy) {
            EXPECT_EQ(kdtest::readAll(env.root + conflict), "my edit");
        }
        EXPECT_EQ(QFileInfo::exists(downloadPath), c.downloadStays);

        FileMetaInfo rec;
        // The record must still load under the first version's id and path whatever the result; a
        // retry that fails may not lose it.
        ASSERT_EQ(env.db->loadFileRecord(v1.id, local.absPath, rec), 0);
        EXPECT_EQ(rec.version, c.newVersionRecorded ? v2.version : v1.version);
        if (c.newVersionRecorded) {
            EXPECT_EQ(rec.md5, v2.md5);
            EXPECT_EQ(rec.status, 0);
            // The recorded time has to be that of the file now in place, not the old file's, as
            // the record describes the new version from here on.
            EXPECT_EQ(rec.mtime, QFileInfo(abs(rel)).lastModified().toMSecsSinceEpoch());
        }
        // Some cases leave the download behind on purpose; it is removed here, and where the task
        // has already used it this does nothing.
        QFile::remove(downloadPath);
    }
}
