#pragma once

#include <QDialog>
#include <QUrl>

#include "kdsync/kdsync_global.h"

class QLabel;
class QPushButton;

// The About dialog. The core makes it once and shows it again on each request.
class KDSYNC_EXPORT kdaboutterviodlg : public QDialog {
    Q_OBJECT
public:
    // |homePage| and |termsPage| are the service's pages the two links lead to. |parent| is not
    // used: the dialog is a top-level window.
    explicit kdaboutterviodlg(const QUrl& homePage = QUrl(), const QUrl& termsPage = QUrl(),
                              QWidget* parent = nullptr);
    ~kdaboutterviodlg() override;

    // Shows, raises and activates the dialog (window-modal).
    void showAndRaise();

    QPushButton* okButton() const { return m_okButton; }
    QLabel* linkLabel() const { return m_link; }
    QLabel* termsLabel() const { return m_termsLink; }

public slots:
    void onOk();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPushButton* m_okButton;
    QLabel* m_link;
    QLabel* m_termsLink;
};
