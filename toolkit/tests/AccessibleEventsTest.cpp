// What a screen reader is told as controls change, with accessibility on: ctest runs these on
// an AT-SPI bus of their own (scripts/with-accessibility-bus); without one they are skipped.
#include "toolkit/Form.h"
#include "toolkit/Widgets.h"

#include <QAccessible>
#include <QElapsedTimer>
#include <QTest>

#include <gtest/gtest.h>

namespace {

struct TextEvents {
    static inline QObject* watched = nullptr;
    static inline int count = 0;
    static void handle(QAccessibleEvent* event) {
        const QAccessible::Event type = event->type();
        if (event->object() == watched &&
            (type == QAccessible::TextUpdated || type == QAccessible::TextInserted ||
             type == QAccessible::TextRemoved))
            ++count;
    }
};

// A box showing a reading eleven times a second, focused for review: each change a screen
// reader is told of, it reads out, so the box tells of the text at most about once a second,
// and tells the last one.
TEST(AccessibleEvents, AFocusedStreamingBoxTellsItsTextAtMostOnceASecond) {
    if (!qEnvironmentVariableIsSet("KAVLET_ACCESSIBILITY_BUS"))
        GTEST_SKIP() << "needs an accessibility bus (scripts/with-accessibility-bus)";
    // The bridge turns accessibility on once the bus has answered.
    ASSERT_TRUE(QTest::qWaitFor([] { return QAccessible::isActive(); }, 5000))
        << "accessibility did not turn on on the accessibility bus";
    ui::Form form{"test"};
    form.setClientSize(5790, 3000);
    auto* box = ui::place(new ui::TextBox("box", &form), 360, 240, 1695, 285);
    box->setLocked(true);
    form.show();
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    box->setFocus();
    box->setText("0.000");
    QTest::qWait(200);
    TextEvents::watched = box;
    TextEvents::count = 0;
    QAccessible::installUpdateHandler(&TextEvents::handle);
    QElapsedTimer time;
    time.start();
    int reading = 0;
    while (time.elapsed() < 2500) {
        box->setText(QString::number(++reading));
        QTest::qWait(90);
    }
    const int duringStream = TextEvents::count;
    QTest::qWait(1100);
    QAccessible::installUpdateHandler(nullptr);
    // At most a tell a second, each a removal and an insertion (or one update).
    EXPECT_LE(duringStream, 2 * 4);
    EXPECT_GE(duringStream, 2);
    EXPECT_EQ(box->QLineEdit::text(), QString::number(reading));
}

} // namespace
