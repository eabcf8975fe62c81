#pragma once

// What the controller uses of the screen-number dialog and of the web-started show.

#include <QString>

class DemoDialogControl {
public:
    virtual ~DemoDialogControl() = default;
    // Its stream is on.
    virtual bool isStreaming() const = 0;
    // Opens the screen-number dialog, or shows the control strip while streaming.
    virtual void showDialog() = 0;
};

class WebShowControl {
public:
    virtual ~WebShowControl() = default;
    virtual bool isActive() const = 0;
    virtual void setUrlPara(const QString& parameter) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
};
