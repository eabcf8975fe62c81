#include <gtest/gtest.h>

#include <QDir>

#include "common/support/TempDir.h"
#include "kdsync/sync/passes/SyncDiffPasses.h"

TEST(GroupMarkers, OuterFoldersDirectlyInTheTeamAreaCountFirstOfAnIdWins) {
    kdtest::TempDir dir;
    const QString team = QDir(dir.mkdir("team")).absolutePath() + "/";
    struct Marker {
        const char* folder;
        QByteArray text;
    };
    const std::vector<Marker> markers = {
        {"a", "11"},         // taken
        {"a/inner", "12"},   // deeper inside a team folder: not a team folder
        {"b", "  13\n"},     // white space around the number
        {"c", "11"},         // same id as a/: a/ sorts first
        {"d", "no number"},  // ignored
        {"e", "-5x"},        // a number followed by text
    };
    std::vector<std::wstring> paths;
    for (const Marker& m : markers) {
        dir.write(QString("team/%1/.tervio").arg(m.folder), m.text);
        paths.push_back((team + m.folder + "/.tervio").toStdWString());
    }
    // A marker in the team area itself and one outside it are not team folders either.
    dir.write("team/.tervio", "14");
    paths.push_back((team + ".tervio").toStdWString());
    dir.write("other/f/.tervio", "15");
    paths.push_back((QDir(dir.path()).absolutePath() + "/other/f/.tervio").toStdWString());
    std::sort(paths.begin(), paths.end());

    const std::map<qint64, std::wstring> found = readGroupMarkers(team.toStdWString(), paths);
    const std::map<qint64, std::wstring> expected = {
        {11, (team + "a/").toStdWString()},
        {13, (team + "b/").toStdWString()},
        {-5, (team + "e/").toStdWString()},
    };
    EXPECT_EQ(found, expected);
}
