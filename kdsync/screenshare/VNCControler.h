#pragma once

// The screen-sharing controller: owns the screen-number dialog and the web-started show, decides
// between them when a show is asked for (hot key, tray action, web request), and keeps the
// system-wide hot key of the "VNCHotKey" setting registered.
//
// Wiring into the application core (one controller per login): construct it with the services
// (user, settings database, liveStreamPushBase reading the address table's push base with the
// stream credentials from the settings, hot keys from x11HotKeyRegistrar()), call registerHotKey()
// after login and again after the setting changed, startDemo(0, "") from the tray action,
// startDemo(1, query) for a web request, and ask webShowActive() before the notice. kdsync links
// the library kdscreenshare for it.

#include <QObject>
#include <QString>

#include <memory>

#include "ScreenShareServices.h"
#include "ShowControls.h"

class VNCControler : public QObject {
    Q_OBJECT
public:
    static constexpr int kHotKeyId = 10327;

    explicit VNCControler(const ScreenShareServices& services, QObject* parent = nullptr);
    // With given dialog and web show (tests).
    VNCControler(const ScreenShareServices& services, std::unique_ptr<DemoDialogControl> dialog,
                 std::unique_ptr<WebShowControl> webShow, QObject* parent = nullptr);
    ~VNCControler() override;

    // The hot-key text of the setting "VNCHotKey" without white space; "Ctrl+F6" stored and
    // returned when the setting is missing; "" for "无" (no hot key).
    static QString hotKeyText(IDBAccessor* database);
    // Modifier bits (2 Ctrl, 1 Alt, 4 Shift, 8 Win) and virtual key (0: none) of a hot-key text.
    static void parseHotKey(const QString& text, unsigned& modifiers, unsigned& virtualKey);

    // Registers the setting's hot key; false (and a log line) when it names no key or the
    // registration was refused. Nothing is grabbed for a text without a key.
    bool registerHotKey();
    void unregisterHotKey();
    // mode 0: the screen-number dialog; mode 1: a show the web asked for, with its query text.
    // A question it asks (replace the running show, allow the web's show) does not wait: the show
    // starts from the event loop once the user agreed; requests made while a question is open are
    // dropped.
    void startDemo(int mode, const QString& parameter);
    bool webShowActive() const;
    // A question of startDemo is open.
    bool isAsking() const { return m_asking; }

    DemoDialogControl* dialog() const { return m_dialog.get(); }
    WebShowControl* webShow() const { return m_webShow.get(); }

signals:
    // A show the web asked for was allowed and has started.
    void webShowStarted();

public slots:
    void onHotKeyPressed();

private:
    void startNewDemo(int mode, const QString& parameter);

    ScreenShareServices m_services;
    std::unique_ptr<DemoDialogControl> m_dialog;
    std::unique_ptr<WebShowControl> m_webShow;
    bool m_asking = false;
};
