#pragma once

// A made-up screen for tests and measurements: a moving pattern of a settable size, a pointer
// that moves along, and an optional failure after a number of grabs. One SyntheticScreen can hand
// out sources for many streams; its settings may change while a stream runs.

#include <atomic>
#include <memory>

#include "ScreenSource.h"

class SyntheticScreen : public std::enable_shared_from_this<SyntheticScreen> {
public:
    SyntheticScreen(int width, int height) : m_width(width), m_height(height) {}

    void setSize(int width, int height) {
        m_width = width;
        m_height = height;
    }
    // Every grab from the |n|-th on fails (counted over all sources); -1: never.
    void failFrom(int n) { m_failFrom = n; }
    int grabs() const { return m_grabs; }

    // A factory of sources that read this screen.
    ScreenSourceFactory factory();

private:
    friend class SyntheticScreenSource;
    std::atomic<int> m_width;
    std::atomic<int> m_height;
    std::atomic<int> m_failFrom{-1};
    std::atomic<int> m_grabs{0};
};

class SyntheticScreenSource : public ScreenSource {
public:
    explicit SyntheticScreenSource(std::shared_ptr<SyntheticScreen> screen) : m_screen(std::move(screen)) {}
    bool size(int& width, int& height) override;
    bool grab(ScreenGrab& out) override;

private:
    std::shared_ptr<SyntheticScreen> m_screen;
    int m_frame = 0;
};
