#pragma once

// A private X server (Xvfb) for one test: a black screen of the given size and depth, on a free
// display number. Stopped by the destructor.

#include <QProcess>
#include <QString>

#include <memory>

namespace sstest {

class Xvfb {
public:
    Xvfb(int width, int height, int depth);
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool isRunning() const { return !m_display.isEmpty(); }
    // ":N".
    QString display() const { return m_display; }

private:
    std::unique_ptr<QProcess> m_process;
    QString m_display;
};

}  // namespace sstest
