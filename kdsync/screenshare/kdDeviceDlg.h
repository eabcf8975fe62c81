#pragma once

// The screen-number dialog: covers the primary screen with a blurred picture of the desktop and
// asks for the number of the receiving screen. A number starts the stream, creates the show on the
// service and connects the screen to it; while it streams the dialog is hidden and the control
// strip stays at the right edge, whose close button ends the show.

#include <QDialog>
#include <QString>
#include <QThread>

#include <memory>

#include "ScreenShareServices.h"
#include "ShowControls.h"
#include "kdDeviceContrStrip.h"
#include "kdtvsdk/CmdDemo.h"

class QLabel;
class QLineEdit;
class QToolButton;
class kdMediaShowThread;

class kdDeviceDlg : public QDialog, public DemoDialogControl {
    Q_OBJECT
public:
    explicit kdDeviceDlg(const ScreenShareServices& services);
    ~kdDeviceDlg() override;

    void showDialog() override;
    bool isStreaming() const override;

    // For tests.
    QLineEdit* input() const { return m_lineEdit; }
    QLabel* promptLabel() const { return m_labelPrompt; }
    QToolButton* hideButton() const { return m_hideButton; }
    kdDeviceContrStrip* strip() { return &m_strip; }
    QString streamId() const { return m_streamId; }
    const DemoInfo& demo() const { return m_demo; }
    bool displayModeSwitched() const { return m_modeSwitched; }
    bool requestInFlight() const { return m_createRequest || m_listenRequest || m_closeRequest; }

signals:
    void startMediaShowSignal();

public slots:
    void onMediaTransferStartedSlot();
    void onMediaShowReturnSlot(int code, const QString& prompt);
    void onReqClosDemoSlot();
    void onDemoCreatedSlot(int result);
    void onDemoListenCommandReceivedSlot(int result);
    void onDemoClosedSlot(int result);
    void onClearPromptInfoSlot(const QString& text);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void layoutDialog();
    void onScreenNumberEntered(const QString& screenNumber);
    void prepareMediaShow();
    void startListen(const QString& screenNumber, bool takeOver);
    // Ends the show on the service without touching the windows (after a failed connection).
    void closeOnService();
    // Sends the close request; |cleanup|: only the service's side, the windows stay as they are.
    void sendClose(bool cleanup);
    void switchDisplayMode();
    void restoreDisplayMode();
    void setPrompt(const QString& text);
    QPixmap blurredDesktop() const;

    ScreenShareServices m_services;
    std::shared_ptr<DemoSpeakHandler> m_createRequest;
    std::shared_ptr<DemoListenHandler> m_listenRequest;
    std::shared_ptr<DemoCloseHandler> m_closeRequest;
    bool m_closeIsCleanup = false;
    kdMediaShowThread* m_worker = nullptr;  // lives in m_thread
    QThread* m_thread = nullptr;
    kdDeviceContrStrip m_strip;
    QString m_userIdText;
    QString m_screenNumber;
    QString m_streamId;
    DemoInfo m_demo;
    bool m_demoOpen = false;  // created on the service and not closed yet
    int m_savedWidth = 0;
    int m_savedHeight = 0;
    bool m_modeSwitched = false;

    QLineEdit* m_lineEdit = nullptr;
    QLabel* m_labelPrompt = nullptr;
    QLabel* m_lineEditLabel = nullptr;
    QToolButton* m_hideButton = nullptr;
};
