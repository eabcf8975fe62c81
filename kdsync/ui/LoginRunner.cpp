/*
 * Runs one login on a pool thread and posts its outcome to the thread of qApp, where |done| is
 * called.
 */
#include "kdsync/ui/LoginRunner.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>

#include "kdtvsdk/TervioAPI.h"
#include "platform/base/SignalStack.h"

void startLogin(QObject* context, const QString& account, const QString& password,
                std::function<void(const LoginOutcome&)> done) {
    QPointer<QObject> guard(context);
    QThreadPool::globalInstance()->start([guard, account, password, done]() {
        kdsys::ensureSignalStack();
        LoginOutcome out;
        out.userName = account;
        out.result = TervioAPI::getInstance().loginWithinOpenSDK(account, password, QStringLiteral("ALL"),
                                                                 QString(), out.features, out.accessToken,
                                                                 out.refreshToken, out.userId, out.errorText);
        // Success without a user id becomes a failure, and the tokens are cleared so that no
        // caller can go on with them.
        if (out.result == 0 && out.userId == 0) {
            out.result = -1;
            out.accessToken.clear();
            out.refreshToken.clear();
            out.errorText = QStringLiteral("账号信息错误");
        }
        // The guard is tested in the GUI thread, so a context living there cannot vanish between
        // the test and the call.
        QMetaObject::invokeMethod(
            qApp,
            [guard, done, out]() {
                if (guard)
                    done(out);
            },
            Qt::QueuedConnection);
    });
}
