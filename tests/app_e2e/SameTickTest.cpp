// The built client and files written within one clock tick (a script, a build, an unpacker), which
// share size and times to the nanosecond: folders of them rotated with `mv` while the client runs,
// and a build's output replaced by the new one written beside it (`rm -rf out && mv out.tmp out`).
// Every file on the service holds the content the folder holds under its name.

#include <cstdio>

#include "HostFixture.h"
#include "common/support/SameTick.h"

namespace kdtest {
namespace {

// |size| bytes of its own for every |seed|.
QByteArray bytes(int size, int seed) {
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) {
        data[i] = char((i * 37 + seed * 101 + (i * seed) / 7) & 0xff);
    }
    return data;
}

struct SameTickCase {
    const char* name;
    std::map<QString, QByteArray> (*files)();
    // The renames of the change, one after the other (a removed folder first when |removed|).
    const char* removed;
    std::vector<std::pair<const char*, const char*>> renames;
};

void PrintTo(const SameTickCase& c, std::ostream* os) {
    *os << c.name;
}

std::map<QString, QByteArray> threeFolders() {
    std::map<QString, QByteArray> files;
    int seed = 0;
    for (const QString folder : {"A", "B", "C"}) {
        for (int i = 1; i <= 5; ++i) {
            files[QStringLiteral("%1/%2%3.o").arg(folder, folder.toLower()).arg(i)] = bytes(120, ++seed);
        }
    }
    return files;
}

std::map<QString, QByteArray> outputAndNext() {
    std::map<QString, QByteArray> files;
    for (int i = 1; i <= 5; ++i) {
        files[QStringLiteral("out/m%1.o").arg(i)] = bytes(120, i);
        files[QStringLiteral("out.tmp/m%1.o").arg(i)] = bytes(120, 100 + i);
    }
    return files;
}

class SameTickTest : public HostTest, public ::testing::WithParamInterface<SameTickCase> {
protected:
    // What differs between the folder and the service (path: local MD5 / service MD5).
    QStringList differences() {
        const QMap<QString, QByteArray> local = userFiles(root);
        const QMap<QString, QByteArray> service = serviceFiles();
        QStringList out;
        for (auto it = local.begin(); it != local.end(); ++it) {
            if (service.value(it.key()) != it.value()) {
                out << it.key() + ": " + it.value() + " / " + service.value(it.key());
            }
        }
        for (auto it = service.begin(); it != service.end(); ++it) {
            if (!local.contains(it.key())) {
                out << it.key() + ": only on the service";
            }
        }
        return out;
    }
};

TEST_P(SameTickTest, EveryFileKeepsItsContentOnTheService) {
    const SameTickCase& c = GetParam();
    const std::map<QString, QByteArray> files = c.files();
    // Written beside the folder, where nothing looks at them, then moved in folder by folder.
    const QString staging = dir.path() + "one-tick/";
    ASSERT_TRUE(writeWithinOneTick(staging, files)) << "every write got a time of its own";
    QStringList tops;
    for (const auto& f : files) {
        tops << f.first.section('/', 0, 0);
    }
    tops.removeDuplicates();
    for (const QString& top : tops) {
        ASSERT_TRUE(QDir().rename(staging + top, root + top));
    }

    QProcess& host = startHost();
    ASSERT_TRUE(waitUntil([&]() {
        return serviceFiles().size() == int(files.size()) && differences().isEmpty();
    })) << host.readAll().toStdString();
    ASSERT_TRUE(waitDone());

    const int done = countInLog(QString::fromUtf8(kDone));
    if (c.removed) {
        ASSERT_TRUE(QDir(root + c.removed).removeRecursively());
    }
    for (const auto& step : c.renames) {
        ASSERT_EQ(std::rename(QFile::encodeName(root + step.first).constData(),
                              QFile::encodeName(root + step.second).constData()),
                  0);
    }
    EXPECT_TRUE(waitUntil(
        [&]() { return countInLog(QString::fromUtf8(kDone)) > done && differences().isEmpty(); }, 120000))
        << differences().join("\n").toStdString();
    EXPECT_EQ(terminate(host), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, SameTickTest,
    ::testing::Values(SameTickCase{"FoldersRotated",
                                   threeFolders,
                                   nullptr,
                                   {{"A", "T"}, {"B", "A"}, {"C", "B"}, {"T", "C"}}},
                      SameTickCase{"OutputReplaced", outputAndNext, "out", {{"out.tmp", "out"}}}),
    [](const ::testing::TestParamInfo<SameTickCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kdtest
