/*
 * Stands in for a real tray icon by appending what each setter receives to in-memory lists that a
 * test reads back later. Every setter takes the mutex, notes the calling thread and then stores
 * its data, so calls may come from several threads while another thread reads. The getters return
 * copies made under the same lock, so a result stays fixed while recording goes on. The two fire
 * methods emit the signals directly and record nothing.
 */
#include "kdsync/core/tray/RecordingTrayPresenter.h"

#include <QThread>

#include "kdsync/core/tray/TrayArtwork.h"

RecordingTrayPresenter::RecordingTrayPresenter(QObject* parent) : ITrayPresenter(parent) {}

RecordingTrayPresenter::~RecordingTrayPresenter() = default;

// The caller must already hold m_mutex: the mutex is not recursive, so locking here would
// deadlock. isVisible only reads and leaves no entry.
void RecordingTrayPresenter::noteCall() {
    m_threads.append(QThread::currentThread());
}

void RecordingTrayPresenter::setIcon(const QString& fileName) {
    std::lock_guard<std::mutex> lock(m_mutex);
    noteCall();
    // The prefix is stripped before storing, so both accepted name forms compare equal in a test.
    m_icons.append(TrayArtwork::fileName(fileName));
}

void RecordingTrayPresenter::setToolTip(const QString& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    noteCall();
    m_toolTips.append(text);
}

void RecordingTrayPresenter::showMessage(const QString& title, const QString& text,
                                         QSystemTrayIcon::MessageIcon icon, int msecs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    noteCall();
    m_balloons.append(Balloon{title, text, icon, msecs, QThread::currentThread()});
}

void RecordingTrayPresenter::setContextMenu(QMenu* menu) {
    std::lock_guard<std::mutex> lock(m_mutex);
    noteCall();
    m_menu = menu;
}

void RecordingTrayPresenter::show() {
    std::lock_guard<std::mutex> lock(m_mutex);
    noteCall();
    ++m_shows;
}

bool RecordingTrayPresenter::isVisible() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_shows > 0;
}

QStringList RecordingTrayPresenter::icons() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_icons;
}

QString RecordingTrayPresenter::icon() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_icons.isEmpty() ? QString() : m_icons.last();
}

QStringList RecordingTrayPresenter::toolTips() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_toolTips;
}

QString RecordingTrayPresenter::toolTip() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_toolTips.isEmpty() ? QString() : m_toolTips.last();
}

QList<RecordingTrayPresenter::Balloon> RecordingTrayPresenter::balloons() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_balloons;
}

QMenu* RecordingTrayPresenter::contextMenu() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_menu;
}

int RecordingTrayPresenter::showCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_shows;
}

QList<QThread*> RecordingTrayPresenter::callThreads() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_threads;
}

// The menu and the show count survive, so isVisible stays true after a clear.
void RecordingTrayPresenter::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_icons.clear();
    m_toolTips.clear();
    m_balloons.clear();
    m_threads.clear();
}

// Emitted without the lock: a directly connected slot may call setIcon or another setter before
// this returns.
void RecordingTrayPresenter::fireActivated(QSystemTrayIcon::ActivationReason reason) {
    emit activated(reason);
}

void RecordingTrayPresenter::fireMessageClicked() {
    emit messageClicked();
}
