// The built client and an office suite's save on a slow disk: the new content written under a work
// name, the document moved aside to another one, a pause longer than the client's quiet time, the
// new content moved to the document's name and the old file removed. The service keeps the same
// file with one new version, and never gets a work file.

#include "HostFixture.h"

namespace kdtest {
namespace {

struct OfficeSave {
    const char* name;
    const char* document;
    const char* aside;    // the work name the old file is moved to
    const char* written;  // the work name the new content is written under
};

void PrintTo(const OfficeSave& c, std::ostream* os) {
    *os << c.name;
}

class OfficeSaveTest : public HostTest, public ::testing::WithParamInterface<OfficeSave> {};

TEST_P(OfficeSaveTest, ASaveThatPausesKeepsTheDocumentsHistory) {
    const QString document = QString::fromLatin1(GetParam().document);
    const QString aside = QString::fromLatin1(GetParam().aside);
    const QString written = QString::fromLatin1(GetParam().written);
    const QByteArray second("the second draft, a little longer");
    putOnServer("/" + document, "the first draft");
    QProcess& client = startHost();
    ASSERT_TRUE(waitDone()) << client.readAll().toStdString();
    ASSERT_TRUE(QFile::exists(root + document));
    const qint64 id = cloud.spaceTree(kAlice).files[document].id;
    ASSERT_GT(id, 0);
    const qint64 since = lastSeq();
    const int done = countInLog(QString::fromUtf8(kDone));

    {
        QFile f(root + written);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(second), second.size());
    }
    ASSERT_TRUE(QFile::rename(root + document, root + aside));
    // The pause: the client compares the folder while the document's name is empty.
    ASSERT_TRUE(waitDone(done + 1)) << client.readAll().toStdString();
    EXPECT_EQ(DevCloud::removesIn(cloud.requests(since)), 0) << "removed on the service mid-save";
    EXPECT_EQ(serverFiles().join(", ").toStdString(), document.toStdString());

    ASSERT_TRUE(QFile::rename(root + written, root + document));
    ASSERT_TRUE(QFile::remove(root + aside));
    ASSERT_TRUE(waitUntil([&]() {
        const auto files = cloud.spaceTree(kAlice).files;
        return files.count(document) == 1 && files.at(document).md5 == md5Hex(second);
    })) << client.readAll().toStdString();
    const auto files = cloud.spaceTree(kAlice).files;
    EXPECT_EQ(files.at(document).id, id) << "the document lost its history";
    EXPECT_EQ(files.size(), 1u);
    EXPECT_EQ(DevCloud::removesIn(cloud.requests(since)), 0);
    EXPECT_EQ(terminate(client), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Suites, OfficeSaveTest,
    ::testing::Values(OfficeSave{"Word", "doc.docx", "~WRL0009.tmp", "~WRD0009.tmp"},
                      OfficeSave{"LibreOffice", "doc.odt", "lu21784chbms.tmp", "lu21784chbmt.tmp"}),
    [](const ::testing::TestParamInfo<OfficeSave>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kdtest
