/*
 * Checks value conversion, the dispatch tables, and device objects driven by a scripted backend.
 * The device tests follow one path: Controls::Add makes the object as a child of a window, the
 * test sets values or raises events on the board of the same name, and flushEvents runs the queue
 * so that signals arrive. Signal checks made before that flush therefore expect nothing.
 */
#include "contract/CommonIds.h"
#include "contract/Controls.h"
#include "contract/Convert.h"
#include "contract/KavletSpatial.h"
#include "contract/KavletStepper.h"
#include "testing/ScriptedBackend.h"
#include "testing/WindowTest.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <limits>

namespace {

using kavlet::testing::flushEvents;

TEST(Conversion, NumbersConvertAndTextDoesNot) {
    EXPECT_EQ(kavlet::asInt32(QVariant(42)), 42);
    EXPECT_EQ(kavlet::asInt32(QVariant(42.0)), 42);
    // Conversion to int32 must be exact: 2.5 has a fraction and 3e9 is above the maximum of
    // 2147483647, whereas 42.0 is whole and passes.
    EXPECT_EQ(kavlet::asInt32(QVariant(2.5)), std::nullopt);
    EXPECT_EQ(kavlet::asInt32(QVariant(3e9)), std::nullopt);
    EXPECT_EQ(kavlet::asInt32(QVariant("42")), std::nullopt);
    EXPECT_EQ(kavlet::asInt32(QVariant()), std::nullopt);
    EXPECT_EQ(kavlet::asDouble(QVariant(7)), 7.0);
    EXPECT_EQ(kavlet::asDouble(QVariant(std::numeric_limits<double>::quiet_NaN())), std::nullopt);
    // A bool is not taken as a number, though asBool below does take the number 0.
    EXPECT_EQ(kavlet::asDouble(QVariant(true)), std::nullopt);
    EXPECT_EQ(kavlet::asBool(QVariant(true)), true);
    EXPECT_EQ(kavlet::asBool(QVariant(0)), false);
    EXPECT_EQ(kavlet::asBool(QVariant("True")), std::nullopt);
    EXPECT_EQ(kavlet::asText(QVariant("name")), QString("name"));
    EXPECT_EQ(kavlet::asText(QVariant(5)), std::nullopt);
}

TEST(DispatchTables, IdsAreUniqueWithinEveryClass) {
    for (const kavlet::ClassInfo* cls : kavlet::deviceClasses()) {
        QSet<int> ids;
        for (const auto& member : cls->members) {
            EXPECT_FALSE(ids.contains(member.dispid)) << member.dispid;
            ids.insert(member.dispid);
        }
        // Common ids are tested against the class's own: findMember searches own members first, so
        // a clash would make the common member unreachable by id.
        for (const auto& member : kavlet::commonMembers())
            EXPECT_FALSE(ids.contains(member.dispid))
                << kavlet::toQString(cls->className).toStdString() << " " << member.dispid;
        // Compares addresses, so the lookup has to return the same ClassInfo object, not an equal
        // copy.
        EXPECT_EQ(kavlet::classByProgId(kavlet::toQString(cls->progId)), cls);
    }
    EXPECT_EQ(kavlet::findMember(kavlet::KavletStepper::info(), 270)->name, "VelocityMax");
    // SetOpenFlag is not in the stepper's own table, so this search goes on to the common one.
    EXPECT_EQ(kavlet::findMember(kavlet::KavletStepper::info(), "SetOpenFlag")->dispid, 531);
}

class DeviceObject : public ::testing::Test {
protected:
    void SetUp() override {
        stepper = kavlet::Controls::Add<kavlet::KavletStepper>("KavletCOM.KavletStepper", "Stepper",
                                                               &window);
    }
    kavlet::testing::ScriptedBoard& board() { return backend.board("Stepper"); }

    // Must stay declared before window: members are destroyed in reverse order, so window goes
    // first and deletes its child stepper while the backend still exists.
    kavlet::testing::ScriptedBackend backend;
    QObject window;
    kavlet::KavletStepper* stepper = nullptr;
};

TEST_F(DeviceObject, IsAChildOfTheWindowNamedByItsControlName) {
    EXPECT_EQ(stepper->parent(), &window);
    EXPECT_EQ(stepper->objectName(), "Stepper");
    // The type asks for a stepper while the id names a servo; the mismatch has to throw rather
    // than yield a wrongly typed object.
    EXPECT_THROW(
        kavlet::Controls::Add<kavlet::KavletStepper>("KavletCOM.KavletServo", "x", &window),
        kavlet::DeviceError);
}

TEST_F(DeviceObject, CallsGoByDispatchIdAndValuesComeBackTyped) {
    board().setAttached(true);
    // Stored as an int and read below as 100000.0, so the conversion to double is exercised as
    // well.
    board().set("VelocityMax[0]", 100000);
    board().set("DeviceName", "Kavlet Bipolar Drive Single-Axis");
    EXPECT_EQ(stepper->VelocityMax(0), 100000.0);
    EXPECT_EQ(stepper->DeviceName(), "Kavlet Bipolar Drive Single-Axis");
    stepper->setTargetPosition(0, -250);
    const auto& log = backend.calls();
    // Two reads and one put; setting values on the board is not logged. Being an ASSERT, it ends
    // the test before log[2] could be read from a shorter log.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].dispid, 270);
    EXPECT_EQ(log[0].index, 0);
    EXPECT_EQ(log[1].dispid, kavlet::CommonIds::DeviceName);
    EXPECT_EQ(log[1].index, std::nullopt);
    EXPECT_EQ(log[2].op, "put");
    EXPECT_EQ(log[2].dispid, 257);
    EXPECT_EQ(log[2].value, QVariant(-250));
}

TEST_F(DeviceObject, AValueOfTheWrongTypeIsADeviceErrorNamingTheMember) {
    board().setAttached(true);
    board().set("MotorCount", "one");
    board().set("Stopped", 2.5);
    try {
        stepper->MotorCount();
        FAIL() << "no failure";
    } catch (const kavlet::DeviceError& e) {
        EXPECT_EQ(e.source(), "KavletCOM.KavletStepper");
        EXPECT_TRUE(e.description().contains("MotorCount")) << e.description().toStdString();
    }
    EXPECT_TRUE(stepper->Stopped(0)); // a non-zero number is true
}

TEST_F(DeviceObject, EventsArriveThroughTheEventLoopOnly) {
    QSignalSpy attach(stepper, &kavlet::KavletStepper::OnAttach);
    QSignalSpy position(stepper, &kavlet::KavletStepper::OnPositionChange);
    board().attach();
    board().raise("OnPositionChange", {0, 1500});
    EXPECT_EQ(attach.count(), 0);
    EXPECT_EQ(position.count(), 0);
    flushEvents();
    EXPECT_EQ(attach.count(), 1);
    ASSERT_EQ(position.count(), 1);
    EXPECT_EQ(position[0][1].toInt(), 1500);
}

TEST_F(DeviceObject, EventsWithBadArgumentsOrUnknownNamesBecomeErrorEvents) {
    QSignalSpy errors(stepper, &kavlet::KavletStepper::OnError);
    QSignalSpy position(stepper, &kavlet::KavletStepper::OnPositionChange);
    // In turn: text where an Int32 belongs, a missing second argument, and an event that neither
    // the stepper's table nor the common one lists.
    board().raise("OnPositionChange", {0, "far"});
    board().raise("OnPositionChange", {0});
    board().raise("OnSamplesReady", {});
    flushEvents();
    EXPECT_EQ(position.count(), 0);
    ASSERT_EQ(errors.count(), 3);
    EXPECT_TRUE(errors[2][0].toString().contains("OnSamplesReady"));
}

TEST_F(DeviceObject, NoEventReachesAnObjectThatIsGone) {
    board().attach(); // queued for the object about to go
    delete stepper;
    // A new object on the same board gets only what is raised after it was made.
    auto* again =
        kavlet::Controls::Add<kavlet::KavletStepper>("KavletCOM.KavletStepper", "Stepper", &window);
    // Connected before the flush, so this spy would see the old attach if the queued event were
    // handed to the new object.
    QSignalSpy attach(again, &kavlet::KavletStepper::OnAttach);
    QSignalSpy detach(again, &kavlet::KavletStepper::OnDetach);
    flushEvents();
    EXPECT_EQ(attach.count(), 0);
    // Shows that the new object does receive events, so the zero above does not come from a dead
    // connection.
    board().raise("OnDetach");
    flushEvents();
    EXPECT_EQ(detach.count(), 1);
}

TEST(SpatialEvent, SamplesTravelWithTheirCount) {
    kavlet::testing::ScriptedBackend backend;
    QObject window;
    auto* spatial =
        kavlet::Controls::Add<kavlet::KavletSpatial>("KavletCOM.KavletSpatial", "spatial", &window);
    kavlet::SpatialSamples delivered;
    int count = 0;
    QObject::connect(spatial, &kavlet::KavletSpatial::OnSamplesReady, &window,
                     [&](const kavlet::SpatialSamples& samples, int n) {
                         delivered = samples;
                         count = n;
                     });
    // Value-initialised, so the fields not set below are zero.
    kavlet::SpatialSample sample{};
    sample.accel[2] = 1.0;
    sample.stampSeconds = 3;
    sample.stampMicros = 500;
    // fromValue wraps the whole list into one argument; the 1 after it is the separate count.
    backend.board("spatial").raise("OnSamplesReady",
                                   {QVariant::fromValue(kavlet::SpatialSamples{sample}), 1});
    flushEvents();
    ASSERT_EQ(delivered.size(), 1);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(delivered[0].accel[2], 1.0);
    EXPECT_EQ(delivered[0].stampMicros, 500);
}

} // namespace
