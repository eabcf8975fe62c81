/*
 * Checks how a TooltipHelper composes the text it emits, and that its stored detail stays well
 * formed while two threads set and clear it.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <thread>

#include "kdsync/core/TooltipHelper.h"

TEST(TooltipHelper, ComposesHeaderTextAndDetail) {
    TooltipHelper tips;
    QSignalSpy shown(&tips, &TooltipHelper::showTooltipSignal);
    const QString header = QStringLiteral("Tervio  1.3.3\n\n");

    tips.showTooltip("a");
    // Setting a detail also emits: this is the second of the five signals, and its "\nD" is kept
    // and appended to the later "c".
    tips.setDetail("b", "\nD");
    tips.showTooltip("c");
    tips.showTooltipWithoutDetail("d");
    tips.clearDetail();
    tips.showTooltip("e");

    ASSERT_EQ(shown.count(), 5);  // clearDetail shows nothing
    EXPECT_EQ(shown[0][0].toString(), header + "a");
    EXPECT_EQ(shown[1][0].toString(), header + "b\nD");
    EXPECT_EQ(shown[2][0].toString(), header + "c\nD");
    EXPECT_EQ(shown[3][0].toString(), header + "d");
    EXPECT_EQ(shown[4][0].toString(), header + "e");
}

TEST(TooltipHelper, DetailSurvivesWritersOnSeveralThreads) {
    TooltipHelper tips;
    std::thread a([&]() {
        for (int i = 0; i < 2000; ++i) {
            tips.setDetail("t", QString("detail-%1").arg(i));
        }
    });
    std::thread b([&]() {
        for (int i = 0; i < 2000; ++i) {
            tips.clearDetail();
            tips.showTooltip("x");
        }
    });
    a.join();
    b.join();
    const QString last = tips.detail();
    // The interleaving decides whether a set or a clear came last, so both outcomes are accepted.
    EXPECT_TRUE(last.isEmpty() || last.startsWith("detail-"));
}
