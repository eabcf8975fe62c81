// devcloud --data-dir: the model kept in a folder across runs, and the starts it refuses.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include "common/support/DevCloud.h"
#include "common/support/TempDir.h"

// Starts devcloud on a folder and checks what it leaves there. The first test creates a file
// through the control interface, restarts the server and looks the file up again by the id and
// version it was given before the restart. The second launches the binary directly with QProcess,
// as it expects the process to end by itself, and compares exit code, error text and state file.
// Every run gets its own temporary folder, so no case depends on another.
TEST(DevCloudDataDir, TheModelOfOneRunIsThereInTheNext) {
    kdtest::TempDir data;
    const QString dir = data.file("cloud");
    kdtest::DevCloud cloud({"--data-dir", dir});
    ASSERT_TRUE(cloud.isRunning());
    int status = 0;
    const QJsonDocument made =
        cloud.control("POST", "/_control/model/files",
                      QJsonObject{{"space", 1001}, {"path", "/a/kept.txt"}, {"text", "hello"}}, &status);
    ASSERT_EQ(status, 200);
    const int id = made.object().value("id").toInt();
    ASSERT_GT(id, 0);
    // The state file is already filled while the first run is still up, so its presence does not
    // depend on an orderly shutdown.
    EXPECT_FALSE(kdtest::readAll(dir + "/model.json").isEmpty());

    ASSERT_TRUE(cloud.restart());
    cloud.control("GET",
                  QStringLiteral("/_control/model/content?space=1001&file=%1&version=%2")
                      .arg(id)
                      .arg(made.object().value("version").toInt()),
                  QJsonObject(), &status);
    EXPECT_EQ(status, 200);
    const QJsonDocument space = cloud.control("GET", "/_control/model/space?id=1001", QJsonObject(), &status);
    ASSERT_EQ(status, 200);
    const QJsonArray files = space.object().value("files").toArray();
    ASSERT_EQ(files.size(), 1) << space.toJson().constData();
    const QJsonObject file = files.at(0).toObject();
    EXPECT_EQ(file.value("id").toInt(), id);
    EXPECT_EQ(file.value("fileName").toString(), "kept");
    // Out of range, QJsonArray::at gives an undefined value that converts to an empty array or
    // object, so a missing version or chunk ends as a false hasData and a printed model, not a
    // crash.
    const QJsonObject chunk =
        file.value("versions").toArray().at(0).toObject().value("chunks").toArray().at(0).toObject();
    EXPECT_TRUE(chunk.value("hasData").toBool()) << space.toJson().constData();
}

TEST(DevCloudDataDir, UnusableFoldersAndDamagedStateStopTheStart) {
    struct Case {
        const char* name;
        const char* stateFile;  // written to DIR/model.json first (nullptr: none)
        bool dirIsAFile;
        bool emptyArgument;
        int exitCode;
        const char* message;
    };
    // The first state is cut off and fails as JSON; the second is valid JSON whose spaces is a
    // number, so correct syntax is not enough.
    const Case cases[] = {
        {"damaged state", "{\"spaces\":[", false, false, 1, "is damaged"},
        {"state of the wrong shape", "{\"spaces\":7,\"nextId\":\"x\"}", false, false, 1, "is damaged"},
        {"a file instead of a folder", nullptr, true, false, 1, "devcloud: "},
        {"empty argument", nullptr, false, true, 2, "usage: devcloud"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kdtest::TempDir data;
        QString dir = data.file("cloud");
        if (c.stateFile)
            data.write("cloud/model.json", c.stateFile);
        if (c.dirIsAFile)
            data.write("cloud", "not a folder");
        if (c.emptyArgument)
            dir.clear();
        QProcess p;
        p.start(kdtest::DevCloud::binary(), {"--port", "0", "--https-port", "-1", "--data-dir", dir});
        ASSERT_TRUE(p.waitForStarted(30000));
        // A start that is wrongly accepted keeps running, so the timeout is the failure here.
        if (!p.waitForFinished(60000)) {
            p.kill();
            p.waitForFinished(30000);
            ADD_FAILURE() << "devcloud started";
            continue;
        }
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), c.exitCode);
        EXPECT_TRUE(p.readAllStandardOutput().isEmpty());
        const QByteArray err = p.readAllStandardError();
        EXPECT_TRUE(err.contains(c.message)) << err.constData();
        if (c.stateFile) {  // a damaged state is never replaced
            EXPECT_EQ(kdtest::readAll(data.file("cloud/model.json")), QByteArray(c.stateFile));
        }
    }
}
