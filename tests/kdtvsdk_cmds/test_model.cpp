// The commands end to end against devcloud's space and file model: trees translated to local
// paths, folder and file changes seen in the tree, registration and chunk tables, team areas.
#include <QCryptographicHash>

#include <set>
#include <tuple>

#include "CmdFixture.h"
#include "common/support/TempDir.h"
#include "kdutils/PathTransHelper.h"

using kdcmdtest::CmdTest;
using kdcmdtest::kUserId;

namespace {

// Id of the team area that each test starts with. A team area is addressed like a personal space,
// so this value is passed wherever a call takes a space.
constexpr qint64 kTeamId = 2001;

// Fixture for commands against a model that starts with one team area. Tests seed or change
// content through the control routes and then check what the SDK calls report, so the expected
// values don't come from the code under test.
class Model : public CmdTest {
protected:
    void SetUp() override {
        CmdTest::SetUp();
        // A fatal failure inside the base SetUp only returns from that function, so it has to be
        // tested for here. Otherwise the control call below would run on a half-prepared fixture.
        if (HasFatalFailure()) {
            return;
        }
        int status = 0;
        // The test user joins as a plain member, which is why the team area turns up in that
        // user's group, quota and folder listings.
        cloud.control("POST", QStringLiteral("/_control/model/teams"),
                      {{"id", kTeamId},
                       {"name", QString::fromUtf8("研发")},
                       {"members", QJsonArray{QJsonObject{{"userId", kUserId}, {"role", "member"}}}}},
                      &status);
        ASSERT_EQ(200, status);
    }

    // Posts one change to the model and returns the answer's object. It uses EXPECT because the
    // ASSERT macros need a function returning void; after a failure the caller goes on with
    // whatever came back, possibly an empty object whose ids read as 0.
    QJsonObject model(const QString& what, const QJsonObject& body) {
        int status = 0;
        const QJsonDocument answer =
            cloud.control("POST", QStringLiteral("/_control/model/") + what, body, &status);
        EXPECT_EQ(200, status) << what.toStdString() << " " << answer.toJson().constData();
        return answer.object();
    }
    // Returns the id of the folder at the path. The detour through QVariant keeps 64-bit ids such
    // as 5000000000, which toInt() would replace by its default value.
    qint64 seedFolder(qint64 space, const QString& path) {
        return model(QStringLiteral("folders"), {{"space", space}, {"path", path}})
            .value("id")
            .toVariant()
            .toLongLong();
    }
    // Returns the whole answer rather than just the id, since renaming, moving and removing a file
    // also need its version.
    QJsonObject seedFile(qint64 space, const QString& path, const QString& text) {
        return model(QStringLiteral("files"), {{"space", space}, {"path", path}, {"text", text}});
    }

    // The tree of |space| as local paths under |root| (folders with their trailing '/').
    std::set<std::wstring> localTree(qint64 space, const QString& root, bool* complete = nullptr,
                                     QString* error = nullptr) {
        FolderInfoVector dirs;
        FileInfoVector files;
        EXPECT_EQ(KD_OK, api().getServerDir(space, dirs, files));
        CPathTransHelperEx helper(root, dirs, files);
        // Paths are worked out from the parent ids and written into the records, so absPath may
        // only be read after this call. The result is false when some record could not be placed.
        const bool ok = helper.completePath();
        if (complete) {
            *complete = ok;
        }
        if (error) {
            *error = helper.getLastErrMsg();
        }
        // A set makes the comparison independent of the order in which the service lists records.
        // Records left without a path all collapse into a single empty string.
        std::set<std::wstring> paths;
        for (const auto& d : dirs) {
            paths.insert(d->absPath);
        }
        for (const auto& f : files) {
            paths.insert(f->absPath);
        }
        return paths;
    }
    qint64 stamp(qint64 space) {
        // Starts at -1 so that a failed call cannot be taken for a real stamp.
        qint64 s = -1;
        EXPECT_EQ(KD_OK, api().getServerTimestamp(space, s));
        return s;
    }
    const FileMetaInfo* findFile(const FileInfoVector& files, const std::wstring& name) {
        for (const auto& f : files) {
            if (f->fileName == name) {
                return f.get();
            }
        }
        return nullptr;
    }

    // Belongs to the fixture object, which the test framework builds anew for each test, so no two
    // tests share a directory.
    kdtest::TempDir temp;
};

// The weak checksum of a chunk: a = sum of the bytes, b = sum of (n - i) * byte, both taken as
// signed bytes modulo 65536; b * 65536 + a.
quint32 weakChecksum(const QByteArray& data) {
    // Example for "ab" (97, 98): a = 97 + 98 = 195 and b = 2 * 97 + 1 * 98 = 292, giving 292 *
    // 65536 + 195 = 19136707. An empty input gives 0.
    quint32 a = 0;
    quint32 b = 0;
    const int n = data.size();
    for (int i = 0; i < n; ++i) {
        // The signed cast matters for bytes from 0x80 up: 0xFF counts as -1, not 255. Plain char
        // would make the result depend on the platform's char signedness.
        const qint32 s = static_cast<signed char>(data[i]);
        // Converting to unsigned makes negative terms wrap, and the mask then yields the value
        // modulo 65536. A single byte 0xFF thus gives a = 0xFFFF, not a negative number.
        a = (a + static_cast<quint32>(s)) & 0xFFFF;
        b = (b + static_cast<quint32>((n - i) * s)) & 0xFFFF;
    }
    // Both halves are already below 65536, so the shift loses nothing and the addition cannot
    // carry from a into b.
    return (b << 16) + a;
}

// Gives 32 lower-case hex digits, the form in which the tests compare checksums.
QByteArray md5Hex(const QByteArray& data) {
    return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
}

// Builds one entry of a chunk request. In these tests operation 1 adds a chunk, 2 drops one and 3
// keeps one. The links to neighbours are left to the caller, because they depend on the chunk's
// place in the list.
boost::shared_ptr<ChunkDeltaInfo> chunkOf(const QByteArray& data, qint64 id, bool isNew, int operation) {
    boost::shared_ptr<ChunkDeltaInfo> c(new ChunkDeltaInfo);
    c->checkSum = weakChecksum(data);
    c->md5 = md5Hex(data);
    c->size = data.size();
    // For a new chunk this is a provisional number valid within the request; for a kept or dropped
    // chunk it is the id from the server's chunk table.
    c->id = id;
    c->isNewChunk = isNew;
    // Only content the server does not have yet needs sending, so the two flags start out equal.
    c->needUpload = isNew;
    c->operation = operation;
    return c;
}

}  // namespace

TEST_F(Model, TreesOfPersonalSpaceAndTeamAreaBecomeLocalPaths) {
    seedFolder(kUserId, QStringLiteral("/docs/sub"));
    seedFile(kUserId, QStringLiteral("/docs/sub/a.txt"), QStringLiteral("hello"));
    // A name without an extension must come out as "top", with no trailing dot.
    seedFile(kUserId, QStringLiteral("/top"), QStringLiteral("x"));
    // The folder is not seeded on its own; it comes into being with the file and is expected in
    // the tree below.
    seedFile(kTeamId, QString::fromUtf8("/共享/b.tar.gz"), QStringLiteral("team"));
    const QString root = temp.file(QStringLiteral("sync"));
    const std::wstring r = root.toStdWString();

    const qint64 personalStamp = stamp(kUserId);
    EXPECT_GT(personalStamp, 0);
    EXPECT_EQ((std::set<std::wstring>{r + L"/docs/", r + L"/docs/sub/", r + L"/docs/sub/a.txt", r + L"/top"}),
              localTree(kUserId, root));

    // The tree of a team area carries no hint of where it lies locally. The caller supplies the
    // root, here a folder for team areas followed by the team's name.
    const QString teamRoot = root + QString::fromUtf8("/我的团队协作区/研发");
    const std::wstring t = teamRoot.toStdWString();
    EXPECT_GT(stamp(kTeamId), 0);
    EXPECT_EQ((std::set<std::wstring>{t + L"/共享/", t + L"/共享/b.tar.gz"}), localTree(kTeamId, teamRoot));

    FileInfoVector files;
    FolderInfoVector dirs;
    ASSERT_EQ(KD_OK, api().getServerDir(kTeamId, dirs, files));
    ASSERT_EQ(1u, files.size());
    // The name is split at the last dot only: "b.tar.gz" becomes "b.tar" and "gz".
    EXPECT_EQ(L"b.tar", files[0]->fileName);
    EXPECT_EQ(L"gz", files[0]->extension);
    EXPECT_EQ(4, files[0]->size);
    EXPECT_EQ(md5Hex("team").toStdString(), files[0]->md5);
    EXPECT_GT(files[0]->version, 0);

    FolderInfoVector personal;
    GroupFolderMap teams;
    // Fetches the folders of the personal space and of its team areas in one call, with the teams
    // keyed by name. The two personal folders are docs and sub.
    ASSERT_EQ(KD_OK, api().getServerAllDirs(kUserId, personal, teams));
    EXPECT_EQ(2u, personal.size());
    ASSERT_EQ(1u, teams.size());
    ASSERT_EQ(1u, teams[L"研发"].size());
    EXPECT_EQ(L"共享", teams[L"研发"][0]->name);
}

TEST_F(Model, FaultyTreesAreRefusedNotMisplaced) {
    seedFolder(kUserId, QStringLiteral("/ok"));
    const QString root = temp.file(QStringLiteral("r"));
    // Records to add to the tree, and the name that the helper's error message must contain.
    struct Case {
        QJsonArray dirs;
        QJsonArray files;
        QString errorPart;
    };
    // In order: a parent id that does not exist, two folders that are each other's parent, two
    // folders sharing id 903 so that the file's parent is ambiguous, and then a folder and a file
    // named "..", which would lead out of the root.
    const Case cases[] = {
        {QJsonArray{QJsonObject{{"id", 900}, {"pid", 999}, {"name", "orphan"}}}, QJsonArray{},
         QStringLiteral("orphan")},
        {QJsonArray{QJsonObject{{"id", 901}, {"pid", 902}, {"name", "c1"}},
                    QJsonObject{{"id", 902}, {"pid", 901}, {"name", "c2"}}},
         QJsonArray{}, QStringLiteral("c1")},
        {QJsonArray{QJsonObject{{"id", 903}, {"pid", 0}, {"name", "d1"}},
                    QJsonObject{{"id", 903}, {"pid", 0}, {"name", "d2"}}},
         QJsonArray{QJsonObject{{"id", 904}, {"dirId", 903}, {"fileName", "f"}, {"extension", ""}}},
         QStringLiteral("d1")},
        {QJsonArray{QJsonObject{{"id", 905}, {"pid", 0}, {"name", ".."}}}, QJsonArray{},
         QStringLiteral("..")},
        {QJsonArray{},
         QJsonArray{QJsonObject{{"id", 906}, {"dirId", 0}, {"fileName", ".."}, {"extension", ""}}},
         QStringLiteral("..")},
    };
    for (const Case& c : cases) {
        model(QStringLiteral("extra"), {{"space", kUserId}, {"dirs", c.dirs}, {"files", c.files}});
        // Starts as the opposite of what is expected, so the check below depends on the helper's
        // own answer.
        bool complete = true;
        QString error;
        const std::set<std::wstring> paths = localTree(kUserId, root, &complete, &error);
        EXPECT_FALSE(complete) << c.errorPart.toStdString();
        EXPECT_TRUE(error.contains(c.errorPart)) << error.toStdString();
        // The good folder keeps its path; every affected record has none, nothing lies elsewhere.
        EXPECT_EQ(1u, paths.count((root + QStringLiteral("/ok/")).toStdWString()));
        // The empty string stands for all the records that were refused. Any other path would mean
        // that a faulty record had been placed somewhere.
        for (const std::wstring& p : paths) {
            EXPECT_TRUE(p.empty() || p == (root + QStringLiteral("/ok/")).toStdWString())
                << QString::fromStdWString(p).toStdString();
        }
    }
}

TEST_F(Model, FolderCommandsChangeTheTree) {
    // Just a text prefix for the expected paths; the test creates nothing there.
    const QString root = QStringLiteral("/r");
    const qint64 before = stamp(kUserId);
    qint64 a = 0;
    // Parent id 0 means the top of the space. The new folder's id comes back in the last argument.
    ASSERT_EQ(KD_OK, api().addDir(kUserId, 0, QStringLiteral("a"), a));
    EXPECT_GT(a, 0);
    EXPECT_GT(stamp(kUserId), before);

    // A batch whose second folder lies in the first, named by its index.
    FolderInfoVector batch;
    // New folders carry negative provisional ids: the first is -1, and the second names -1 as its
    // parent. The LL suffixes give both tuples the same type as one built with a qint64, without
    // which the list's type could not be deduced.
    for (auto spec : {std::make_tuple(-1LL, a, L"b"), std::make_tuple(-2LL, -1LL, L"c")}) {
        boost::shared_ptr<FolderMetaInfo> f(new FolderMetaInfo);
        f->id = std::get<0>(spec);
        f->pid = std::get<1>(spec);
        f->name = std::get<2>(spec);
        batch.push_back(f);
    }
    std::vector<qint64> ids(2, 0);
    std::vector<qint64> pids(2, 0);
    ASSERT_EQ(KD_OK, api().addDirs(kUserId, batch, ids, pids));
    EXPECT_EQ(a, pids[0]);
    // The provisional parent -1 has been replaced by the real id given to the first folder.
    EXPECT_EQ(ids[0], pids[1]);
    EXPECT_EQ((std::set<std::wstring>{L"/r/a/", L"/r/a/b/", L"/r/a/b/c/"}), localTree(kUserId, root));

    FolderMetaInfo look;
    // The path is relative to the space, not to the local root, and has no trailing slash.
    ASSERT_EQ(KD_OK, api().getDirInfoByAbsPath(kUserId, L"/a/b", look));
    EXPECT_EQ(1, look.status);
    EXPECT_EQ(ids[0], look.id);
    // A path that does not exist is not an error: the call succeeds and status 0 reports the
    // absence. Callers have to check both.
    ASSERT_EQ(KD_OK, api().getDirInfoByAbsPath(kUserId, L"/a/none", look));
    EXPECT_EQ(0, look.status);

    // Folder c leaves b for the top level before b is renamed, so the tree below shows both
    // changes at once.
    ASSERT_EQ(KD_OK, api().moveDir(kUserId, ids[1], 0));
    ASSERT_EQ(KD_OK, api().renameDir(kUserId, ids[0], QString::fromUtf8("乙")));
    EXPECT_EQ((std::set<std::wstring>{L"/r/a/", L"/r/a/乙/", L"/r/c/"}), localTree(kUserId, root));
    // Puts c back under b, so that removing the single folder a must take the whole branch with it
    // and leave an empty tree.
    ASSERT_EQ(KD_OK, api().moveDir(kUserId, ids[1], ids[0]));
    ASSERT_EQ(KD_OK, api().removeDir(kUserId, a));
    EXPECT_EQ(std::set<std::wstring>{}, localTree(kUserId, root));
}

TEST_F(Model, FileCommandsChangeTheTree) {
    const qint64 dir = seedFolder(kUserId, QStringLiteral("/d"));
    const QJsonObject seeded = seedFile(kUserId, QStringLiteral("/d/n.txt"), QStringLiteral("12345"));
    const qint64 id = seeded.value("id").toVariant().toLongLong();
    const qint64 version = seeded.value("version").toVariant().toLongLong();

    FileMetaInfo info;
    ASSERT_EQ(KD_OK, api().getFileInfoByAbsPath(kUserId, L"/d/n.txt", info));
    EXPECT_EQ(1, info.status);
    EXPECT_EQ(id, info.id);
    EXPECT_EQ(version, info.version);
    EXPECT_EQ(5, info.size);
    EXPECT_EQ(md5Hex("12345").toStdString(), info.md5);
    FileMetaInfo byId;
    ASSERT_EQ(KD_OK, api().getFileInfoByID(kUserId, id, byId));
    EXPECT_EQ(1, byId.status);
    EXPECT_EQ(version, byId.version);
    ASSERT_EQ(KD_OK, api().getFileInfoByAbsPath(kUserId, L"/d/none.txt", info));
    EXPECT_EQ(0, info.status);

    // Name and extension are passed separately and joined by a dot. The dot inside "m.v" stays
    // part of the name.
    ASSERT_EQ(KD_OK, api().renameFile(kUserId, id, version, QStringLiteral("m.v"), QStringLiteral("md")));
    EXPECT_EQ((std::set<std::wstring>{L"/r/d/", L"/r/d/m.v.md"}), localTree(kUserId, QStringLiteral("/r")));
    // The version from seeding is still accepted after the rename, and again for the later move
    // and removal: these changes don't give the file a new version.
    ASSERT_EQ(KD_OK, api().moveFile(kUserId, id, version, 0));
    EXPECT_EQ((std::set<std::wstring>{L"/r/d/", L"/r/m.v.md"}), localTree(kUserId, QStringLiteral("/r")));
    // Back into the folder, so the final tree shows that removing the file leaves its folder
    // standing.
    ASSERT_EQ(KD_OK, api().moveFile(kUserId, id, version, dir));
    const qint64 before = stamp(kUserId);
    ASSERT_EQ(KD_OK, api().removeFile(kUserId, id, version));
    EXPECT_GT(stamp(kUserId), before);
    EXPECT_EQ((std::set<std::wstring>{L"/r/d/"}), localTree(kUserId, QStringLiteral("/r")));
    // As with paths, looking up a removed id succeeds and reports status 0.
    ASSERT_EQ(KD_OK, api().getFileInfoByID(kUserId, id, byId));
    EXPECT_EQ(0, byId.status);
}

TEST_F(Model, RegistrationNewContentAndChunkTable) {
    const QByteArray one(1000, 'a');
    const QByteArray two(700, 'b');
    FileMetaInfo file;
    file.dirId = 0;
    file.fileName = L"data";
    file.extension = L"bin";
    file.size = one.size() + two.size();
    file.md5 = md5Hex(one + two).toStdString();
    // New chunks are numbered 0 and 1 by their position in the request. The links below use these
    // numbers, and generNext and generPre mark them as provisional rather than server ids.
    boost::shared_ptr<ChunkDeltaInfo> c0 = chunkOf(one, 0, true, 1);
    boost::shared_ptr<ChunkDeltaInfo> c1 = chunkOf(two, 1, true, 1);
    c0->next = 1;
    c0->generNext = true;
    c1->pre = 0;
    c1->generPre = true;
    ChunkDeltaList chunks = {c0, c1};
    // Registers the file without its content. The call fills in the file's id and version and
    // updates the chunks in place, which is why the links are compared with the chunks' own ids
    // afterwards.
    ASSERT_EQ(KD_OK, api().addFile(kUserId, file, chunks));
    ASSERT_GT(file.id, 0);
    ASSERT_EQ(2, chunks.size());
    EXPECT_TRUE(chunks[0]->needUpload);
    EXPECT_EQ(chunks[1]->id, chunks[0]->next);
    EXPECT_EQ(chunks[0]->id, chunks[1]->pre);
    const QByteArray parts[] = {one, two};
    // The contents go in through the model's control route, each under the id the server gave its
    // chunk. They have to be there before the commit.
    for (int i = 0; i < 2; ++i) {
        model(QStringLiteral("chunks"), {{"space", kUserId},
                                         {"fileId", file.id},
                                         {"chunkId", chunks[i]->id},
                                         {"base64", QString::fromLatin1(parts[i].toBase64())}});
    }
    // Kept because later registrations overwrite file.version, while this value is still needed as
    // the base to build on.
    const qint64 firstVersion = file.version;
    ASSERT_EQ(KD_OK, api().commit(kUserId, file.id, firstVersion, file.size));

    ChunkStatusList table;
    ASSERT_EQ(KD_OK, api().getServerFileChunkInfo(kUserId, file.id, firstVersion, table));
    ASSERT_EQ(2, table.size());
    EXPECT_EQ(0, table[0]->offset);
    // Offsets follow from the sizes before them: the second chunk starts after the 1000 bytes of
    // the first.
    EXPECT_EQ(1000, table[1]->offset);
    EXPECT_EQ(700, table[1]->size);
    EXPECT_EQ(md5Hex(two), table[1]->md5);
    EXPECT_EQ(weakChecksum(two), table[1]->checkSum);
    EXPECT_EQ(table[1]->id, table[0]->next);
    ChunkStatusList other;
    // A wrong version and an unknown file are told apart by their result codes, and the mismatch
    // leaves the table empty.
    EXPECT_EQ(KD_API_VERSION_MISMATCH,
              api().getServerFileChunkInfo(kUserId, file.id, firstVersion + 1, other));
    EXPECT_TRUE(other.isEmpty());
    EXPECT_EQ(KD_CANCLE, api().getServerFileChunkInfo(kUserId, file.id + 100000, firstVersion, other));

    // A new content: keep the first chunk, add a new one behind it, drop the second.
    const QByteArray three(300, 'c');
    boost::shared_ptr<ChunkDeltaInfo> keep = chunkOf(one, table[0]->id, false, 3);
    boost::shared_ptr<ChunkDeltaInfo> add = chunkOf(three, 0, true, 1);
    boost::shared_ptr<ChunkDeltaInfo> drop = chunkOf(two, table[1]->id, false, 2);
    // Here 0 is the provisional number of the chunk being added, as generNext says. In the other
    // direction the added chunk names the kept one by its real id, so generPre is false.
    keep->next = 0;
    keep->generNext = true;
    add->pre = table[0]->id;
    add->generPre = false;
    ChunkDeltaList in = {keep, add, drop};
    ChunkDeltaList out;
    // The size and checksum describe the new content as a whole: 1000 + 300 = 1300 bytes. The
    // dropped chunk no longer counts.
    file.size = one.size() + three.size();
    file.md5 = md5Hex(one + three).toStdString();
    // By default the service answers only the new chunk, in request order.
    ASSERT_EQ(KD_OK, api().incSendChunkDeltaList(kUserId, file, in, out));
    ASSERT_EQ(1, out.size());
    EXPECT_EQ(1, out[0]->operation);
    EXPECT_TRUE(out[0]->needUpload);
    EXPECT_EQ(table[0]->id, out[0]->pre);
    // -1 marks the end of the chain: nothing follows the added chunk.
    EXPECT_EQ(-1, out[0]->next);
    const qint64 newOnlyVersion = file.version;
    EXPECT_GT(newOnlyVersion, firstVersion);
    // Asked to echo every entry, it answers the request entry by entry (this registration
    // replaces the pending one).
    model(QStringLiteral("config"), {{"echoAllDeltas", true}});
    // The previous call put the pending version here. The request must again name the committed
    // version it builds on.
    file.version = firstVersion;
    ASSERT_EQ(KD_OK, api().incSendChunkDeltaList(kUserId, file, in, out));
    ASSERT_EQ(3, out.size());
    EXPECT_EQ(3, out[0]->operation);
    EXPECT_EQ(2, out[2]->operation);
    EXPECT_GT(file.version, newOnlyVersion);
    // Only the added chunk, second in the echoed list, needs content; the kept one is already
    // stored. Its id comes from this latest answer, not from the registration it replaces.
    model(QStringLiteral("chunks"), {{"space", kUserId},
                                     {"fileId", file.id},
                                     {"chunkId", out[1]->id},
                                     {"base64", QString::fromLatin1(three.toBase64())}});
    ASSERT_EQ(KD_OK, api().commit(kUserId, file.id, file.version, file.size));
    ASSERT_EQ(KD_OK, api().getServerFileChunkInfo(kUserId, file.id, file.version, table));
    ASSERT_EQ(2, table.size());
    EXPECT_EQ(md5Hex(one), table[0]->md5);
    EXPECT_EQ(md5Hex(three), table[1]->md5);
    EXPECT_EQ(1000, table[1]->offset);

    // An abandoned registration leaves the committed version in place.
    ChunkDeltaList none;
    const qint64 committed = file.version;
    file.size = one.size();
    file.md5 = md5Hex(one).toStdString();
    // Keeps the first chunk and drops the second, which would shorten the file to 1000 bytes if it
    // were committed.
    const ChunkDeltaList shorter = {chunkOf(one, table[0]->id, false, 3),
                                    chunkOf(three, table[1]->id, false, 2)};
    ASSERT_EQ(KD_OK, api().incSendChunkDeltaList(kUserId, file, shorter, none));
    EXPECT_GT(file.version, committed);
    // Takes the pending version that the registration just wrote into file.version, not the
    // committed one.
    ASSERT_EQ(KD_OK, api().restoreUpgoingBreakdownFile(kUserId, file.id, file.version));
    FileMetaInfo info;
    ASSERT_EQ(KD_OK, api().getFileInfoByID(kUserId, file.id, info));
    EXPECT_EQ(committed, info.version);
}

TEST_F(Model, TeamAreasMessagesAndQuota) {
    std::vector<TVGroupInfo> groups;
    ASSERT_EQ(KD_OK, api().getAllGroup(kUserId, groups));
    ASSERT_EQ(1u, groups.size());
    EXPECT_EQ(kTeamId, groups[0].groupUserId);
    EXPECT_EQ(L"研发", groups[0].userNick);

    const qint64 before = stamp(kTeamId);
    ASSERT_EQ(KD_OK, api().renameGroup(kTeamId, L"研发二"));
    EXPECT_GT(stamp(kTeamId), before);
    // Emptied so that the count below reflects the next call alone.
    groups.clear();
    ASSERT_EQ(KD_OK, api().getAllGroup(kUserId, groups));
    ASSERT_EQ(1u, groups.size());
    EXPECT_EQ(L"研发二", groups[0].userNick);

    QuotaInfoList quota;
    ASSERT_EQ(KD_OK, api().syncGetQuotaInfo(kUserId, quota, true));
    // Collected as pairs in a set, since the order of the entries is not part of what is checked.
    // Type 1 is the personal space and type 2 a team area.
    std::set<std::pair<int, qint64>> spaces;
    for (const auto& q : quota) {
        spaces.insert({q->type, q->id});
        EXPECT_GT(q->maxQuota, 0);
    }
    EXPECT_EQ((std::set<std::pair<int, qint64>>{{1, kUserId}, {2, kTeamId}}), spaces);

    ASSERT_EQ(KD_OK, api().quitGroup(kTeamId));
    groups.clear();
    ASSERT_EQ(KD_OK, api().getAllGroup(kUserId, groups));
    EXPECT_TRUE(groups.empty());
    // Leaving twice is refused with a result code of its own, unlike the lookups that answer
    // success for something absent.
    EXPECT_EQ(KD_API_ILLEGAL_GROUP_OPERATION, api().quitGroup(kTeamId));

    std::vector<TVMessage> messages;
    ASSERT_EQ(KD_OK, api().getAllMessage(kUserId, messages));
    EXPECT_TRUE(messages.empty());
    model(QStringLiteral("messages"),
          {{"userId", kUserId}, {"message", QString::fromUtf8("你好")}, {"url", "https://web.test:8081/m"}});
    ASSERT_EQ(KD_OK, api().getAllMessage(kUserId, messages));
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(L"你好", messages[0].message);
    EXPECT_EQ(L"https://web.test:8081/m", messages[0].url);
}

TEST_F(Model, LargeIdsAndChangesOfAnotherClient) {
    // Beyond 32 bits: cut to 32 bits, 5000000000 would become 705032704, so an id squeezed through
    // an int anywhere on the way fails the comparisons below.
    model(QStringLiteral("config"), {{"nextId", 5000000000LL}});
    qint64 folder = 0;
    ASSERT_EQ(KD_OK, api().addDir(kUserId, 0, QStringLiteral("big"), folder));
    EXPECT_GT(folder, 5000000000LL - 1);
    const QJsonObject seeded = seedFile(kUserId, QStringLiteral("/big/f.txt"), QStringLiteral("abc"));
    const qint64 file = seeded.value("id").toVariant().toLongLong();
    EXPECT_GT(file, folder);

    FolderInfoVector dirs;
    FileInfoVector files;
    ASSERT_EQ(KD_OK, api().getServerDir(kUserId, dirs, files));
    ASSERT_EQ(1u, dirs.size());
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(folder, dirs[0]->id);
    EXPECT_EQ(file, files[0]->id);
    EXPECT_EQ(folder, files[0]->dirId);
    FileMetaInfo info;
    ASSERT_EQ(KD_OK, api().getFileInfoByID(kUserId, file, info));
    EXPECT_EQ(1, info.status);

    // Another client renames the file and moves the folder's content: stamp and tree follow.
    const qint64 before = stamp(kUserId);
    // Made through the control route, so the SDK learns of the change only by asking the server
    // again.
    model(QStringLiteral("change"),
          {{"space", kUserId}, {"op", "rename"}, {"path", "/big/f.txt"}, {"to", QString::fromUtf8("新.md")}});
    EXPECT_GT(stamp(kUserId), before);
    EXPECT_EQ((std::set<std::wstring>{L"/r/big/", L"/r/big/新.md"}),
              localTree(kUserId, QStringLiteral("/r")));
    model(QStringLiteral("change"),
          {{"space", kUserId}, {"op", "move"}, {"path", QString::fromUtf8("/big/新.md")}, {"to", "/"}});
    EXPECT_EQ((std::set<std::wstring>{L"/r/big/", L"/r/新.md"}), localTree(kUserId, QStringLiteral("/r")));
}

// The whole tree of a space has a reply limit of its own, far above the general one: a reply of
// exactly the limit is read, one byte more is refused (-84, not a network failure) as it arrives,
// and the other commands keep the general limit.
TEST_F(Model, TheWholeTreeHasAReplyLimitOfItsOwn) {
    // The limits in force by default: the tree's is a space of 2,000,000 entries of 320 bytes.
    EXPECT_EQ(TervioSdkSettings().treeReplyLimit, 640000000);
    EXPECT_EQ(TervioSdkSettings().blockingReplyLimit, 128 * 1024 * 1024);
    seedFile(kUserId, QStringLiteral("/docs/a.txt"), QStringLiteral("alpha"));
    constexpr qint64 kGeneral = 16 * 1024;
    constexpr qint64 kTree = 256 * 1024;
    // A copy of the settings in force, not of the defaults, so that everything except the two
    // limits stays as the fixture set it up.
    TervioSdkSettings settings = tervioSdkSettings();
    settings.blockingReplyLimit = kGeneral;
    settings.treeReplyLimit = kTree;
    ASSERT_TRUE(setTervioSdkSettings(settings));
    // Command 1 fetches the tree and command 5 the stamp. Each is tried at its limit and one byte
    // above: 262144 and 262145 for the tree, 16384 and 16385 for the stamp. The last case shows
    // that the tree's larger limit does not extend to command 5.
    struct Case {
        int command;
        qint64 padTo;
        int expected;
    } cases[] = {
        {1, kTree, KD_OK},
        {1, kTree + 1, KD_API_REPLY_TOO_LARGE},
        {5, kGeneral, KD_OK},
        {5, kGeneral + 1, KD_API_REPLY_TOO_LARGE},
        {5, kTree, KD_API_REPLY_TOO_LARGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(
            QStringLiteral("command %1 reply of %2 bytes").arg(c.command).arg(c.padTo).toStdString());
        // Makes the next reply to this command exactly padTo bytes long, so the outcome turns on a
        // single byte.
        cloud.addFault({{"command", c.command}, {"padTo", c.padTo}});
        if (c.command == 1) {
            FolderInfoVector dirs;
            FileInfoVector files;
            EXPECT_EQ(c.expected, api().getServerDir(kUserId, dirs, files));
            // A refused reply must leave both lists empty, with no partly read tree. An accepted
            // one still holds the one file and its folder despite the padding.
            EXPECT_EQ(c.expected == KD_OK ? 1u : 0u, files.size());
            EXPECT_EQ(c.expected == KD_OK ? 1u : 0u, dirs.size());
        } else {
            qint64 s = -1;
            EXPECT_EQ(c.expected, api().getServerTimestamp(kUserId, s));
            // On refusal the stamp must keep its starting value of -1.
            EXPECT_EQ(c.expected == KD_OK, s >= 0);
        }
        // Confirms that the server really produced the intended size; without this, a reply of
        // another length could pass the checks above by chance.
        EXPECT_EQ(c.padTo, lastRequest(c.command).value("replyBodySize").toVariant().toLongLong());
    }
}

// With the limits in force by default, a tree reply past the general limit of 128 MiB (a space of
// some 860,000 entries as devcloud writes them) is read whole.
TEST_F(Model, ATreePastTheGeneralLimitIsReadWithTheDefaultLimits) {
    seedFile(kUserId, QStringLiteral("/docs/a.txt"), QStringLiteral("alpha"));
    // The padded size must lie between the two limits or the test would prove nothing: 134217728 +
    // 1048576 = 135266304 bytes, well under 640000000.
    ASSERT_GT(TervioSdkSettings().treeReplyLimit, TervioSdkSettings().blockingReplyLimit + (1 << 20));
    cloud.addFault({{"command", 1}, {"padTo", TervioSdkSettings().blockingReplyLimit + (1 << 20)}});
    FolderInfoVector dirs;
    FileInfoVector files;
    EXPECT_EQ(KD_OK, api().getServerDir(kUserId, dirs, files));
    // The seeded file being present shows that the long reply was parsed as well as received.
    EXPECT_EQ(1u, files.size());
}
