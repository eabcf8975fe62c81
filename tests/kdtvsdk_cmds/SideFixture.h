#pragma once

// Helpers of the tests of the feedback, behaviour, plug-in and screen-sharing requests.

#include <QJsonArray>
#include <QJsonObject>
#include <QPair>
#include <QSignalSpy>
#include <QVector>

#include <memory>

#include "CmdFixture.h"
#include "common/support/FreshClock.h"

namespace kdcmdtest {

class SideTest : public CmdTest {
protected:
    // The first argument of the one emission of |spy| (a result code); fails the test on a
    // time-out.
    static int resultOf(QSignalSpy& spy) {
        if (spy.isEmpty() && !spy.wait(30000)) {
            ADD_FAILURE() << "no signal";
            return 1;
        }
        EXPECT_EQ(1, spy.count());
        return spy.at(0).at(0).toInt();
    }

    // A canned reply of a form page, in place of devcloud's own.
    void cannedPage(const QString& path, const QByteArray& body) {
        int status = 0;
        cloud.control("POST", QStringLiteral("/_control/pages"),
                      {{"path", path}, {"body", QString::fromUtf8(body)}, {"checkToken", false}}, &status);
        ASSERT_EQ(200, status);
    }
    void clearPages() { cloud.control("DELETE", QStringLiteral("/_control/pages")); }

    QJsonObject controlGet(const QString& path) { return cloud.control("GET", path).object(); }
    void controlPost(const QString& path, const QJsonObject& body) {
        int status = 0;
        cloud.control("POST", path, body, &status);
        ASSERT_EQ(200, status) << path.toStdString();
    }

    // The log entries of the page |path|, oldest first.
    QJsonArray requestsOfPage(const QString& path) {
        QJsonArray out;
        for (const QJsonValue& v : cloud.requests()) {
            if (v.toObject().value(QStringLiteral("path")).toString() == path) {
                out.append(v);
            }
        }
        return out;
    }
    // The raw form fields of a page request as devcloud split them (values still encoded).
    static QVector<QPair<QString, QString>> fieldsOf(const QJsonValue& entry) {
        QVector<QPair<QString, QString>> out;
        for (const QJsonValue& f : entry.toObject().value(QStringLiteral("fields")).toArray()) {
            out.append(qMakePair(f.toArray().at(0).toString(), f.toArray().at(1).toString()));
        }
        return out;
    }

    // A clock far ahead of any earlier token refresh of this process, so that the refresh guard
    // lets one refresh pass; installed until the test ends.
    void allowOneRefresh() { m_clock = std::make_unique<kdtest::FreshClock>(); }
    void TearDown() override {
        m_clock.reset();
        CmdTest::TearDown();
    }

private:
    std::unique_ptr<kdtest::FreshClock> m_clock;
};

}  // namespace kdcmdtest
