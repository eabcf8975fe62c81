// The commands against scripted replies of devcloud: what goes out on the wire and how every
// reply shape (good, odd, faulty) is read.
#include <QSignalSpy>
#include <QTest>

#include "CmdFixture.h"
#include "common/support/FreshClock.h"
#include "kdtvsdk/CmdAccount.h"
#include "kdtvsdk/GetRelativeSynHandler.h"
#include "platform/log/kdLog.h"

using kdcmdtest::CmdTest;
using kdcmdtest::kUserId;

namespace {
// Scripts a reply for a numbered command, runs the matching call of api() and checks three things:
// the result code, the outputs, and the request as the service recorded it. A script stays in
// force until the same command is scripted again, so several calls in a row can share one reply.
// Tables of bodies cover the odd and faulty shapes, with outputs preset so that both a write and a
// missing write show. The asynchronous calls report through a signal or OnCallback, for which the
// test has to run the event loop.
typedef CmdTest Replies;

// For addDirs the id is not a real folder id: it goes out as "index", and another record of the
// batch can name it as its pid.
boost::shared_ptr<FolderMetaInfo> folderRecord(qint64 id, qint64 pid, const std::wstring& name) {
    boost::shared_ptr<FolderMetaInfo> f(new FolderMetaInfo);
    f->id = id;
    f->pid = pid;
    f->name = name;
    return f;
}

// A negative pre or next means that there is no neighbour on that side, and the matching generPre
// or generNext is then false. The checksum is above 2147483647 on purpose, so that treating it as
// signed would show in the request.
boost::shared_ptr<ChunkDeltaInfo> newChunk(qint64 index, qint64 size, qint64 pre, qint64 next) {
    boost::shared_ptr<ChunkDeltaInfo> c(new ChunkDeltaInfo);
    c->checkSum = 4000000000u;
    c->md5 = QByteArray(32, 'a');
    c->size = size;
    c->id = index;
    c->isNewChunk = true;
    c->pre = pre;
    c->generPre = pre >= 0;
    c->next = next;
    c->generNext = next >= 0;
    c->needUpload = true;
    c->operation = 1;
    return c;
}

}  // namespace

TEST_F(Replies, TimestampReplies) {
    struct Case {
        QByteArray body;
        int result;
        qint64 stamp;
    };
    // 4611686018427387905 is 2^62 + 1, which a double would round to 2^62, so this row fails if
    // the number passes through one. An absent key is an error and leaves the preset -1, unlike
    // null. Numbers written as texts are refused by this command.
    const Case cases[] = {
        {R"({"modifiedTime":5000000000123})", KD_OK, 5000000000123LL},
        {R"({"modifiedTime":4611686018427387905})", KD_OK, 4611686018427387905LL},
        // The service's answer for a space without a stamp.
        {R"({"modifiedTime":null})", KD_OK, 0},
        {R"({})", KD_API_KEY_MISSING, -1},
        {R"({"modifiedTime":"12"})", KD_API_PARSE_ERROR, -1},
        {R"({"modifiedTime":1.5})", KD_API_PARSE_ERROR, -1},
        {R"([1])", KD_API_PARSE_ERROR, -1},
        {"not json", KD_API_PARSE_ERROR, -1},
    };
    for (const Case& c : cases) {
        script(5, c.body);
        // Created anew for each row, so a message logged for an earlier body cannot satisfy the
        // check of a later one.
        kdLog::MemoryCapture capture;
        qint64 stamp = -1;
        EXPECT_EQ(c.result, api().getServerTimestamp(kUserId, stamp)) << c.body.constData();
        EXPECT_EQ(c.stamp, stamp) << c.body.constData();
        if (c.result == KD_API_KEY_MISSING) {
            EXPECT_TRUE(
                capture.contains("CGetServTimestampHandler::unpack找不到modifiedTime信息", "kdtransfer"));
        } else if (c.result == KD_API_PARSE_ERROR) {
            EXPECT_TRUE(capture.contains("JSON包解析出错", "kdtransfer"));
        }
    }
    EXPECT_EQ(QByteArray("{}"), lastJsonText(5));
    // The user id travels only in the "tuid" header; the JSON sent with the command is an empty
    // object.
    EXPECT_EQ(QByteArray("1001"), header(lastRequest(5), "tuid"));
}

TEST_F(Replies, FullTreeReplies) {
    // Both vectors are kept for the whole test: the entries read from the good reply are the
    // leftovers that the first table row has to clear.
    FolderInfoVector dirs;
    FileInfoVector files;
    script(
        1,
        R"({"dirs":[{"id":1099511627779,"pid":0,"name":"文档"}],"files":[{"id":9007199254740993,"dirId":1099511627779,"fileName":"a.b","extension":"txt","md5":"0123456789abcdef0123456789abcdef","version":1099511627776,"size":3000000000}]})");
    ASSERT_EQ(KD_OK, api().getServerDir(kUserId, dirs, files));
    ASSERT_EQ(1u, dirs.size());
    ASSERT_EQ(1u, files.size());
    // The ids are chosen for their size: 1099511627779 needs more than 32 bits, and
    // 9007199254740993 is 2^53 + 1, the first whole number that a double cannot hold.
    EXPECT_EQ(1099511627779LL, dirs[0]->id);
    EXPECT_EQ(0, dirs[0]->pid);
    EXPECT_EQ(L"文档", dirs[0]->name);
    EXPECT_EQ(9007199254740993LL, files[0]->id);
    EXPECT_EQ(1099511627779LL, files[0]->dirId);
    // The name keeps its own dot; the extension comes from a separate key and is not split off the
    // name.
    EXPECT_EQ(L"a.b", files[0]->fileName);
    EXPECT_EQ(L"txt", files[0]->extension);
    EXPECT_EQ("0123456789abcdef0123456789abcdef", files[0]->md5);
    EXPECT_EQ(1099511627776LL, files[0]->version);
    EXPECT_EQ(3000000000LL, files[0]->size);
    EXPECT_TRUE(files[0]->absPath.empty());

    struct Case {
        QByteArray body;
        int result;
    };
    // A missing list gives KD_API_KEY_MISSING, a list or member of the wrong type
    // KD_API_PARSE_ERROR. A version written as the text "7" is refused here, although the commands
    // in NumbersAndFlagsWrittenAsTexts accept such texts. 18446744073709551615 is 2^64 - 1 and
    // does not fit a signed 64-bit id.
    const Case cases[] = {
        {R"({"dirs":[],"files":[]})", KD_OK},
        {R"({"dirs":[{"id":1,"pid":0,"name":"a"}]})", KD_API_KEY_MISSING},
        {R"({"files":[]})", KD_API_KEY_MISSING},
        {R"({"dirs":[{"id":"x","pid":0,"name":"a"}],"files":[]})", KD_API_PARSE_ERROR},
        {R"({"dirs":{},"files":[]})", KD_API_PARSE_ERROR},
        {R"({"dirs":[7],"files":[]})", KD_API_PARSE_ERROR},
        {R"({"dirs":[{"id":1,"pid":0,"name":5}],"files":[]})", KD_API_PARSE_ERROR},
        {R"({"dirs":[],"files":[{"id":1,"dirId":0,"fileName":"f","version":"7"}]})", KD_API_PARSE_ERROR},
        {R"({"dirs":[],"files":[{"id":18446744073709551615,"dirId":0}]})", KD_API_PARSE_ERROR},
        {R"({"dirs":[],"files":"x"})", KD_API_PARSE_ERROR},
        {"<html>", KD_API_PARSE_ERROR},
    };
    for (const Case& c : cases) {
        script(1, c.body);
        // Leftovers of an earlier call are cleared; a failed read leaves nothing behind.
        EXPECT_EQ(c.result, api().getServerDir(kUserId, dirs, files)) << c.body.constData();
        EXPECT_TRUE(dirs.empty()) << c.body.constData();
        EXPECT_TRUE(files.empty()) << c.body.constData();
    }
}

TEST_F(Replies, AllFoldersOfAllSpaces) {
    // Two team areas of the same name stay apart; a space that is neither the user's nor named in
    // "groupNames" (777) counts as the user's.
    script(
        3,
        R"({"groupNames":{"2002":"Team","2001":"Team"},"Metas":[{"userId":1001,"dirs":[{"id":1,"pid":0,"name":"p"}]},{"userId":2002,"dirs":[{"id":20,"pid":0,"name":"b"}]},{"userId":777,"dirs":[{"id":3,"pid":0,"name":"o"}]},{"userId":2001,"dirs":[{"id":10,"pid":0,"name":"a"},{"id":11,"pid":10,"name":"a2"}]}]})");
    FolderInfoVector dirs;
    GroupFolderMap groups;
    ASSERT_EQ(KD_OK, api().getServerAllDirs(kUserId, dirs, groups));
    // Folder 3 of space 777 joins folder 1 in the user's own list, in the order of "Metas".
    ASSERT_EQ(2u, dirs.size());
    EXPECT_EQ(1, dirs[0]->id);
    EXPECT_EQ(3, dirs[1]->id);
    // Both "groupNames" and "Metas" put 2002 before 2001, yet 2001 gets the plain name and 2002
    // becomes "Team(1)". The suffix thus follows the ids, not the order in the reply, and a team
    // area keeps its local name when the service lists the spaces differently.
    ASSERT_EQ(2u, groups.size());
    ASSERT_EQ(2u, groups[L"Team"].size());
    EXPECT_EQ(10, groups[L"Team"][0]->id);
    EXPECT_EQ(11, groups[L"Team"][1]->id);
    EXPECT_EQ(10, groups[L"Team"][1]->pid);
    ASSERT_EQ(1u, groups[L"Team(1)"].size());
    EXPECT_EQ(20, groups[L"Team(1)"][0]->id);
    // The outputs are appended to, as the callers expect.
    ASSERT_EQ(KD_OK, api().getServerAllDirs(kUserId, dirs, groups));
    // The second call reads the same script again: two folders of the user become four, and the
    // two of "Team" become four.
    EXPECT_EQ(4u, dirs.size());
    EXPECT_EQ(4u, groups[L"Team"].size());

    struct Case {
        QByteArray body;
        int result;
    };
    // A key in "groupNames" has to be a number, but its value may be one: 5 is accepted as a name.
    // In the row with a good folder followed by 3, the good folder must not reach the output
    // either. An empty object has a result code of its own.
    const Case cases[] = {
        {R"({})", KD_NETWORK_ERR_OF_OTHER_REASON},
        {R"({"groupNames":{"x":"T"},"Metas":[]})", KD_API_PARSE_ERROR},
        {R"({"groupNames":{"2001":5},"Metas":[]})", KD_OK},
        {R"({"groupNames":[],"Metas":[]})", KD_API_PARSE_ERROR},
        {R"({"Metas":[{"userId":1001,"dirs":[{"id":1,"pid":0,"name":"p"},3]}]})", KD_API_PARSE_ERROR},
        {R"({"Metas":{"userId":1001}})", KD_API_PARSE_ERROR},
    };
    for (const Case& c : cases) {
        script(3, c.body);
        // Fresh containers for each row, since the call appends and would otherwise carry entries
        // over from one body to the next.
        FolderInfoVector d;
        GroupFolderMap g;
        EXPECT_EQ(c.result, api().getServerAllDirs(kUserId, d, g)) << c.body.constData();
        EXPECT_TRUE(d.empty());
        EXPECT_TRUE(g.empty());
    }

    // A team area whose name cannot be a folder name is left out with its folders (they are not
    // taken for the user's own); the rest of the reply is used.
    for (const QByteArray& name : {QByteArray(".."), QByteArray("a/b"), QByteArray("x\\u0000y")}) {
        script(3, R"({"groupNames":{"2001":")" + name +
                      R"(","2002":"Ok"},"Metas":[{"userId":1001,"dirs":[{"id":1,"pid":0,"name":"p"}]},)"
                      R"({"userId":2001,"dirs":[{"id":10,"pid":0,"name":"a"}]},)"
                      R"({"userId":2002,"dirs":[{"id":20,"pid":0,"name":"b"}]}]})");
        FolderInfoVector d;
        GroupFolderMap g;
        ASSERT_EQ(KD_OK, api().getServerAllDirs(kUserId, d, g)) << name.constData();
        // Folder 10 of the refused team area must not turn up here. Space 777 above, which has no
        // name at all, is counted as the user's; a space with an unusable name is not.
        ASSERT_EQ(1u, d.size());
        EXPECT_EQ(1, d[0]->id);
        ASSERT_EQ(1u, g.size());
        ASSERT_EQ(1u, g[L"Ok"].size());
        EXPECT_EQ(20, g[L"Ok"][0]->id);
    }
}

// Command 10 serves every folder action, told apart by "operation": 1 adds, 2 moves, 3 renames, 4
// removes and 5 looks up a path. Each call is followed by a look at the entry that went out.
TEST_F(Replies, FolderRequestsAndReplies) {
    script(10, R"({"dirs":[{"id":77}]})");
    qint64 newId = -5;
    ASSERT_EQ(KD_OK, api().addDir(kUserId, 0, QString::fromUtf8("新建"), newId));
    EXPECT_EQ(77, newId);
    // A parent of 0 is left out of the entry altogether, while the 7 of the next call is sent as
    // "pid".
    EXPECT_EQ(QJsonObject({{"name", QString::fromUtf8("新建")}, {"operation", 1}}), lastEntry(10, "dirs"));
    ASSERT_EQ(KD_OK, api().addDir(kUserId, 7, QStringLiteral("x"), newId));
    EXPECT_EQ(QJsonObject({{"name", "x"}, {"pid", 7}, {"operation", 1}}), lastEntry(10, "dirs"));

    // The new id comes only from a reply of exactly one entry; other counts leave it alone and
    // still succeed, while an entry or list that cannot be read is refused.
    struct AddCase {
        QByteArray body;
        int result;
        qint64 newId;
    };
    // newId is set to -5 before each row, so -5 in the last column means not written. Since
    // several of those rows end with KD_OK, a caller has to look at the id as well as at the
    // result.
    const AddCase addCases[] = {
        {R"({"dirs":[{"id":"78"}]})", KD_OK, 78},
        {R"({"dirs":[]})", KD_OK, -5},
        {R"({"dirs":[{"id":1},{"id":2}]})", KD_OK, -5},
        {R"({"x":1})", KD_OK, -5},
        {R"({"dirs":[{"id":0}]})", KD_API_PARSE_ERROR, -5},
        {R"({"dirs":[{"id":"7x"}]})", KD_API_PARSE_ERROR, -5},
        {R"({"dirs":[{"id":1},3]})", KD_API_PARSE_ERROR, -5},
        {R"({"dirs":{"id":1}})", KD_API_PARSE_ERROR, -5},
    };
    for (const AddCase& c : addCases) {
        script(10, c.body);
        newId = -5;
        EXPECT_EQ(c.result, api().addDir(kUserId, 0, QStringLiteral("x"), newId)) << c.body.constData();
        EXPECT_EQ(c.newId, newId) << c.body.constData();
    }

    // The parent of "b" is -1, which is the index of "a": a folder can be created inside another
    // one of the same batch. The reply below resolves this, giving "a" the id 100 and "b" the pid
    // 100.
    FolderInfoVector batch = {folderRecord(-1, 0, L"a"), folderRecord(0, -1, L"b"),
                              folderRecord(-3, 42, L"c")};
    // The length of the vectors sets how many entries of the reply are read, and -9 marks the
    // elements that were never filled.
    std::vector<qint64> ids(3, -9);
    std::vector<qint64> pids(3, -9);
    // Entries by position: a reply of two fills elements 0 and 1 only.
    script(10, R"({"dirs":[{"id":100,"pid":0},{"id":101,"pid":100}]})");
    EXPECT_EQ(KD_OK, api().addDirs(kUserId, batch, ids, pids));
    EXPECT_EQ((std::vector<qint64>{100, 101, -9}), ids);
    EXPECT_EQ((std::vector<qint64>{0, 100, -9}), pids);
    const QJsonArray sent = lastJson(10).value("dirs").toArray();
    ASSERT_EQ(3, sent.size());
    EXPECT_EQ(QJsonObject({{"name", "a"}, {"index", -1}, {"operation", 1}}), sent[0].toObject());
    // Only a pid of exactly 0 is dropped; the negative reference to another entry and an index of
    // 0 both have to be sent.
    EXPECT_EQ(QJsonObject({{"name", "b"}, {"pid", -1}, {"index", 0}, {"operation", 1}}), sent[1].toObject());
    EXPECT_EQ(QJsonObject({{"name", "c"}, {"pid", 42}, {"index", -3}, {"operation", 1}}), sent[2].toObject());
    script(10, R"({"dirs":[{"id":100,"pid":0},{"id":101,"pid":100},{"id":5000000000,"pid":42}]})");
    ASSERT_EQ(KD_OK, api().addDirs(kUserId, batch, ids, pids));
    EXPECT_EQ((std::vector<qint64>{100, 101, 5000000000LL}), ids);
    EXPECT_EQ((std::vector<qint64>{0, 100, 42}), pids);
    // Entries beyond the caller's vectors are not read; a bad entry among those read writes nothing.
    script(10, R"({"dirs":[{"id":1,"pid":0},{"id":2,"pid":0},{"id":3,"pid":0},{"id":"bad"}]})");
    ASSERT_EQ(KD_OK, api().addDirs(kUserId, batch, ids, pids));
    EXPECT_EQ((std::vector<qint64>{1, 2, 3}), ids);
    script(10, R"({"dirs":[{"id":7,"pid":0},{"id":-1,"pid":0}]})");
    EXPECT_EQ(KD_API_PARSE_ERROR, api().addDirs(kUserId, batch, ids, pids));
    EXPECT_EQ((std::vector<qint64>{1, 2, 3}), ids);

    // Move, rename and remove do not read the reply body.
    script(10, "whatever");
    EXPECT_EQ(KD_OK, api().moveDir(kUserId, 5, 0));
    EXPECT_EQ(QJsonObject({{"id", 5}, {"operation", 2}}), lastEntry(10, "dirs"));
    // An id of 0 is dropped in the same way as a target of 0, which leaves an entry with nothing
    // but the operation.
    EXPECT_EQ(KD_OK, api().moveDir(kUserId, 0, 0));
    EXPECT_EQ(QJsonObject({{"operation", 2}}), lastEntry(10, "dirs"));
    EXPECT_EQ(KD_OK, api().moveDir(kUserId, 5, 6));
    EXPECT_EQ(QJsonObject({{"id", 5}, {"pid", 6}, {"operation", 2}}), lastEntry(10, "dirs"));
    EXPECT_EQ(KD_OK, api().renameDir(kUserId, 5, QStringLiteral("n")));
    EXPECT_EQ(QJsonObject({{"id", 5}, {"name", "n"}, {"operation", 3}}), lastEntry(10, "dirs"));
    EXPECT_EQ(KD_OK, api().removeDir(kUserId, 5000000000LL));
    EXPECT_EQ(QJsonObject({{"id", 5000000000LL}, {"operation", 4}}), lastEntry(10, "dirs"));

    FolderMetaInfo found;
    script(10, R"({"dirs":[{"id":9,"suc":true}]})");
    // The path is sent in the "name" key, and the reply's "suc" flag arrives in status as 1 or 0.
    ASSERT_EQ(KD_OK, api().getDirInfoByAbsPath(kUserId, L"/a/b", found));
    EXPECT_EQ(QJsonObject({{"name", "/a/b"}, {"operation", 5}}), lastEntry(10, "dirs"));
    EXPECT_EQ(9, found.id);
    EXPECT_EQ(1, found.status);
    script(10, R"({"dirs":[{"id":0,"suc":false}]})");
    // A false "suc" is no failure of the call: the result is still KD_OK, so a caller has to check
    // status before using the id.
    ASSERT_EQ(KD_OK, api().getDirInfoByAbsPath(kUserId, L"/a/b", found));
    EXPECT_EQ(0, found.status);
    // The first entry answers; an empty list says nothing and is refused.
    script(10, R"({"dirs":[{"id":"11","suc":"true"},{"id":12,"suc":false}]})");
    ASSERT_EQ(KD_OK, api().getDirInfoByAbsPath(kUserId, L"/a/b", found));
    EXPECT_EQ(11, found.id);
    EXPECT_EQ(1, found.status);
    script(10, R"({"dirs":[]})");
    // Preset to a value that is not in any reply, to show that the refused reply leaves the record
    // alone.
    found.id = 3;
    EXPECT_EQ(KD_API_PARSE_ERROR, api().getDirInfoByAbsPath(kUserId, L"/a", found));
    EXPECT_EQ(3, found.id);
}

// Changes go through command 700 and lookups through command 1000, and both number their
// operations differently from the folder command: here 1 moves and 2 renames, where folders use 2
// and 3.
TEST_F(Replies, FileChangesAndStates) {
    script(700, "ignored");
    ASSERT_EQ(KD_OK, api().removeFile(kUserId, 12, 3));
    // The complete object is compared once, to fix the outer "files" list; the later checks look
    // only at the single entry in it. Each of these changes carries "direct": true.
    EXPECT_EQ(
        QJsonDocument::fromJson(R"({"files":[{"id":12,"version":3,"operation":4,"direct":true}]})").object(),
        lastJson(700));
    ASSERT_EQ(KD_OK, api().moveFile(kUserId, 12, 3, 0));
    // As with folders, a target folder of 0 is left out of the entry.
    EXPECT_EQ(QJsonObject({{"id", 12}, {"version", 3}, {"operation", 1}, {"direct", true}}),
              lastEntry(700, "files"));
    ASSERT_EQ(KD_OK, api().moveFile(kUserId, 12, 3, 8));
    EXPECT_EQ(QJsonObject({{"id", 12}, {"version", 3}, {"dirId", 8}, {"operation", 1}, {"direct", true}}),
              lastEntry(700, "files"));
    ASSERT_EQ(KD_OK, api().renameFile(kUserId, 12, 3, QStringLiteral("a.b"), QStringLiteral("txt")));
    EXPECT_EQ(QJsonObject({{"id", 12},
                           {"version", 3},
                           {"fileName", "a.b"},
                           {"extension", "txt"},
                           {"operation", 2},
                           {"direct", true}}),
              lastEntry(700, "files"));

    FileMetaInfo info;
    script(1000,
           R"({"files":[{"suc":true,"id":12,"version":9007199254740993,"size":5000000000,"md5":"abc"}]})");
    ASSERT_EQ(KD_OK, api().getFileInfoByID(kUserId, 12, info));
    EXPECT_EQ(QJsonObject({{"id", 12}, {"operation", 1}}), lastEntry(1000, "files"));
    EXPECT_EQ(1, info.status);
    EXPECT_EQ(9007199254740993LL, info.version);
    EXPECT_EQ(5000000000LL, info.size);
    EXPECT_EQ("abc", info.md5);
    script(1000, R"({"files":[{"id":12,"version":4}]})");
    ASSERT_EQ(KD_OK, api().getFileInfoByAbsPath(kUserId, L"/d/名.txt", info));
    EXPECT_EQ(QJsonObject({{"fileName", QString::fromUtf8("/d/名.txt")}, {"operation", 4}}),
              lastEntry(1000, "files"));
    // The same record was filled with status 1 and size 5000000000 by the lookup before. Keys
    // missing from this reply therefore have to be reset to 0, or the caller would see the values
    // of another file.
    EXPECT_EQ(0, info.status);
    EXPECT_EQ(0, info.size);
    // This lookup insists on exactly one entry, whereas getDirInfoByAbsPath takes the first of
    // several. The text "yes" is not a flag, and a null entry is not an object.
    for (const QByteArray& body :
         {QByteArray(R"({"files":[]})"), QByteArray(R"({"files":[{"suc":true},{"suc":true}]})"),
          QByteArray(R"({"files":[{"suc":"yes"}]})"), QByteArray(R"({"files":[null]})")}) {
        script(1000, body);
        // A new record for each body, with a version that none of them contains, so that a partial
        // write would be noticed.
        FileMetaInfo untouched;
        untouched.version = 77;
        EXPECT_EQ(KD_API_PARSE_ERROR, api().getFileInfoByID(kUserId, 12, untouched)) << body.constData();
        EXPECT_EQ(77, untouched.version);
    }
}

// Covers the way of an upload through the service: addFile registers a file with command 100,
// incSendChunkDeltaList sends changed content with command 500, and commit or
// restoreUpgoingBreakdownFile ends it with command 700 or 710. The id and version that one step
// writes into the record are what the next step sends.
TEST_F(Replies, RegistrationRequestsAndReplies) {
    FileMetaInfo file;
    file.dirId = 0;
    // The MD5 of empty input, in keeping with a size of 0 and no chunks.
    file.md5 = "d41d8cd98f00b204e9800998ecf8427e";
    file.fileName = L"empty";
    file.extension = L"";
    file.size = 0;
    ChunkDeltaList chunks;
    script(100, R"({"files":[{"id":5000000001,"updateVersion":1}]})");
    ASSERT_EQ(KD_OK, api().addFile(kUserId, file, chunks));
    // Without chunks the key is left out rather than sent as an empty list.
    EXPECT_FALSE(lastEntry(100, "files").contains("chunks"));
    EXPECT_EQ(5000000001LL, file.id);
    EXPECT_EQ(1, file.version);
    EXPECT_TRUE(chunks.isEmpty());

    // Three new chunks: "index" is the number, no "id"; the reply has one entry per chunk.
    chunks = {newChunk(0, 10, -1, 1), newChunk(1, 10, 0, 2), newChunk(2, 5, 1, -1)};
    file.size = 25;
    // The flags are mixed on purpose, as 0, 1, true and false, and all of these forms have to be
    // read. The entries link to each other by the ids of the service, 70 to 72, where the request
    // used the numbers 0 to 2.
    script(100, R"({"files":[{"id":7,"updateVersion":2,"chunks":[
        {"id":70,"md5":"m0","checkSum":4000000000,"size":10,"needUpload":0,"operation":1,"pre":-1,"generPre":false,"next":71,"generNext":0},
        {"id":71,"md5":"m1","checkSum":1,"size":10,"needUpload":true,"operation":1,"pre":70,"generPre":0,"next":72,"generNext":false},
        {"id":72,"md5":"m2","checkSum":2,"size":5,"needUpload":1,"operation":1,"pre":71,"generPre":false,"next":-1,"generNext":false}]}]})");
    ASSERT_EQ(KD_OK, api().addFile(kUserId, file, chunks));
    const QJsonArray sent = lastEntry(100, "files").value("chunks").toArray();
    ASSERT_EQ(3, sent.size());
    for (int i = 0; i < 3; ++i) {
        const QJsonObject e = sent[i].toObject();
        EXPECT_EQ(i, e.value("index").toInt());
        EXPECT_FALSE(e.contains("id"));
        // Links are chunk numbers with -1 at both ends: chunk 0 has pre -1 and next 1, chunk 2 has
        // pre 1 and next -1. The two gener flags are true exactly where a link exists.
        EXPECT_EQ(i - 1, e.value("pre").toInt());
        EXPECT_EQ(i == 2 ? -1 : i + 1, e.value("next").toInt());
        EXPECT_EQ(i > 0, e.value("generPre").toBool());
        EXPECT_EQ(i < 2, e.value("generNext").toBool());
        EXPECT_TRUE(e.value("needUpload").toBool());
        EXPECT_EQ(1, e.value("operation").toInt());
    }
    // Searched for in the raw text, because the checksum has to go out unsigned: a signed 32-bit
    // value would be written as -294967296.
    EXPECT_TRUE(lastJsonText(100).contains("\"checkSum\":4000000000"));
    EXPECT_EQ(7, file.id);
    EXPECT_EQ(2, file.version);
    ASSERT_EQ(3, chunks.size());
    // The list is input and output at once: the numbers sent are now replaced by the service's
    // ids, and needUpload says which chunks still have to be transferred. Here chunk 0 is already
    // present on the service.
    EXPECT_EQ(70, chunks[0]->id);
    EXPECT_EQ(4000000000u, chunks[0]->checkSum);
    EXPECT_FALSE(chunks[0]->needUpload);
    EXPECT_TRUE(chunks[1]->needUpload);
    EXPECT_TRUE(chunks[2]->needUpload);
    EXPECT_EQ(QByteArray("m1"), chunks[1]->md5);
    EXPECT_EQ(71, chunks[2]->pre);
    // Once answered, a chunk counts as known to the service, which also means that its id is no
    // longer a position in the file.
    EXPECT_FALSE(chunks[1]->isNewChunk);

    // The service's chunk entries are taken as many as it gives (the transfer checks that every
    // chunk is answered); a "files" list of another length than one registers nothing and is no
    // failure; an entry that cannot be read is one.
    struct AddFileCase {
        QByteArray body;
        int result;
        qint64 id;
        qint64 version;
        int chunks;
    };
    // The id and version columns show the record afterwards. KD_OK together with id -1 and no
    // chunks means that nothing was registered, so the result code alone does not tell a caller
    // that the file has an id.
    const AddFileCase addFileCases[] = {
        {R"({"files":[{"id":7,"updateVersion":2,"chunks":[{"id":70}]}]})", KD_OK, 7, 2, 1},
        {R"({"files":[{"id":"8","updateVersion":"3","chunks":[{"id":"70","needUpload":"true","operation":"1"}]}]})",
         KD_OK, 8, 3, 1},
        {R"({"files":[{"id":7,"updateVersion":2},{"id":8,"updateVersion":2}]})", KD_OK, -1, 0, 0},
        {R"({"files":[]})", KD_OK, -1, 0, 0},
        {R"({"x":1})", KD_OK, -1, 0, 0},
        {R"({"files":[{"id":0,"updateVersion":2}]})", KD_API_PARSE_ERROR, -1, 0, 0},
        {R"({"files":[{"id":7,"updateVersion":2,"chunks":[{"id":70,"operation":"x"},{},{}]}]})",
         KD_API_PARSE_ERROR, -1, 0, 0},
        {R"({"files":{"id":7}})", KD_API_PARSE_ERROR, -1, 0, 0},
    };
    for (const AddFileCase& c : addFileCases) {
        // Filled again for each row, because the call replaces or empties the list it is given.
        chunks = {newChunk(0, 10, -1, 1), newChunk(1, 10, 0, 2), newChunk(2, 5, 1, -1)};
        FileMetaInfo f = file;
        f.id = -1;
        f.version = 0;
        script(100, c.body);
        EXPECT_EQ(c.result, api().addFile(kUserId, f, chunks)) << c.body.constData();
        EXPECT_EQ(c.id, f.id) << c.body.constData();
        EXPECT_EQ(c.version, f.version) << c.body.constData();
        EXPECT_EQ(c.chunks, chunks.size()) << c.body.constData();
    }

    // A new content: a kept chunk of the service is named by its id, twice.
    boost::shared_ptr<ChunkDeltaInfo> kept(new ChunkDeltaInfo);
    // The kept chunk carries the service's id and operation 3 and needs no upload. The new chunk
    // after it is numbered 0 and names 9001 as its predecessor, so ids and numbers occur side by
    // side in one request.
    kept->id = 9001;
    kept->isNewChunk = false;
    kept->operation = 3;
    kept->needUpload = false;
    kept->size = 10;
    kept->md5 = "k";
    ChunkDeltaList in = {kept, newChunk(0, 3, 9001, -1)};
    // Unlike addFile, this call has a separate list for the answer, which is why the same input
    // can be sent again for every row further down.
    ChunkDeltaList out;
    file.id = 7;
    file.version = 5000000000LL;
    script(500, R"({"files":[{"updateVersion":5000000001,"chunks":[{"id":9001},{"id":9002}]}]})");
    ASSERT_EQ(KD_OK, api().incSendChunkDeltaList(kUserId, file, in, out));
    const QJsonObject inc = lastEntry(500, "files");
    EXPECT_EQ(7, inc.value("id").toInt());
    // Read as a double because the version does not fit an int; toInt would return 0 here. A
    // double holds 5000000000 exactly.
    EXPECT_EQ(5000000000.0, inc.value("version").toDouble());
    const QJsonObject keptEntry = inc.value("chunks").toArray().at(0).toObject();
    EXPECT_EQ(9001, keptEntry.value("id").toInt());
    EXPECT_EQ(9001, keptEntry.value("index").toInt());
    EXPECT_EQ(3, keptEntry.value("operation").toInt());
    EXPECT_FALSE(keptEntry.value("needUpload").toBool());
    EXPECT_EQ(5000000001LL, file.version);
    ASSERT_EQ(2, out.size());
    EXPECT_EQ(9002, out[1]->id);

    // Command 500 may be answered entry for entry or with the new chunks only (any number of
    // entries); every entry is still checked. Command 100 above keeps its count check.
    struct DeltaCase {
        QByteArray body;
        int result;
        int entries;
    };
    // The entries column is the length of the output list. "operation" may be the text "1" but not
    // "1x". Where a good entry 9003 is followed by 7, the good one is not delivered either.
    const DeltaCase deltaCases[] = {
        {R"({"files":[{"updateVersion":5000000002,"chunks":[{"id":9003,"operation":1,"needUpload":true,"pre":9001,"next":-1}]}]})",
         KD_OK, 1},
        {R"({"files":[{"updateVersion":5000000002,"chunks":[]}]})", KD_OK, 0},
        {R"({"files":[{"updateVersion":5000000002}]})", KD_OK, 0},
        {R"({"files":[{"updateVersion":5000000002,"chunks":[{"id":1},{"id":2},{"id":3}]}]})", KD_OK, 3},
        {R"({"files":[{"updateVersion":5000000002,"chunks":[{"id":9003,"operation":"1"}]}]})", KD_OK, 1},
        {R"({"files":[{"updateVersion":5000000002,"chunks":[{"id":9003,"operation":"1x"}]}]})",
         KD_API_PARSE_ERROR, 0},
        {R"({"files":[{"updateVersion":5000000002,"chunks":[{"id":9003},7]}]})", KD_API_PARSE_ERROR, 0},
        {R"({"files":[{"updateVersion":5000000002,"chunks":{"id":9003}}]})", KD_API_PARSE_ERROR, 0},
        {R"({"files":[{"updateVersion":5000000002,"chunks":[{"id":9003,"pre":"x"}]}]})", KD_API_PARSE_ERROR,
         0},
    };
    for (const DeltaCase& c : deltaCases) {
        FileMetaInfo f = file;
        // Set back for each row because the call before left 5000000001 in the record. The version
        // may move on to 5000000002 only if the reply was accepted; after a refusal it must still
        // be the one that was sent.
        f.version = 5000000000LL;
        script(500, c.body);
        // Emptied so that the count below belongs to this row alone.
        out.clear();
        EXPECT_EQ(c.result, api().incSendChunkDeltaList(kUserId, f, in, out)) << c.body.constData();
        EXPECT_EQ(c.entries, out.size()) << c.body.constData();
        EXPECT_EQ(c.result == KD_OK ? 5000000002LL : 5000000000LL, f.version) << c.body.constData();
    }
    {
        // Takes the first row once more to look at its fields: two chunks were sent, but only the
        // new one is answered, so the positions in the two lists do not correspond.
        FileMetaInfo f = file;
        script(500, deltaCases[0].body);
        ASSERT_EQ(KD_OK, api().incSendChunkDeltaList(kUserId, f, in, out));
        ASSERT_EQ(1, out.size());
        EXPECT_EQ(9003, out[0]->id);
        EXPECT_EQ(1, out[0]->operation);
        EXPECT_EQ(9001, out[0]->pre);
        EXPECT_EQ(-1, out[0]->next);
        EXPECT_FALSE(out[0]->isNewChunk);
    }

    // Commit and abandon send the low 32 bits of the version, which is what the service reads.
    script(700, "{}");
    script(710, "{}");
    // 5000000000 - 4294967296 = 705032704, so this is the number that has to appear in the
    // request.
    ASSERT_EQ(KD_OK, api().commit(kUserId, 7, 5000000000LL, 25));
    EXPECT_TRUE(lastJsonText(700).contains("\"updateVersion\":705032704")) << lastJsonText(700).constData();
    EXPECT_EQ(QJsonObject({{"id", 7}, {"updateVersion", 705032704}, {"size", 25}}), lastEntry(700, "files"));
    // 4611686018427387905 is 2^62 + 1, whose low 32 bits are just 1.
    ASSERT_EQ(KD_OK, api().restoreUpgoingBreakdownFile(kUserId, 7, 4611686018427387905LL));
    EXPECT_TRUE(lastJsonText(710).contains("\"updateVersion\":1")) << lastJsonText(710).constData();
    // Abandoning an upload names the file and version only; the size belongs to the commit.
    EXPECT_FALSE(lastEntry(710, "files").contains("size"));
    // The low 32 bits of 0x1FFFFFFFF are all ones. They are sent as a signed number, hence -1.
    ASSERT_EQ(KD_OK, api().commit(kUserId, 7, 0x1FFFFFFFFLL, 25));
    EXPECT_EQ(-1, lastEntry(700, "files").value("updateVersion").toInt());
}

// The reply lists only id, size, md5 and checksum for each chunk. The position of a chunk and its
// neighbours are worked out from the order of the list, so that order is part of the answer.
TEST_F(Replies, ChunkTable) {
    ChunkStatusList chunks;
    script(
        1000,
        R"({"files":[{"suc":true,"version":5000000000,"chunks":[{"id":7,"size":100,"md5":"a","checkSum":1},{"id":8,"size":200,"md5":"b","checkSum":4294967295},{"id":9,"size":50,"md5":"c","checkSum":3}]}]})");
    ASSERT_EQ(KD_OK, api().getServerFileChunkInfo(kUserId, 12, 5000000000LL, chunks));
    EXPECT_EQ(QJsonObject({{"id", 12}, {"version", 5000000000LL}, {"operation", 3}}),
              lastEntry(1000, "files"));
    ASSERT_EQ(3, chunks.size());
    // Each offset is the sum of the sizes before it: 0, then 100, then 100 + 200 = 300. The
    // neighbours are the ids of the adjacent entries, with -1 at either end.
    const qint64 offsets[] = {0, 100, 300};
    const qint64 pres[] = {-1, 7, 8};
    const qint64 nexts[] = {8, 9, -1};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(offsets[i], chunks[i]->offset);
        EXPECT_EQ(pres[i], chunks[i]->pre);
        EXPECT_EQ(nexts[i], chunks[i]->next);
        EXPECT_EQ(0, chunks[i]->state);
    }
    // The largest unsigned 32-bit value, which must not turn into -1.
    EXPECT_EQ(4294967295u, chunks[1]->checkSum);

    struct Case {
        QByteArray body;
        int result;
    };
    // The row with "suc" false also has another version, and the result is KD_CANCLE, so the flag
    // is judged before the version. A missing version counts as a mismatch. A negative size is
    // refused, as it would make the offsets run backwards.
    const Case cases[] = {
        {R"({"files":[{"suc":true,"version":5000000000,"chunks":[]}]})", KD_OK},
        {R"({"files":[{"suc":false,"version":3}]})", KD_CANCLE},
        {R"({"files":[{"suc":true,"version":5000000001,"chunks":[]}]})", KD_API_VERSION_MISMATCH},
        {R"({"files":[{"suc":true,"chunks":[]}]})", KD_API_VERSION_MISMATCH},
        {R"({"files":[]})", KD_API_PARSE_ERROR},
        {R"({"files":[{"suc":true,"version":5000000000},{"suc":true,"version":5000000000}]})",
         KD_API_PARSE_ERROR},
        {R"({"files":[{"suc":true,"version":5000000000,"chunks":[{"id":1,"size":-1}]}]})",
         KD_API_PARSE_ERROR},
        {R"({"files":[{"suc":true,"version":5000000000,"chunks":[{"id":1,"size":1,"checkSum":"x"}]}]})",
         KD_API_PARSE_ERROR},
    };
    for (const Case& c : cases) {
        script(1000, c.body);
        // One old entry is put in beforehand, because the list must come back empty for every row
        // here, including the successful one without chunks.
        chunks = {boost::shared_ptr<ChunkStatus>(new ChunkStatus)};
        EXPECT_EQ(c.result, api().getServerFileChunkInfo(kUserId, 12, 5000000000LL, chunks))
            << c.body.constData();
        EXPECT_TRUE(chunks.isEmpty()) << c.body.constData();
    }
}

TEST_F(Replies, TeamAreasMessagesAndWhiteList) {
    // Starts with one entry to show that the call appends: the new team areas follow at positions
    // 1 and 2. Both have the same name, and neither is dropped or renamed at this level.
    std::vector<TVGroupInfo> groups(1);
    groups[0].groupUserId = 1;
    script(3000,
           R"({"groups":[{"groupUserId":5000000002,"userNick":"甲"},{"groupUserId":2003,"userNick":"甲"}]})");
    ASSERT_EQ(KD_OK, api().getAllGroup(kUserId, groups));
    ASSERT_EQ(3u, groups.size());
    EXPECT_EQ(1, groups[0].groupUserId);
    EXPECT_EQ(5000000002LL, groups[1].groupUserId);
    EXPECT_EQ(L"甲", groups[1].userNick);
    EXPECT_EQ(2003, groups[2].groupUserId);
    // Entries whose names cannot be folder names are left out and named to the caller; the well
    // formed rest is used.
    const QByteArray leftOut[] = {"..", ".", "../../x", "a/b", "a\\\\b", "x\\u0000y", QByteArray(300, 'n'),
                                  ""};
    for (const QByteArray& nick : leftOut) {
        SCOPED_TRACE(nick.constData());
        script(3000, R"({"groups":[{"groupUserId":7,"userNick":"ok"},{"groupUserId":8,"userNick":")" + nick +
                         R"("}]})");
        std::vector<TVGroupInfo> kept;
        // Receives the groupUserId of every entry that was left out, here the 8. The argument is
        // optional.
        std::vector<qint64> ids;
        ASSERT_EQ(KD_OK, api().getAllGroup(kUserId, kept, &ids));
        ASSERT_EQ(1u, kept.size());
        EXPECT_EQ(7, kept[0].groupUserId);
        EXPECT_EQ(std::vector<qint64>{8}, ids);
        // Without the list the others are still read.
        kept.clear();
        ASSERT_EQ(KD_OK, api().getAllGroup(kUserId, kept));
        EXPECT_EQ(1u, kept.size());
    }
    // A bad name costs only its own entry, but an id that is no number, a "groups" of another type
    // or a missing list fails the whole reply.
    for (const QByteArray& body : {QByteArray(R"({"groups":[{"groupUserId":"1x","userNick":"a"}]})"),
                                   QByteArray(R"({"groups":{}})"), QByteArray("{}")}) {
        script(3000, body);
        std::vector<TVGroupInfo> none;
        EXPECT_NE(KD_OK, api().getAllGroup(kUserId, none)) << body.constData();
        EXPECT_TRUE(none.empty());
    }

    script(3200, "{}");
    script(3400, "{}");
    ASSERT_EQ(KD_OK, api().quitGroup(2003));
    // The team area to leave is named in the "tuid" header alone, in the place where other calls
    // put the user's id; the JSON is an empty object.
    EXPECT_EQ(QByteArray("2003"), header(lastRequest(3200), "tuid"));
    EXPECT_EQ(QByteArray("{}"), lastJsonText(3200));
    ASSERT_EQ(KD_OK, api().renameGroup(5000000002LL, L"乙"));
    // Renaming addresses the team area in the same way and sends only the new name in the entry.
    EXPECT_EQ(QByteArray("5000000002"), header(lastRequest(3400), "tuid"));
    EXPECT_EQ(QJsonObject({{"userNick", QString::fromUtf8("乙")}}), lastEntry(3400, "groups"));

    std::vector<TVMessage> messages;
    script(
        4000,
        R"({"messages":[{"message":"一","isSSO":true,"url":"https://web.test:8081/m"},{"message":"二","isSSO":0}]})");
    ASSERT_EQ(KD_OK, api().getAllMessage(kUserId, messages));
    ASSERT_EQ(2u, messages.size());
    EXPECT_EQ(L"一", messages[0].message);
    EXPECT_TRUE(messages[0].isSSO);
    EXPECT_EQ(L"https://web.test:8081/m", messages[0].url);
    // A missing "url" is read as an empty text and is no error.
    EXPECT_TRUE(messages[1].url.empty());
    EXPECT_FALSE(messages[1].isSSO);
    script(4000, R"({"messages":[]})");
    ASSERT_EQ(KD_OK, api().getAllMessage(kUserId, messages));
    // Messages are appended, so an empty list adds nothing to the two from before, and the refused
    // reply below does not remove them.
    EXPECT_EQ(2u, messages.size());
    script(4000, R"({"messages":[{"message":[1]}]})");
    EXPECT_EQ(KD_API_PARSE_ERROR, api().getAllMessage(kUserId, messages));
    EXPECT_EQ(2u, messages.size());

    bool white = false;
    script(28000, R"({"result":true})");
    ASSERT_EQ(KD_OK, api().checkIsInWhiteList(kUserId, &white));
    EXPECT_TRUE(white);
    script(28000, R"({"result":0})");
    ASSERT_EQ(KD_OK, api().checkIsInWhiteList(kUserId, &white));
    EXPECT_FALSE(white);
    // Turned to true so that the failed call can be seen to leave it alone. The flag says nothing
    // unless the result is KD_OK.
    white = true;
    script(28000, "nope");
    EXPECT_EQ(KD_API_PARSE_ERROR, api().checkIsInWhiteList(kUserId, &white));
    EXPECT_TRUE(white);
}

// Command 1800 is run in both forms. The blocking one appends to the caller's list, while the
// asynchronous one keeps the result in its handler until it is asked for.
TEST_F(Replies, QuotaBlockingAndAsynchronous) {
    script(
        1800,
        R"({"capacity":[{"type":1,"id":1001,"maxQuota":5000000000,"currentQuota":2,"recyleQuota":3,"maxGroupQuota":4,"currentGroupQuota":5,"name":""},{"id":2001,"name":"T"}]})");
    QuotaInfoList quota;
    ASSERT_EQ(KD_OK, api().syncGetQuotaInfo(kUserId, quota, true));
    // The switch is sent as the text "true" or "false", not as a JSON boolean.
    EXPECT_EQ(QJsonObject({{"specify", "true"}}), lastJson(1800));
    ASSERT_EQ(2, quota.size());
    EXPECT_EQ(1, quota[0]->type);
    EXPECT_EQ(5000000000LL, quota[0]->maxQuota);
    EXPECT_EQ(3, quota[0]->recyleQuota);
    // The second entry has no "type", "maxQuota" or other numbers; a missing type reads as 0.
    EXPECT_EQ(0, quota[1]->type);
    EXPECT_EQ(QStringLiteral("T"), quota[1]->name);
    ASSERT_EQ(KD_OK, api().syncGetQuotaInfo(kUserId, quota, false));
    EXPECT_EQ(QJsonObject({{"specify", "false"}}), lastJson(1800));
    // Two entries from the call before and two from this one.
    EXPECT_EQ(4, quota.size());
    for (const QByteArray& body :
         {QByteArray("{}"), QByteArray("x"), QByteArray(R"({"capacity":[{"type":"one"}]})")}) {
        script(1800, body);
        QuotaInfoList none;
        EXPECT_NE(KD_OK, api().syncGetQuotaInfo(kUserId, none, true));
        EXPECT_TRUE(none.isEmpty());
    }
    // An object with some other key is taken as an answer without quotas, whereas the entirely
    // empty object in the loop above is a failure.
    script(1800, R"({"other":1})");
    QuotaInfoList empty;
    EXPECT_EQ(KD_OK, api().syncGetQuotaInfo(kUserId, empty, true));
    EXPECT_TRUE(empty.isEmpty());

    // Collects every call of OnCallback, so that the comparison with a one-element vector also
    // catches a second report.
    class QuotaHandler : public CAsyncGetQuotaInfoHander {
    public:
        QuotaHandler() : CAsyncGetQuotaInfoHander(kUserId, true) {}
        void OnCallback(int result) override { results.push_back(result); }
        std::vector<int> results;
    };
    script(1800, R"({"capacity":[{"type":2,"id":2001,"maxQuota":10,"currentQuota":1,"name":"团队"}]})");
    QuotaHandler handler;
    ASSERT_EQ(KD_OK, api().asyncGetQuotaInfo(&handler));
    // Runs the event loop until the callback has been seen, for at most 30 seconds; without it the
    // reply would not be processed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !handler.results.empty(); }, 30000));
    EXPECT_EQ(std::vector<int>{KD_OK}, handler.results);
    ASSERT_EQ(1, handler.getQuotaInfos().size());
    EXPECT_EQ(QString::fromUtf8("团队"), handler.getQuotaInfos()[0]->name);
    // The JSON is sent percent-encoded in a form field "c" and closed by a line break. Decoded, it
    // reads {"specify":"true"}, the same as in the blocking call.
    EXPECT_EQ(QByteArray("c=%7B%22specify%22%3A%22true%22%7D\r\n"),
              lastRequest(1800).value("body").toString().toUtf8());

    CAsyncUserInfoFromSvrHandler info(kUserId);
    QSignalSpy spy(&info, &CAsyncUserInfoFromSvrHandler::userInfoComeSingnal);
    ASSERT_EQ(KD_OK, api().getUserInfoFromSvr(&info));
    ASSERT_TRUE(spy.wait(30000));
    EXPECT_EQ(KD_OK, spy.at(0).at(0).toInt());
    EXPECT_EQ(kUserId, info.getUserInfo().id);
    // Command 1600 has no script in this test, so the service answers from its own data, and
    // "Alice" arrives in features.
    EXPECT_EQ(QStringLiteral("Alice"), info.getUserInfo().features);
    // A command without arguments still sends the field, with nothing after the equals sign.
    EXPECT_EQ(QByteArray("c=\r\n"), lastRequest(1600).value("body").toString().toUtf8());
    EXPECT_EQ(QByteArray("1001"), header(lastRequest(1600), "tuid"));
}

TEST_F(Replies, FolderContentAndPublicLibrary) {
    script(
        50,
        R"({"dirs":[{"id":43,"pid":999,"name":"sub"}],"files":[{"id":44,"dirId":999,"fileName":"f","extension":"x","md5":"m","version":2,"size":3}]})");
    GetRelativeSynHandler handler(kUserId, 42);
    QSignalSpy spy(&handler, &GetRelativeSynHandler::getRelativeSynFinishedSignal);
    ASSERT_EQ(KD_OK, api().getRelativeDir(&handler));
    ASSERT_TRUE(spy.wait(30000));
    EXPECT_EQ(KD_OK, spy.at(0).at(0).toInt());
    EXPECT_EQ(QJsonObject({{"id", 42}}), lastEntry(50, "dirs"));
    ASSERT_EQ(1u, handler.getFolderVec().size());
    EXPECT_EQ(42, handler.getFolderVec()[0]->pid);
    ASSERT_EQ(1u, handler.getFileVec().size());
    // The reply says 999 for both entries, but the handler has to report the folder it was created
    // for, 42, as their parent.
    EXPECT_EQ(42, handler.getFileVec()[0]->dirId);
    EXPECT_EQ(2, handler.getFileVec()[0]->version);

    script(8000, R"({"dirs":[{"name":"同","index":1,"id":5},{"name":"同","index":2,"id":6}]})");
    GetPublicLibraryEntryHandler library(kUserId);
    QSignalSpy librarySpy(&library, &GetPublicLibraryEntryHandler::getPublicLibraryEntryFinishedSignal);
    ASSERT_EQ(KD_OK, api().getAllPublicLibrary(&library));
    ASSERT_TRUE(librarySpy.wait(30000));
    EXPECT_EQ(KD_OK, librarySpy.at(0).at(0).toInt());
    // Two libraries with the same name are both kept, in the order of the reply; only the id tells
    // them apart.
    ASSERT_EQ(2u, library.getEntries().size());
    EXPECT_EQ(6, library.getEntries()[1].id);
    EXPECT_EQ(L"同", library.getEntries()[1].name);
    EXPECT_EQ(QByteArray("c=\r\n"), lastRequest(8000).value("body").toString().toUtf8());
}

TEST_F(Replies, AsynchronousQuotaResentAfterExpiredLoginSendsTheSameBody) {
    class QuotaHandler : public CAsyncGetQuotaInfoHander {
    public:
        QuotaHandler() : CAsyncGetQuotaInfoHander(kUserId, false) {}
        void OnCallback(int result) override { results.push_back(result); }
        std::vector<int> results;
    };
    script(1800, R"({"capacity":[{"type":1,"id":1001,"maxQuota":10,"currentQuota":1}]})");
    // The first request is answered with -200, which the client treats as an expired login. The
    // count of 1 uses the fault up, so the resent request gets the scripted reply.
    cloud.addFault({{"command", 1800}, {"e", "-200"}, {"count", 1}});
    // Far ahead of any earlier refresh of this process, so that the refresh guard lets it pass.
    kdtest::FreshClock clock;
    QSignalSpy refreshed(&api(), &TervioAPI::tokenRefreshed);
    QuotaHandler handler;
    ASSERT_EQ(KD_OK, api().asyncGetQuotaInfo(&handler));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !handler.results.empty(); }, 30000));
    // One callback with KD_OK: the refused first attempt is handled inside and never reported to
    // the handler.
    EXPECT_EQ(std::vector<int>{KD_OK}, handler.results);
    EXPECT_EQ(1, refreshed.count());
    ASSERT_EQ(1, handler.getQuotaInfos().size());
    const QJsonArray sent = requestsOf(1800);
    ASSERT_EQ(2, sent.size());
    // The request is repeated byte for byte, and only the token in the header differs. A body
    // built anew or already consumed would show up here.
    EXPECT_EQ(sent[0].toObject().value("body"), sent[1].toObject().value("body"));
    EXPECT_EQ(QStringLiteral("c=%7B%22specify%22%3A%22false%22%7D\r\n"),
              sent[1].toObject().value("body").toString());
    EXPECT_NE(header(sent[0].toObject(), "accessToken"), header(sent[1].toObject(), "accessToken"));
}

// The service writes numbers and flags as JSON strings at times; they read as Qt's conversions
// read them: the whole text a number in range, a flag "true"/"false" or a number. Anything else
// stays a parse error, and a failed reply leaves the caller's values alone.
TEST_F(Replies, NumbersAndFlagsWrittenAsTexts) {
    struct NumberCase {
        const char* value;  // JSON text of "groupUserId"
        int result;
        qint64 read;
    };
    // Spaces around the number and a plus sign are accepted; a fraction, an exponent or a
    // hexadecimal form is not. 9223372036854775807 is the largest signed 64-bit value, and one
    // more is an error rather than being cut off.
    const NumberCase numbers[] = {
        {R"("123")", KD_OK, 123},
        {R"("5000000002")", KD_OK, 5000000002LL},
        {R"(" 42 ")", KD_OK, 42},
        {R"("+5")", KD_OK, 5},
        {R"("-7")", KD_OK, -7},
        {R"("9223372036854775807")", KD_OK, 9223372036854775807LL},
        {R"("9223372036854775808")", KD_API_PARSE_ERROR, 0},
        {R"("12a")", KD_API_PARSE_ERROR, 0},
        {R"("1.5")", KD_API_PARSE_ERROR, 0},
        {R"("1e3")", KD_API_PARSE_ERROR, 0},
        {R"("0x10")", KD_API_PARSE_ERROR, 0},
        {R"("")", KD_API_PARSE_ERROR, 0},
        {R"(true)", KD_API_PARSE_ERROR, 0},
        {R"([1])", KD_API_PARSE_ERROR, 0},
    };
    for (const NumberCase& c : numbers) {
        // The value goes in as JSON source, quotes included, so the same table can hold texts, a
        // boolean and a list.
        script(3000, QByteArray(R"({"groups":[{"groupUserId":)") + c.value + R"(,"userNick":"T"}]})");
        std::vector<TVGroupInfo> groups;
        EXPECT_EQ(c.result, api().getAllGroup(kUserId, groups)) << c.value;
        if (c.result == KD_OK) {
            ASSERT_EQ(1u, groups.size()) << c.value;
            EXPECT_EQ(c.read, groups[0].groupUserId) << c.value;
        } else {
            EXPECT_TRUE(groups.empty()) << c.value;
        }
    }

    struct FlagCase {
        const char* value;  // JSON text of "result"
        int result;
        bool read;
    };
    // Case does not matter for the words, and a number other than 0 is true, so "2" is as well.
    // "1.0" is refused because a number in a text has to be a whole one.
    const FlagCase flags[] = {
        {R"("true")", KD_OK, true},
        {R"("false")", KD_OK, false},
        {R"("TRUE")", KD_OK, true},
        {R"("False")", KD_OK, false},
        {R"("1")", KD_OK, true},
        {R"("0")", KD_OK, false},
        {R"("2")", KD_OK, true},
        {R"(1)", KD_OK, true},
        {R"(false)", KD_OK, false},
        {R"("yes")", KD_API_PARSE_ERROR, false},
        {R"("")", KD_API_PARSE_ERROR, false},
        {R"("t")", KD_API_PARSE_ERROR, false},
        {R"("1.0")", KD_API_PARSE_ERROR, false},
        {R"({})", KD_API_PARSE_ERROR, false},
    };
    for (const FlagCase& c : flags) {
        script(28000, QByteArray(R"({"result":)") + c.value + "}");
        // Preset to the opposite, so that a value left untouched shows.
        bool white = !c.read;
        EXPECT_EQ(c.result, api().checkIsInWhiteList(kUserId, &white)) << c.value;
        EXPECT_EQ(c.result == KD_OK ? c.read : !c.read, white) << c.value;
    }

    // The 32-bit and unsigned readers keep their ranges for texts as for numbers.
    script(1800,
           R"({"capacity":[{"type":"2","id":"2001","maxQuota":"5000000000","currentQuota":"1","name":7}]})");
    QuotaInfoList quota;
    ASSERT_EQ(KD_OK, api().syncGetQuotaInfo(kUserId, quota, true));
    ASSERT_EQ(1, quota.size());
    EXPECT_EQ(2, quota[0]->type);
    EXPECT_EQ(2001, quota[0]->id);
    EXPECT_EQ(5000000000LL, quota[0]->maxQuota);
    // A number where a name is expected is read as its text, here "7".
    EXPECT_EQ(QStringLiteral("7"), quota[0]->name);
    // 3000000000 would do for maxQuota, but "type" is a 32-bit field that ends at 2147483647, so
    // the value is refused and not wrapped.
    script(1800, R"({"capacity":[{"type":"3000000000"}]})");
    QuotaInfoList none;
    EXPECT_EQ(KD_API_PARSE_ERROR, api().syncGetQuotaInfo(kUserId, none, true));
    EXPECT_TRUE(none.isEmpty());

    ChunkStatusList table;
    script(
        1000,
        R"({"files":[{"suc":"true","version":"5000000000","chunks":[{"id":"7","size":"100","md5":"a","checkSum":"4294967295"}]}]})");
    ASSERT_EQ(KD_OK, api().getServerFileChunkInfo(kUserId, 12, 5000000000LL, table));
    ASSERT_EQ(1, table.size());
    EXPECT_EQ(7, table[0]->id);
    EXPECT_EQ(100, table[0]->size);
    EXPECT_EQ(4294967295u, table[0]->checkSum);
    // One below and one above the unsigned 32-bit range, then a text with a trailing letter. The
    // table still holds the chunk read before, so the first round also shows that a failure clears
    // it.
    for (const char* checkSum : {R"("-1")", R"("4294967296")", R"("1x")"}) {
        script(1000,
               QByteArray(
                   R"({"files":[{"suc":true,"version":5000000000,"chunks":[{"id":7,"size":1,"checkSum":)") +
                   checkSum + "}]}]}");
        EXPECT_EQ(KD_API_PARSE_ERROR, api().getServerFileChunkInfo(kUserId, 12, 5000000000LL, table))
            << checkSum;
        EXPECT_TRUE(table.isEmpty()) << checkSum;
    }

    FileMetaInfo info;
    script(
        1000,
        R"({"files":[{"suc":"true","id":"12","version":"9007199254740993","size":"5000000000","md5":"abc"}]})");
    ASSERT_EQ(KD_OK, api().getFileInfoByID(kUserId, 12, info));
    EXPECT_EQ(1, info.status);
    EXPECT_EQ(12, info.id);
    // 2^53 + 1 again, this time as a text, which must not be read by way of a double either.
    EXPECT_EQ(9007199254740993LL, info.version);
    EXPECT_EQ(5000000000LL, info.size);

    qint64 newId = 0;
    script(10, R"({"dirs":[{"id":"5000000003"}]})");
    ASSERT_EQ(KD_OK, api().addDir(kUserId, 0, QStringLiteral("n"), newId));
    EXPECT_EQ(5000000003LL, newId);

    // Texts read numbers and flags in their written form; lists and objects stay refused.
    std::vector<TVMessage> messages;
    // Message texts take a number or a boolean in the form it is written in, so 5, 1.5 and true
    // become "5", "1.5" and "true". The second message has no "url".
    script(4000, R"({"messages":[{"message":5,"isSSO":"true","url":1.5},{"message":true,"isSSO":"0"}]})");
    ASSERT_EQ(KD_OK, api().getAllMessage(kUserId, messages));
    ASSERT_EQ(2u, messages.size());
    EXPECT_EQ(L"5", messages[0].message);
    EXPECT_TRUE(messages[0].isSSO);
    EXPECT_EQ(L"1.5", messages[0].url);
    EXPECT_EQ(L"true", messages[1].message);
    EXPECT_FALSE(messages[1].isSSO);
    script(4000, R"({"messages":[{"message":{"a":1}}]})");
    EXPECT_EQ(KD_API_PARSE_ERROR, api().getAllMessage(kUserId, messages));
    // The two messages of the good reply remain, as nothing is appended from a refused one.
    EXPECT_EQ(2u, messages.size());
}

// Reply headers in the order the service writes them: the first "e" decides, and a "t" before it
// is checked first; devcloud writes a scripted header list exactly in its order.
TEST_F(Replies, ReplyHeadersAreReadInTheirOrder) {
    struct Case {
        QJsonArray headers;
        int result;
    };
    // A header is given to devcloud as a pair of name and value; a list of such pairs keeps an
    // order that an object would not.
    const auto h = [](const char* name, const char* value) {
        return QJsonArray{QString::fromLatin1(name), QString::fromLatin1(value)};
    };
    // 6 is the "t" value accepted for command 5, and 4 is not. With the wrong "t" first the result
    // is a mismatch; with "e" first the -80 decides and the wrong "t" no longer counts. Any "e" is
    // an error, even "0", while a reply without one is good.
    const Case cases[] = {
        {{h("t", "6"), h("e", "-80")}, KD_API_OUT_OF_QUOTA},
        {{h("t", "4"), h("e", "-80")}, KD_API_COMMAND_MISMATCH},
        {{h("e", "-80"), h("t", "4")}, KD_API_OUT_OF_QUOTA},
        {{h("e", "0")}, KD_API_UNKNOWN_SERVER_ERROR},
        {{h("t", "6"), h("x", "1")}, KD_OK},
        {{}, KD_OK},
    };
    for (const Case& c : cases) {
        int status = 0;
        cloud.control("POST", QStringLiteral("/_control/commands"),
                      QJsonObject{{"command", 5}, {"body", R"({"modifiedTime":3})"}, {"headers", c.headers}},
                      &status);
        ASSERT_EQ(200, status);
        qint64 stamp = -1;
        EXPECT_EQ(c.result, api().getServerTimestamp(kUserId, stamp))
            << QJsonDocument(c.headers).toJson(QJsonDocument::Compact).constData();
        // The body holds a valid stamp of 3 in every row, so an unchanged -1 proves that the
        // headers alone made the call fail.
        EXPECT_EQ(c.result == KD_OK ? 3 : -1, stamp);
        // The service records what it sent, which confirms that the order under test really went
        // out.
        EXPECT_EQ(c.headers, lastRequest(5).value("replyHeaders").toArray());
    }
    // Header lists that could not be sent as given are refused.
    for (const QJsonObject& bad :
         {QJsonObject{{"command", 5}, {"body", "{}"}, {"headers", QJsonArray{h("t", "6")}}, {"e", "1"}},
          QJsonObject{{"command", 5}, {"body", "{}"}, {"headers", QJsonArray{h("t", "6\r\ne: 1")}}},
          QJsonObject{{"command", 5}, {"body", "{}"}, {"headers", QJsonArray{h("a b", "6")}}},
          QJsonObject{{"command", 5}, {"body", "{}"}, {"headers", QJsonArray{QJsonArray{"t"}}}}}) {
        // In turn: a header list together with a separate "e", a value whose line break would
        // start a second header, a name with a space, and a pair without a value. Each has to be
        // answered with 400, or a test could believe in headers that were never sent that way.
        int status = 0;
        cloud.control("POST", QStringLiteral("/_control/commands"), bad, &status);
        EXPECT_EQ(400, status) << QJsonDocument(bad).toJson(QJsonDocument::Compact).constData();
    }
}
