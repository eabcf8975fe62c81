// The yes/no message box of the application object.

#include <QPushButton>

#include "kdsync/core/CKdCore.h"
#include "kdsync/core/tray/TrayArtwork.h"

// Asks a question in a modal box and blocks in exec() until it is answered; only a click on the
// yes button returns true, and Escape picks the lone NoRole button, giving false.
bool CKdCore::showMessageBox(const QString& title, const QString& text, QMessageBox::Icon icon,
                             const QString& yesText, const QString& noText) {
    QMessageBox box;
    box.setWindowTitle(title);
    box.setText(text);
    box.setWindowIcon(TrayArtwork::icon(QStringLiteral("logo.png")));
    box.setIcon(icon);
    QPushButton* yes = box.addButton(yesText, QMessageBox::YesRole);
    box.addButton(noText, QMessageBox::NoRole);
    box.exec();
    return box.clickedButton() == yes;
}
