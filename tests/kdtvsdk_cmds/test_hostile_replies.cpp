// Replies a hostile or faulty service could send: names that would leave the sync folder, JSON
// nested past the reader's limit, chunk sizes and versions that cannot be. Each is refused as a
// parse error (-70), or a team area of such a name is left out; nothing is thrown or taken.
#include "CmdFixture.h"

using kdcmdtest::CmdTest;
using kdcmdtest::kUserId;

namespace {
typedef CmdTest HostileReplies;

QByteArray nested(int depth, const QByteArray& inner = QByteArray()) {
    return QByteArray(depth, '[') + inner + QByteArray(depth, ']');
}

}  // namespace

// A team-area name with '\' would become a path one or more folders above the team-area root:
// the team area is left out with its folders, which are not taken for the user's own either.
TEST_F(HostileReplies, TeamAreaNamesWithABackslashAreLeftOut) {
    const QByteArray names[] = {R"(..\\..\\..\\evil)", R"(a\\b)", R"(\\)"};
    for (const QByteArray& name : names) {
        script(3, R"({"groupNames":{"2001":")" + name +
                      R"("},"Metas":[{"userId":2001,"dirs":[{"id":10,"pid":0,"name":"a"}]}]})");
        FolderInfoVector dirs;
        GroupFolderMap groups;
        EXPECT_EQ(KD_OK, api().getServerAllDirs(kUserId, dirs, groups)) << name.constData();
        EXPECT_TRUE(groups.empty());
        EXPECT_TRUE(dirs.empty());
    }
}

// jsoncpp stops at 1000 levels by throwing; the readers turn that into a parse error.
TEST_F(HostileReplies, NestingPastTheReaderLimitIsAParseError) {
    qint64 stamp = -1;
    script(5, R"({"modifiedTime":5,"x":)" + nested(999) + "}");
    EXPECT_EQ(KD_OK, api().getServerTimestamp(kUserId, stamp));
    EXPECT_EQ(5, stamp);
    for (const int depth : {1000, 5000}) {
        SCOPED_TRACE(depth);
        stamp = -1;
        script(5, R"({"modifiedTime":5,"x":)" + nested(depth) + "}");
        EXPECT_EQ(KD_API_PARSE_ERROR, api().getServerTimestamp(kUserId, stamp));
        EXPECT_EQ(-1, stamp);
        FolderInfoVector dirs;
        FileInfoVector files;
        script(1, R"({"files":[],"dirs":)" + nested(depth) + "}");
        EXPECT_EQ(KD_API_PARSE_ERROR, api().getServerDir(kUserId, dirs, files));
        EXPECT_TRUE(dirs.empty());
    }
}

// Every chunk of a table is 1 to 2097143 bytes, so the running offset cannot overflow.
TEST_F(HostileReplies, ChunkTableSizesOutsideOneChunkAreRefused) {
    auto table = [](const QByteArray& sizes) {
        QByteArray chunks;
        int id = 1;
        for (const QByteArray& size : sizes.split(',')) {
            chunks += (chunks.isEmpty() ? "" : ",") + QByteArray(R"({"id":)") + QByteArray::number(id++) +
                      R"(,"size":)" + size + R"(,"md5":"a","checkSum":1})";
        }
        return R"({"files":[{"suc":true,"version":4,"chunks":[)" + chunks + "]}]}";
    };
    struct Case {
        QByteArray sizes;
        int result;
    };
    const Case cases[] = {
        {"2097143,1", KD_OK},
        {"9223372036854775807,9223372036854775807", KD_API_PARSE_ERROR},
        {"2097144", KD_API_PARSE_ERROR},
        {"0", KD_API_PARSE_ERROR},
        {"5,0,5", KD_API_PARSE_ERROR},
        {"-2097143", KD_API_PARSE_ERROR},
    };
    for (const Case& c : cases) {
        script(1000, table(c.sizes));
        ChunkStatusList chunks;
        EXPECT_EQ(c.result, api().getServerFileChunkInfo(kUserId, 12, 4, chunks)) << c.sizes.constData();
        EXPECT_EQ(c.result == KD_OK ? 2 : 0, chunks.size()) << c.sizes.constData();
    }
}

// A registration names the version it creates (positive) and chunks with ids and sizes that can be.
TEST_F(HostileReplies, RegistrationWithImpossibleVersionsOrChunksIsRefused) {
    const QByteArray bad[] = {
        R"({"files":[{"id":7,"updateVersion":0}]})",
        R"({"files":[{"id":7,"updateVersion":-3}]})",
        R"({"files":[{"id":7,"updateVersion":2,"chunks":[{"id":-1,"size":10}]}]})",
        R"({"files":[{"id":7,"updateVersion":2,"chunks":[{"id":70,"size":-10}]}]})",
    };
    for (const QByteArray& body : bad) {
        FileMetaInfo file;
        file.dirId = 0;
        file.md5 = "d41d8cd98f00b204e9800998ecf8427e";
        file.fileName = L"f";
        file.size = body.contains("chunks") ? 10 : 0;
        ChunkDeltaList chunks;
        if (file.size > 0) {
            boost::shared_ptr<ChunkDeltaInfo> c(new ChunkDeltaInfo);
            c->isNewChunk = true;
            c->size = 10;
            c->md5 = QByteArray(32, 'a');
            c->pre = c->next = -1;
            c->needUpload = true;
            c->operation = 1;
            chunks.append(c);
        }
        script(100, body);
        EXPECT_EQ(KD_API_PARSE_ERROR, api().addFile(kUserId, file, chunks)) << body.constData();
        EXPECT_TRUE(chunks.isEmpty());

        ChunkDeltaList out;
        file.id = 7;
        file.version = 1;
        script(500, body);
        EXPECT_EQ(KD_API_PARSE_ERROR, api().incSendChunkDeltaList(kUserId, file, ChunkDeltaList(), out))
            << body.constData();
        EXPECT_EQ(1, file.version);
    }
}
