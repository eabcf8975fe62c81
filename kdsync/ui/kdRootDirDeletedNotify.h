#pragma once

#include <QDialog>

#include "kdsync/kdsync_global.h"

class QLabel;
class QPushButton;
class QTextEdit;

// The notice that the sync folder was moved away or deleted. exec(): Accepted for "退出" (the
// client quits), kReloginChosen for "重新登录" (log off for a new login), Rejected for the close
// button and Escape (nothing chosen: the client goes on waiting for the folder).
class KDSYNC_EXPORT kdRootDirDeletedNotify : public QDialog {
    Q_OBJECT
public:
    static constexpr int kReloginChosen = 2;

    // |rootPath| is shown verbatim in the notice. |parent| is not used: the notice is a
    // top-level window.
    explicit kdRootDirDeletedNotify(const QString& rootPath, QWidget* parent = nullptr);
    ~kdRootDirDeletedNotify() override;

    // The notice's text for |rootPath|: put the folder back, the client resumes by itself.
    static QString noticeText(const QString& rootPath);
    // All of the notice in one text (headline, what to do either way), for a message box.
    static QString questionText(const QString& rootPath);

    QPushButton* exitButton() const { return m_exitButton; }
    QPushButton* reloginButton() const { return m_reloginButton; }
    QTextEdit* textNofity() const { return m_textNofity; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPushButton* m_exitButton;
    QPushButton* m_reloginButton;
    QTextEdit* m_textNofity;
};
