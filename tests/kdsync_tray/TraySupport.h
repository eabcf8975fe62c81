/*
 * Builds a tray around a recording host and a recording icon, so that a test can drive it by
 * signals and then read what it asked for and showed. SetUp() makes the tray but starts nothing; a
 * test calls build() to stop at Logoff or buildLoggedIn() to go on to Syncing. The host knows the
 * presenter, so a noted call carries the icon of that moment and can prove the order of an exit
 * and an entry. States are reached through the event loop, so tests wait for them with waitFor()
 * before they compare.
 */
#pragma once

#include <QAction>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QStringList>
#include <QTest>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "kdsync/core/TooltipHelper.h"
#include "kdsync/core/tray/CoreTray.h"
#include "kdsync/core/tray/ICoreTrayHost.h"
#include "kdsync/core/tray/RecordingTrayPresenter.h"

// Runs the event loop until |done| holds; false when it did not within |limitMs|.
inline bool waitFor(const std::function<bool()>& done, int limitMs = 20000) {
    // The limit is an upper bound and no delay: qWaitFor() handles events and returns as soon as
    // the condition holds.
    return QTest::qWaitFor(done, limitMs);
}

// Records what the tray asks of the core. Each call notes the tray icon shown at that moment.
class RecordingHost : public ICoreTrayHost {
public:
    struct Call {
        QString name;
        QString iconAtCall;
    };

    // The answers the tray gets from the queries; a test sets them before the step that is to see
    // them.
    bool storedUser = false;
    bool desktopNotify = false;
    bool visibleWindow = false;
    QString hotKey;
    // Not owned. SetUp() points it at the presenter that is then handed to the tray.
    RecordingTrayPresenter* presenter = nullptr;
    QList<Call> calls;
    QList<QAction*> located;

    QStringList names() const {
        QStringList out;
        for (const Call& c : calls)
            out << c.name;
        return out;
    }
    // Compares whole names, so a call noted as "openDir:/a" does not count as "openDir".
    int count(const QString& name) const { return names().count(name); }

    void login() override { note("login"); }
    void onLoginFinish() override { note("onLoginFinish"); }
    bool hasStoredUser() const override { return storedUser; }
    bool isDesktopNotify() const override { return desktopNotify; }
    void abortWarningSolving() override { note("abortWarningSolving"); }
    void abortErrorSolving() override { note("abortErrorSolving"); }
    void refreshShellAfterSync() override { note("refreshShellAfterSync"); }
    void syncAtOnce() override { note("syncAtOnce"); }
    void openDir() override { note("openDir"); }
    // The path becomes part of the name, which tells this overload from the one without an
    // argument.
    void openDir(QString& path) override { note("openDir:" + path); }
    void launchWebSite() override { note("launchWebSite"); }
    void helpCenter() override { note("helpCenter"); }
    void onCommitLog() override { note("onCommitLog"); }
    void aboutTervioInfo() override { note("aboutTervioInfo"); }
    void onQuit() override { note("onQuit"); }
    void config() override { note("config"); }
    void onOpenSmb() override { note("onOpenSmb"); }
    void onAddPersonalSmb() override { note("onAddPersonalSmb"); }
    void onOpenPersonalSmb() override { note("onOpenPersonalSmb"); }
    void onOpenGroupSmb() override { note("onOpenGroupSmb"); }
    void onMediaShowOperateSlot() override { note("onMediaShowOperateSlot"); }
    void browseRecentlyFiles() override { note("browseRecentlyFiles"); }
    void reqQuotaInfo() override { note("reqQuotaInfo"); }
    void LocateFile(QAction* action) override {
        note("LocateFile");
        located << action;
    }
    bool raiseVisibleWindow() override {
        note("raiseVisibleWindow");
        return visibleWindow;
    }
    void emitCheckSmbHostReachable() override { note("emitCheckSmbHostReachable"); }
    QString hotKeyText() const override { return hotKey; }

private:
    // Without a presenter the call is still noted, with an empty icon.
    void note(const QString& name) { calls.append(Call{name, presenter ? presenter->icon() : QString()}); }
};

// A tray with a recording icon, built as the core builds it.
class TrayFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The helper is one shared instance that outlives every tray, so a detail left by an
        // earlier test has to go first.
        TooltipHelper::instance().clearDetail();
        host.calls.clear();
        host.located.clear();
        auto presenter = std::make_unique<RecordingTrayPresenter>();
        // Taken before the move below, which leaves |presenter| null.
        icon = presenter.get();
        host.presenter = icon;
        tray = std::make_unique<CoreTray>(host, std::move(presenter));
    }

    // Actions, icon, tool tips and machine; the machine is started and Logoff entered.
    void build() {
        tray->createActions();
        tray->createTrayIcon();
        tray->connectTooltips();
        tray->createStateMachine();
        tray->startStateMachine();
        // The login call is the sign that Logoff was entered. Asking for exactly one relies on the
        // list having been empty at the start.
        ASSERT_TRUE(waitFor([&] { return host.count("login") == 1; }));
    }

    // Logged in: Syncing entered.
    void buildLoggedIn() {
        build();
        emit tray->loginSuccess();
        ASSERT_TRUE(waitFor([&] { return tray->stateCode() == CoreTray::StateSyncing; }));
        tray->showLoggedInEntries();
    }

    static QString header() { return TooltipHelper::instance().header(); }

    // The texts of a menu's entries, separators as "-".
    static QStringList texts(const QMenu* menu) {
        QStringList out;
        for (QAction* a : menu->actions())
            out << (a->isSeparator() ? QStringLiteral("-") : a->text());
        return out;
    }

    // Declared before |tray| and therefore destroyed after it, since the tray works with this
    // host.
    RecordingHost host;
    RecordingTrayPresenter* icon = nullptr;
    std::unique_ptr<CoreTray> tray;
};
