/*
 * Gives board tests a failure as text they can compare, and a wait for attachment.
 */
#include "testing/BoardTest.h"

#include "contract/CommonIds.h"
#include "contract/Error.h"

#include <QTest>

#include <gtest/gtest.h>

namespace kavlet::testing {

QString failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const DeviceError& e) {
        return e.description();
    }
    return QStringLiteral("no failure");
}

void openBoard(sim::SimulatedBoard& board) {
    board.setAttachDelay(0);
    board.call(CommonIds::Open, {});
    // A timeout ends only this helper; the test that called it runs on.
    ASSERT_TRUE(QTest::qWaitFor([&] { return board.isAttached(); }, 3000));
}

} // namespace kavlet::testing
