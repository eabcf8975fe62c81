#include "kdtvsdk/AsyncHandler.h"

AsyncHandler::AsyncHandler(char* buffer) : QObject(nullptr), m_buffer(buffer) {}

AsyncHandler::~AsyncHandler() {
    m_buffer = nullptr;
    m_buffMaxSize = 0;
}

void AsyncHandler::onProgressNotify(qint64, qint64) {}

qint64 AsyncHandler::tuid() {
    return 0;
}

int AsyncHandler::cmd() {
    return -1;
}

char* AsyncHandler::getPostData() {
    return m_buffer;
}
