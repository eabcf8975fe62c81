#pragma once

#include <QObject>

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/errors/ErrLevel.h"

class CSyncErr;

// Keeps at most one error object alive, at the level it was reported with, and turns its end into
// errSolvedF (error level) or errSolvedC (warning level). An error replaces a warning; a warning
// never replaces an error; a second object of the current level is dropped.
class KDSYNC_EXPORT CErrManager : public QObject {
    Q_OBJECT
public:
    explicit CErrManager(QObject* parent = nullptr);
    ~CErrManager() override;

    // Takes |err| at |level| (ErrLevel): true when it became the current object, which then polls
    // once a second without a time limit; false when it was dropped (and deleted later).
    bool report(CSyncErr* err, int level);

    CSyncErr* current() const { return m_current; }
    int level() const { return m_level; }

signals:
    void errSolvedF();
    void errSolvedC();
    void abort(ErrLevel level);

public slots:
    void solved();
    // Ends the current object silently when it is of |level|.
    void onAbort(ErrLevel level);

private:
    CSyncErr* m_current = nullptr;
    int m_level = ErrLevelNone;
};
