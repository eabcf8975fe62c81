/*
 * Forwards the result code of a finished quota request unchanged to whoever is connected to its
 * signal.
 */
#include "kdsync/core/MyQuotaInfoHandler.h"

MyQuotaInfoHandler::MyQuotaInfoHandler(qint64 userId, bool specify)
    : CAsyncGetQuotaInfoHander(userId, specify) {}

MyQuotaInfoHandler::~MyQuotaInfoHandler() = default;

void MyQuotaInfoHandler::OnCallback(int result) {
    emit quotaInfoSignal(result);
}
