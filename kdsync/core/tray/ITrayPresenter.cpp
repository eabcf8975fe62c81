/*
 * Gives both tray interfaces out-of-line destructors, plus the presenter's plain QObject
 * constructor.
 */
#include "kdsync/core/tray/ITrayPresenter.h"

#include "kdsync/core/tray/ICoreTrayHost.h"

ITrayPresenter::ITrayPresenter(QObject* parent) : QObject(parent) {}

ITrayPresenter::~ITrayPresenter() = default;

ICoreTrayHost::~ICoreTrayHost() = default;
