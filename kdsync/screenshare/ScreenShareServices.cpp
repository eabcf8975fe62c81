#include "ScreenShareServices.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>

bool MessageBoxPrompter::confirmReplace() {
    QMessageBox box(QMessageBox::Warning, QStringLiteral("提示"),
                    QStringLiteral("当前已有屏幕共享演示，点击OK将关闭当前共享，开始新的共享演示！"),
                    QMessageBox::Ok | QMessageBox::Cancel);
    // No default button: Return alone must not end the running show.
    for (QAbstractButton* b : box.buttons()) {
        if (auto* push = qobject_cast<QPushButton*>(b)) {
            push->setAutoDefault(false);
            push->setDefault(false);
        }
    }
    return box.exec() == QMessageBox::Ok;
}

bool MessageBoxPrompter::confirmWebShow(const QString& request, const QString& screen) {
    QMessageBox box(QMessageBox::Question, QStringLiteral("提示"),
                    QStringLiteral("网页请求共享你的屏幕：%1\n\n请求信息：\n%2\n\n是否开始屏幕共享演示？")
                        .arg(screen, request),
                    QMessageBox::Yes | QMessageBox::No);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

void MessageBoxPrompter::warnStreamFailed() {
    QMessageBox box(QMessageBox::Warning, QStringLiteral("提示"),
                    QStringLiteral("无法成功连接云演示服务，请重试！"), QMessageBox::Ok);
    box.exec();
}

QSize FixedDisplayModes::currentSize() {
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->size() : QSize();
}
