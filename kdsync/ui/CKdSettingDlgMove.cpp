#include "kdsync/ui/CKdSettingDlg.h"

void CKdSettingDlg::moveSyncPath() {}
void CKdSettingDlg::onUserCancel() {}
void CKdSettingDlg::readyForMovingRootDirSlot() {}
bool CKdSettingDlg::chooseNewRootDir() {
    return false;
}
void CKdSettingDlg::finishMove(int) {}
