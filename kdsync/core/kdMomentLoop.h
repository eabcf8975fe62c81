#pragma once

#include <QEventLoop>
#include <QTimer>

#include "kdsync/kdsync_global.h"

// A wait of a given length that keeps the thread's events flowing.
class KDSYNC_EXPORT kdMomentLoop : public QEventLoop {
    Q_OBJECT
public:
    explicit kdMomentLoop(int milliseconds, QObject* parent = nullptr);
    ~kdMomentLoop() override;

    // Returns after the interval, or earlier when quit is called.
    int exec(ProcessEventsFlags flags = AllEvents);

public slots:
    void quit();

private:
    QTimer m_timer;
};
