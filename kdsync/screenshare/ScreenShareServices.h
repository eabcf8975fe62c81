#pragma once

// What screen sharing needs from the application around it, passed in by whoever creates the
// controller (the application core): the user, the settings database, the live-stream push base
// of the service-address table, and the platform parts (screen, display modes, hot keys, the
// questions put to the user). Tests put fakes in their place.

#include <QObject>
#include <QSize>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

#include "HotKeyRegistrar.h"
#include "ScreenSource.h"

class IDBAccessor;
class QWidget;

// The questions and notices of screen sharing. None of them waits for the user: no nested event
// loop runs inside a call. A question's answer comes later from the event loop (false also when
// the question is closed, or closed because the client ends); it is dropped when |context| has
// gone by then.
class ScreenSharePrompter {
public:
    using Answer = std::function<void(bool)>;
    virtual ~ScreenSharePrompter() = default;
    // "当前已有屏幕共享演示，点击OK将关闭当前共享，开始新的共享演示！" with OK and Cancel; true for OK.
    virtual void confirmReplace(QObject* context, Answer answered) = 0;
    // Asked before a show that a web page requested streams the desktop; |request| describes who
    // asked (the fields of the request), |screen| what would be shown. True: allowed.
    virtual void confirmWebShow(const QString& request, const QString& screen, QObject* context,
                                Answer answered) = 0;
    // "无法成功连接云演示服务，请重试！" with OK.
    virtual void warnStreamFailed() = 0;
};

// Message boxes titled "提示", shown without a modal loop. Each box carries the property
// kQuestionBoxProperty, by which the client's end finds and closes the boxes still open.
class MessageBoxPrompter : public ScreenSharePrompter {
public:
    static const char* const kQuestionBoxProperty;
    void confirmReplace(QObject* context, Answer answered) override;
    void confirmWebShow(const QString& request, const QString& screen, QObject* context,
                        Answer answered) override;
    void warnStreamFailed() override;
};

struct DisplayMode {
    int width = 0;
    int height = 0;
    int bitsPerPixel = 0;
};

// The display modes of the primary screen.
class DisplayModeSwitcher {
public:
    enum class Result { Ok, Unsupported, Failed };
    virtual ~DisplayModeSwitcher() = default;
    virtual QSize currentSize() = 0;
    virtual Result setMode(int width, int height, int bitsPerPixel) = 0;
    virtual std::vector<DisplayMode> modes() = 0;
};

// A display whose mode does not change (Xvfb, Wayland, or no mode list): the current size of the
// primary screen, every change unsupported. The stream then goes on at the current size.
class FixedDisplayModes : public DisplayModeSwitcher {
public:
    QSize currentSize() override;
    Result setMode(int, int, int) override { return Result::Unsupported; }
    std::vector<DisplayMode> modes() override { return {}; }
};

struct ScreenShareServices {
    qint64 userId = 0;
    IDBAccessor* database = nullptr;                    // the "VNCHotKey" setting
    std::function<QString()> liveStreamPushBase;        // the address table's push base, read at each stream
    ScreenSourceFactory screens;                        // empty: the X11 display
    std::shared_ptr<HotKeyRegistrar> hotKeys;           // null: no hot key
    std::shared_ptr<ScreenSharePrompter> prompter;      // null: message boxes
    std::shared_ptr<DisplayModeSwitcher> displayModes;  // null: fixed
    int webPollIntervalMs = 5000;                       // state poll of a web-started show
};
