#pragma once

// System-wide hot keys. The key codes and modifier bits are the system's own: modifiers 2 control,
// 1 alt, 4 shift, 8 the logo key; keys as in the hot-key table of the controller (0x70 F1 ...).

#include <QObject>
#include <QString>

class HotKeyRegistrar : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~HotKeyRegistrar() override = default;

    // Registers |id| for the combination; false with a reason when it cannot be had (unknown key,
    // key 0, or another program holds the combination).
    virtual bool registerHotKey(int id, unsigned modifiers, unsigned virtualKey, QString* error) = 0;
    virtual void unregisterHotKey(int id) = 0;

signals:
    void hotKeyPressed(int id);
};
