#include "ScreenShareResources.h"

#include <QtGlobal>

#include <mutex>

static void registerScreenShareResources() {
    Q_INIT_RESOURCE(screenshare);
}

namespace screenshare {

void initResources() {
    static std::once_flag once;
    std::call_once(once, registerScreenShareResources);
}

}  // namespace screenshare
