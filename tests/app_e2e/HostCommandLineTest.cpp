// What the host program tells the person who started it from a terminal or a service manager:
// its usage text and version, its exit statuses, and the one line on stderr that says why a
// login without a desktop failed. Also a service reached over https with a private CA.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include "HostFixture.h"

namespace kdtest {
namespace {

// The lines a finished process wrote to |channel|.
QStringList linesOf(QProcess& p, QProcess::ProcessChannel channel) {
    p.setReadChannel(channel);
    return QString::fromUtf8(p.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

class HostCommandLine : public HostTest {
protected:
    HostCommandLine() {
        // The sanitizer's statistics would stand beside the program's own lines.
        env.insert("LSAN_OPTIONS", env.value("LSAN_OPTIONS") + ":print_suppressions=0");
    }

    // Runs the host to its end with separate output channels.
    QProcess& runToEnd(const QStringList& args = QStringList()) {
        QProcess& p = startHost(args, QProcess::SeparateChannels);
        EXPECT_TRUE(p.waitForFinished(300000));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        return p;
    }
};

TEST_F(HostCommandLine, HelpAndVersionNeedNoDisplay) {
    env.remove("QT_QPA_PLATFORM");
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    for (const char* option : {"--help", "-h"}) {
        QProcess& help = runToEnd({option});
        EXPECT_EQ(help.exitCode(), 0);
        const QString text = linesOf(help, QProcess::StandardOutput).join('\n');
        for (const char* part :
             {"Usage: tervio [options] [ADDRESS]", "--password-file FILE|-", "--data-dir=DIR",
              "TERVIO_HTTPS=0|1", "caFile", "Exit status:", "  3    the login without a desktop failed",
              "  5    logged off for a new login"}) {
            EXPECT_TRUE(text.contains(QLatin1String(part))) << part << "\n" << text.toStdString();
        }
        EXPECT_TRUE(linesOf(help, QProcess::StandardError).isEmpty());
    }
    QProcess& version = runToEnd({"--version"});
    EXPECT_EQ(version.exitCode(), 0);
    EXPECT_EQ(linesOf(version, QProcess::StandardOutput), QStringList{"tervio 1.3.3"});
}

// The address handler the package registers (the installer task writes the same entry for each
// user), from the source tree: its scheme, e.g. "orvane".
QString registeredScheme() {
    QFile entry(QString::fromLocal8Bit(qgetenv("KD_SOURCE_DIR")) + "/package/tervio-orvane.desktop.in");
    if (!entry.open(QIODevice::ReadOnly)) {
        return QString();
    }
    const QRegularExpression mime(QStringLiteral("^MimeType=x-scheme-handler/([a-z][a-z0-9+.-]*);$"),
                                  QRegularExpression::MultilineOption);
    return mime.match(QString::fromUtf8(entry.readAll())).captured(1);
}

// What the usage text, the manual page and the README say a screen-show address is, against the
// handler the package registers; and such an address handed to the client is taken up.
TEST_F(HostCommandLine, HelpNamesTheAddressHandlerThePackageRegisters) {
    const QString scheme = registeredScheme();
    ASSERT_FALSE(scheme.isEmpty());
    QProcess& help = runToEnd({"--help"});
    const QString text = linesOf(help, QProcess::StandardOutput).join('\n');
    EXPECT_TRUE(text.contains(" " + scheme + ": address")) << text.toStdString();
    EXPECT_TRUE(text.contains(" " + scheme + ": handler")) << text.toStdString();
    // No other scheme is named as one the client takes.
    const QRegularExpression anyScheme(QStringLiteral("\\b([a-z][a-z0-9+.-]*)://"));
    for (auto it = anyScheme.globalMatch(text); it.hasNext();) {
        const QString named = it.next().captured(1);
        EXPECT_EQ(named, scheme) << "the usage text names " << named.toStdString() << ":";
    }
    const QString source = QString::fromLocal8Bit(qgetenv("KD_SOURCE_DIR"));
    for (const QString& doc : {source + "/package/debian/tervio.1", source + "/README.md"}) {
        QFile f(doc);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << doc.toStdString();
        const QString content = QString::fromUtf8(f.readAll());
        EXPECT_TRUE(content.contains(scheme + ":")) << doc.toStdString();
        EXPECT_FALSE(content.contains("tervio://")) << doc.toStdString();
    }

    // Such an address, as the desktop passes it through the handler, reaches the screen sharing's
    // question (which a client without a desktop answers no) after the login, and again when a
    // second start hands it to the running client.
    const QString address = scheme + "://screenshow?room=4242&title=x";
    const QString refused = QStringLiteral("web-started show refused by the user");
    QProcess& host = startHost({address});
    ASSERT_TRUE(waitDone()) << host.readAll().toStdString();
    EXPECT_TRUE(waitUntil([&]() { return countInLog(refused) == 1; })) << host.readAll().toStdString();
    QProcess& second = runToEnd({address});
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(waitUntil([&]() { return countInLog(refused) == 2; })) << host.readAll().toStdString();
    EXPECT_EQ(terminate(host), 0);
}

TEST_F(HostCommandLine, UnusableCommandLineEndsWithTwo) {
    env.remove("QT_QPA_PLATFORM");
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    for (const QStringList& args : {QStringList{"--password", "x"}, QStringList{"--account"},
                                    QStringList{"-delay", "soon"}, QStringList{"a", "b"}}) {
        QProcess& p = runToEnd(args);
        EXPECT_EQ(p.exitCode(), 2) << args.join(' ').toStdString();
        const QStringList errors = linesOf(p, QProcess::StandardError);
        ASSERT_EQ(errors.size(), 1) << errors.join('\n').toStdString();
        EXPECT_TRUE(errors[0].startsWith("tervio: ")) << errors[0].toStdString();
    }
}

// Every option that takes a value takes it after a space or after '=': a first login without a
// desktop given on the command line alone (none of the client's variables set) keeps its database
// and logs in the data folder named there, logs in the account named there with the password file
// named there and syncs into the folder named there; nothing reaches the default data folder.
TEST_F(HostCommandLine, OptionValuesFollowASpaceOrAnEqualsSign) {
    for (const char* name :
         {"TERVIO_DATA_DIR", "TERVIO_ACCOUNT", "TERVIO_PASSWORD_FILE", "TERVIO_SYNC_ROOT"}) {
        env.remove(name);
    }
    const QString defaultData = QDir(dir.mkdir("default-data")).absolutePath();
    env.insert("XDG_DATA_HOME", defaultData);
    const QString defaultLog = defaultData + "/tervio/logs/tervio.log";
    putOnServer("/either.txt", "either form");
    for (const bool equals : {false, true}) {
        const QString form = equals ? QStringLiteral("equals") : QStringLiteral("space");
        SCOPED_TRACE(form.toStdString());
        const QString data = QDir(dir.mkdir("data-" + form)).absolutePath();
        const QString sync = QDir(dir.mkdir("sync-" + form)).absolutePath() + "/";
        const QList<QPair<QString, QString>> values = {{"-delay", "1"},
                                                       {"--data-dir", data},
                                                       {"--account", "alice"},
                                                       {"--password-file", passwordFile},
                                                       {"--sync-root", sync}};
        QStringList args;
        for (const auto& v : values) {
            args << (equals ? QStringList{v.first + "=" + v.second} : QStringList{v.first, v.second});
        }
        QProcess& host = startHost(args, QProcess::SeparateChannels);
        // Ends at the first "all synced", wherever the log went.
        logFile = data + "/tervio/logs/tervio.log";
        const auto synced = [&](const QString& log) {
            QFile f(log);
            return f.open(QIODevice::ReadOnly) && f.readAll().contains(kDone);
        };
        ASSERT_TRUE(waitUntil([&]() {
            return synced(logFile) || synced(defaultLog) || host.state() != QProcess::Running;
        })) << linesOf(host, QProcess::StandardError).join('\n').toStdString();
        ASSERT_EQ(host.state(), QProcess::Running)
            << linesOf(host, QProcess::StandardError).join('\n').toStdString();
        EXPECT_EQ(terminate(host), 0);
        EXPECT_TRUE(synced(logFile)) << "no log in " << data.toStdString();
        EXPECT_TRUE(QFile::exists(data + "/tervio/Kedvault.db")) << "no database in " << data.toStdString();
        EXPECT_TRUE(QDir(defaultData).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty())
            << "the default data folder was used";
        EXPECT_EQ(readAll(sync + "either.txt"), QByteArray("either form"));
    }
}

// A failed first login without a desktop: status 3 and exactly one line on stderr that names the
// reason (and nothing else: no warning of Qt's either), the sync folder untouched.
TEST_F(HostCommandLine, FailedFirstLoginEndsWithThreeAndOneLine) {
    struct Case {
        const char* name;
        QByteArray password;  // the password file's content
        mode_t mode;
        bool fileExists;
        const char* reason;  // expected in the line
    } cases[] = {
        {"wrong password", "not-the-password\n", 0600, true, "用户名或密码错误"},
        {"file readable by others", "secret-pw\n", 0644, true, "open to other users"},
        {"no such file", "", 0600, false, "is not a readable file"},
        {"empty file", "", 0600, true, "holds no password"},
    };
    int i = 0;
    for (const Case& c : cases) {
        const QString file = dir.path() + QStringLiteral("pw%1").arg(i++);
        if (c.fileExists) {
            dir.write(QFileInfo(file).fileName(), c.password);
            ::chmod(QFile::encodeName(file).constData(), c.mode);
        }
        env.insert("TERVIO_PASSWORD_FILE", file);
        QProcess& p = runToEnd();
        EXPECT_EQ(p.exitCode(), 3) << c.name;
        const QStringList errors = linesOf(p, QProcess::StandardError);
        ASSERT_EQ(errors.size(), 1) << c.name << ":\n" << errors.join('\n').toStdString();
        EXPECT_TRUE(errors[0].startsWith("tervio: ")) << errors[0].toStdString();
        EXPECT_TRUE(errors[0].contains(QString::fromUtf8(c.reason))) << errors[0].toStdString();
        EXPECT_FALSE(errors[0].contains("secret-pw") || errors[0].contains("not-the-password"));
    }
    EXPECT_TRUE(QDir(root).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    // Qt's own texts were found in the client's language.
    EXPECT_GT(countInLog("Tervio程序启动"), 0);
    EXPECT_EQ(countInLog("未找到Qt的中文翻译"), 0);
}

// A first login without a desktop on a folder inside another client's sync folder, or on one that
// holds such a folder: status 3, one line on stderr saying why, nothing made in either folder, and
// no login tried.
TEST_F(HostCommandLine, SyncRootInsideOrAroundAnotherClientsFolderIsRefused) {
    const QString other = QDir(dir.mkdir("outer/deep/other")).absolutePath() + "/";
    dir.write("outer/deep/other/.tervio.cache/.root-mark", "0123456789ab4def8123456789abcdef");
    struct Case {
        const char* name;
        QString root;
        const char* reason;
    } cases[] = {
        {"inside", other + "photos/inner/", "lies inside"},
        {"around", QDir(dir.path() + "outer").absolutePath() + "/", "holds"},
    };
    // Every request but the update check (command 7), which names no account and may go out at
    // any time after the start.
    auto accountRequests = [this]() {
        int n = 0;
        for (const QJsonValue& v : cloud.requests()) {
            n += v.toObject().value("command").toInt() != 7 ? 1 : 0;
        }
        return n;
    };
    for (const Case& c : cases) {
        env.insert("TERVIO_SYNC_ROOT", c.root);
        const int loginsBefore = accountRequests();
        QProcess& p = runToEnd();
        EXPECT_EQ(p.exitCode(), 3) << c.name;
        const QStringList errors = linesOf(p, QProcess::StandardError);
        ASSERT_EQ(errors.size(), 1) << c.name << ":\n" << errors.join('\n').toStdString();
        EXPECT_TRUE(errors[0].startsWith("tervio: ")) << errors[0].toStdString();
        EXPECT_TRUE(errors[0].contains(c.reason)) << errors[0].toStdString();
        EXPECT_TRUE(errors[0].contains("the sync folder of another client")) << errors[0].toStdString();
        EXPECT_TRUE(errors[0].contains(other)) << errors[0].toStdString();
        EXPECT_EQ(accountRequests(), loginsBefore) << c.name;
    }
    EXPECT_FALSE(QFileInfo::exists(other + "photos"));
    EXPECT_EQ(QDir(other).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
              QStringList({".tervio.cache"}));
    EXPECT_FALSE(QFileInfo::exists(dir.path() + "outer/.tervio.cache"));
}

// Starts to the first "all synced" and ends on SIGTERM: nothing reaches stderr, in particular no
// warning of Qt's about a converter registered twice. Qt registers the network types and their
// converters on first use from whichever thread creates a network manager (the API client's, the
// push channel's and the update checker's, among others), and two threads doing so at once print
// that warning; the client registers them in its main thread before its other threads start. A
// library preloaded into the client reports every converter that a thread other than the main one
// registers, whether or not a second thread overlaps it in this start, so that a type left out
// shows in every build; it also slows each registration down, so that an overlap that happens
// shows as Qt's own warning.
TEST_F(HostCommandLine, StartsAndEndsWithoutWarnings) {
    env.insert("LD_PRELOAD", QStringLiteral(KD_SLOW_CONVERTERS));
    // The sanitizer's runtime then no longer comes first among the libraries, which is harmless.
    env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
    constexpr int kStarts = 3;
    for (int i = 0; i < kStarts; ++i) {
        QProcess& host = startHost(QStringList(), QProcess::SeparateChannels);
        ASSERT_TRUE(waitDone(i + 1)) << linesOf(host, QProcess::StandardError).join('\n').toStdString();
        ASSERT_EQ(terminate(host), 0);
        const QStringList warnings = linesOf(host, QProcess::StandardError);
        ASSERT_TRUE(warnings.isEmpty()) << "start " << i + 1 << ":\n" << warnings.join('\n').toStdString();
    }
}

// A service whose certificate comes from a private CA: trusted through [service] caFile, refused
// (a clear line, status 3) without it.
TEST_F(HostCommandLine, HttpsServiceWithAPrivateCa) {
    ASSERT_GT(cloud.httpsPort(), 0);
    ASSERT_FALSE(cloud.caFile().isEmpty());
    env.insert("TERVIO_HTTPS", "1");
    const auto writeConfig = [&](const QString& caLine) {
        dir.write("config/tervio/config.ini",
                  QStringLiteral("[service]\napiHost=127.0.0.1:%1\nwebHost=127.0.0.1:%1\n%2")
                      .arg(cloud.httpsPort())
                      .arg(caLine)
                      .toUtf8());
    };
    writeConfig(QString());
    QProcess& refused = runToEnd();
    EXPECT_EQ(refused.exitCode(), 3);
    const QStringList errors = linesOf(refused, QProcess::StandardError);
    ASSERT_EQ(errors.size(), 1) << errors.join('\n').toStdString();
    EXPECT_TRUE(errors[0].contains(QString::fromUtf8("无法连接到Tervio服务器"))) << errors[0].toStdString();

    writeConfig(QStringLiteral("caFile=%1\n").arg(cloud.caFile()));
    putOnServer("/docs/over-tls.txt", "sent through https");
    QProcess& host = startHost();
    ASSERT_TRUE(waitDone()) << host.readAll().toStdString();
    EXPECT_EQ(readAll(root + "docs/over-tls.txt"), QByteArray("sent through https"));
    QFile local(root + "up.txt");
    ASSERT_TRUE(local.open(QIODevice::WriteOnly));
    local.write("made in the folder");
    local.close();
    EXPECT_TRUE(waitUntil([&]() { return serverFiles().contains("up.txt"); }));
    EXPECT_EQ(terminate(host), 0);
}

}  // namespace
}  // namespace kdtest
