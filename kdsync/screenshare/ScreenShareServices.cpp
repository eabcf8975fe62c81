#include "ScreenShareServices.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>

const char* const MessageBoxPrompter::kQuestionBoxProperty = "kdQuestionBox";

namespace {

// A box shown without a modal loop that deletes itself when closed; |answered| gets whether
// |yes| was clicked, from the event loop after the box closed, while |context| exists.
QMessageBox* openBox(QMessageBox::Icon icon, const QString& text, QMessageBox::StandardButtons buttons,
                     QMessageBox::StandardButton yes, QObject* context,
                     ScreenSharePrompter::Answer answered) {
    auto* box = new QMessageBox(icon, QStringLiteral("提示"), text, buttons);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    box->setProperty(MessageBoxPrompter::kQuestionBoxProperty, true);
    if (answered) {
        QObject* receiver = context ? context : QCoreApplication::instance();
        QPointer<QObject> guard(receiver);
        QObject::connect(box, &QDialog::finished, receiver, [box, yes, guard, answered]() {
            const bool agreed = box->clickedButton() && box->standardButton(box->clickedButton()) == yes;
            QMetaObject::invokeMethod(
                guard.data(),
                [guard, answered, agreed]() {
                    if (guard)
                        answered(agreed);
                },
                Qt::QueuedConnection);
        });
    }
    box->show();
    box->raise();
    box->activateWindow();
    return box;
}

}  // namespace

void MessageBoxPrompter::confirmReplace(QObject* context, Answer answered) {
    QMessageBox* box =
        openBox(QMessageBox::Warning,
                QStringLiteral("当前已有屏幕共享演示，点击OK将关闭当前共享，开始新的共享演示！"),
                QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Ok, context, std::move(answered));
    // No default button: Return alone must not end the running show.
    for (QAbstractButton* b : box->buttons()) {
        if (auto* push = qobject_cast<QPushButton*>(b)) {
            push->setAutoDefault(false);
            push->setDefault(false);
        }
    }
}

void MessageBoxPrompter::confirmWebShow(const QString& request, const QString& screen, QObject* context,
                                        Answer answered) {
    QMessageBox* box =
        openBox(QMessageBox::Question,
                QStringLiteral("网页请求共享你的屏幕：%1\n\n请求信息：\n%2\n\n是否开始屏幕共享演示？")
                    .arg(screen, request),
                QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes, context, std::move(answered));
    box->setTextFormat(Qt::PlainText);
    box->setDefaultButton(QMessageBox::No);
}

void MessageBoxPrompter::warnStreamFailed() {
    openBox(QMessageBox::Warning, QStringLiteral("无法成功连接云演示服务，请重试！"), QMessageBox::Ok,
            QMessageBox::Ok, nullptr, nullptr);
}

QSize FixedDisplayModes::currentSize() {
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->size() : QSize();
}
