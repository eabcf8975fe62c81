#pragma once

#include <QMetaType>

// How serious a condition that the client shows is: a warning leaves the sync running, an error
// stops it until the condition has gone.
enum ErrLevel { ErrLevelNone = 0, ErrLevelWarning = 1, ErrLevelError = 2 };
Q_DECLARE_METATYPE(ErrLevel)
