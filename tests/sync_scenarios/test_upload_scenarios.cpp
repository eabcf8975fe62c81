#include "ScenarioEnv.h"

namespace {

using kdtest::ScenarioTest;

QByteArray pattern(int size, char seed) {
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i) {
        data[i] = char(seed + i * 7 + i / 251);
    }
    return data;
}

}  // namespace

TEST_F(ScenarioTest, FirstSyncUploadsTheWholeFolder) {
    sync.create(Side::Local, "a.txt", "alpha");
    sync.create(Side::Local, "docs/b.txt", "beta");
    sync.create(Side::Local, "docs/deep/c.bin", pattern(5 * 1024 * 1024 + 17, 3));  // several chunks
    sync.create(Side::Local, "empty.txt", "");
    sync.mkdir(Side::Local, "docs/empty/");
    sync.start();
    expectConverged();
}
