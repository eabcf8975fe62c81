// The core's services (crash reports, update checker, network-disk shares, feedback): made at
// the start of run with the core's own configuration file, package folder and database.

#include "kdsync/core/CKdCore.h"
#include "kdsync/ui/UiPrompter.h"

void CKdCore::makeServices() {
    if (m_services) {
        return;
    }
    CoreServicesOptions options = m_options.services;
    if (options.update.configFile.isEmpty()) {
        options.update.configFile = m_options.configFile;
    }
    if (options.update.packageFolder.isEmpty()) {
        options.update.packageFolder = installerFolder();
    }
    if (!options.update.db) {
        options.update.db = db();
    }
    if (!options.netdisk.db) {
        options.netdisk.db = db();
    }
    m_services = std::make_unique<CoreServices>(options, prompter());
    m_services->installCrashHandler();
}
