#pragma once

#include <QtGlobal>

// Environment defaults of every test program: the source and build folders (fixtures find the
// devcloud binary and test data through them) and the offscreen platform for widgets.
inline void kdSetTestEnvironmentDefaults() {
    if (qEnvironmentVariableIsEmpty("KD_SOURCE_DIR"))
        qputenv("KD_SOURCE_DIR", KD_SOURCE_DIR_DEFAULT);
    if (qEnvironmentVariableIsEmpty("KD_BINARY_DIR"))
        qputenv("KD_BINARY_DIR", KD_BINARY_DIR_DEFAULT);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}
