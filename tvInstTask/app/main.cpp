// tvInstTask <shell extension library> [/u]: the installer's task program (no window, no output).

#include <QCoreApplication>
#include <QStringList>

#include "tvInstTask/InstallTask.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    return kdinst::runInstallTask(app.arguments().mid(1), kdinst::defaultEnvironment());
}
