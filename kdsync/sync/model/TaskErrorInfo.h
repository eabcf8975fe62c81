#pragma once

#include <QString>
#include <QtGlobal>

// Travels with the task processor's error signal for a full local disk (-14): the processor
// fills it, the sync error handling reads and deletes it.
struct TaskErrorInfo {
    qint64 requiredBytes = 0;  // from the task's getRequiredSpace
    QString message;           // the text for the user
};
