#pragma once

// The steps of a random walk of a sync folder's life, as text short enough to replay by hand:
// "add d1/f3.txt 1200; srm d2; kill; start; quiet". Spaces, ';' and '%' in a path are written %20,
// %3B and %25.

#include <QString>
#include <QStringList>
#include <vector>

namespace kdtest {

struct WalkStep {
    QString op;
    QStringList args;

    QString text() const {
        QStringList words{op};
        for (const QString& a : args) {
            words << QString(a).replace('%', "%25").replace(' ', "%20").replace(';', "%3B");
        }
        return words.join(' ');
    }

    static WalkStep parse(const QString& text) {
        QStringList words = text.split(' ', Qt::SkipEmptyParts);
        WalkStep step;
        if (!words.isEmpty()) {
            step.op = words.takeFirst();
        }
        for (const QString& w : words) {
            step.args << QString(w).replace("%20", " ").replace("%3B", ";").replace("%25", "%");
        }
        return step;
    }
};

inline QString walkText(const std::vector<WalkStep>& steps) {
    QStringList parts;
    for (const WalkStep& s : steps) {
        parts << s.text();
    }
    return parts.join("; ");
}

inline std::vector<WalkStep> parseWalk(const QString& text) {
    std::vector<WalkStep> steps;
    for (const QString& part : text.split(';', Qt::SkipEmptyParts)) {
        const WalkStep step = WalkStep::parse(part.trimmed());
        if (!step.op.isEmpty()) {
            steps.push_back(step);
        }
    }
    return steps;
}

}  // namespace kdtest
