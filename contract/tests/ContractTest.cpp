#include "contract/CommonIds.h"
#include "contract/Controls.h"
#include "contract/Convert.h"
#include "contract/KavletSpatial.h"
#include "contract/KavletStepper.h"
#include "testing/ScriptedBackend.h"
#include "testing/WindowTest.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace {

using kavlet::testing::flushEvents;

// What a get gives, the member's type, and what the window gets (invalid: "Type mismatch").
struct ConversionCase {
    QVariant given;
    kavlet::ValueType type;
    QVariant expected;
};

TEST(Conversion, ValuesConvertAsTheWindowsSayOrNotAtAll) {
    using kavlet::ValueType;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    const ConversionCase cases[] = {
        // To a 32-bit integer: R(x), a half to the even neighbour.
        {42, ValueType::Int32, 42},
        {42.0, ValueType::Int32, 42},
        {1111.5, ValueType::Int32, 1112},
        {2.5, ValueType::Int32, 2},
        {3.5, ValueType::Int32, 4},
        {-2.5, ValueType::Int32, -2},
        {0.4, ValueType::Int32, 0},
        {0.6, ValueType::Int32, 1},
        {-0.5, ValueType::Int32, 0},
        {2147483647.4, ValueType::Int32, 2147483647},
        {-2147483648.5, ValueType::Int32, -2147483647 - 1},
        {2147483647.5, ValueType::Int32, {}},
        {3e9, ValueType::Int32, {}},
        {QVariant::fromValue<qlonglong>(1LL << 40), ValueType::Int32, {}},
        {QVariant::fromValue<qulonglong>(7), ValueType::Int32, 7},
        {nan, ValueType::Int32, {}},
        {infinity, ValueType::Int32, {}},
        {"42", ValueType::Int32, {}},
        {true, ValueType::Int32, {}},
        {QVariant(), ValueType::Int32, {}},
        // To a double.
        {7, ValueType::Double, 7.0},
        {0.125, ValueType::Double, 0.125},
        {nan, ValueType::Double, {}},
        {-infinity, ValueType::Double, {}},
        {true, ValueType::Double, {}},
        {"0.5", ValueType::Double, {}},
        // To a Boolean: zero or not.
        {true, ValueType::Bool, true},
        {0, ValueType::Bool, false},
        {0.25, ValueType::Bool, true},
        {-1, ValueType::Bool, true},
        {nan, ValueType::Bool, {}},
        {"True", ValueType::Bool, {}},
        // To text: the default number-to-text conversion.
        {"name", ValueType::Text, QString("name")},
        {"", ValueType::Text, QString("")},
        {42, ValueType::Text, QString("42")},
        {3.25, ValueType::Text, QString("3.25")},
        {-10.0, ValueType::Text, QString("-10")},
        {0.1 + 0.2, ValueType::Text, QString("0.3")},
        {1e20, ValueType::Text, QString("1E+20")},
        {QVariant::fromValue<qlonglong>(1LL << 40), ValueType::Text, QString("1099511627776")},
        {nan, ValueType::Text, {}},
        {true, ValueType::Text, {}},
        {QVariant(), ValueType::Text, {}},
    };
    for (const auto& [given, type, expected] : cases) {
        const QVariant converted = kavlet::convertTo(type, given);
        EXPECT_EQ(converted, expected)
            << given.toString().toStdString() << " (" << given.typeName() << ") to "
            << kavlet::typeName(type) << " gave " << converted.toString().toStdString();
        if (expected.isValid()) {
            EXPECT_EQ(converted.typeId(), expected.typeId()) << kavlet::typeName(type);
        }
    }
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

TEST_F(DeviceObject, ReadsConvertOrFailWithTheMismatchNamingMemberAndType) {
    board().setAttached(true);
    board().set("MotorCount", 2.5);
    board().set("SerialNumber", 1111.5);
    board().set("DeviceName", 3.25);
    board().set("DeviceVersion", "new");
    EXPECT_EQ(stepper->MotorCount(), 2);
    EXPECT_EQ(stepper->SerialNumber(), 1112);
    EXPECT_EQ(stepper->DeviceName(), "3.25");
    const auto mismatchOf = [](const std::function<void()>& read) {
        try {
            read();
        } catch (const kavlet::DeviceError& e) {
            return e.description();
        }
        return QString("no failure");
    };
    EXPECT_EQ(mismatchOf([&] { stepper->DeviceVersion(); }),
              "Type mismatch: DeviceVersion did not give a 32-bit integer");
    board().set("SerialNumber", 5e9);
    EXPECT_EQ(mismatchOf([&] { stepper->SerialNumber(); }),
              "Type mismatch: SerialNumber did not give a 32-bit integer");
    board().set("DeviceName", std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(mismatchOf([&] { stepper->DeviceName(); }),
              "Type mismatch: DeviceName did not give text");
}

// A count above the limit fails its read, so no window builds rows for it; the limit itself
// is a count like any other.
TEST_F(DeviceObject, ACountAboveSixtyFourFailsItsReadAndSixtyFourDoesNot) {
    static_assert(kavlet::Device::MaxCount == 64);
    board().setAttached(true);
    board().set("MotorCount", 64);
    EXPECT_EQ(stepper->MotorCount(), 64);
    board().set("MotorCount", 64.5); // rounds to 64
    EXPECT_EQ(stepper->MotorCount(), 64);
    for (const QVariant& count : {QVariant(65), QVariant(64.6), QVariant(2000000000)}) {
        board().set("MotorCount", count);
        try {
            stepper->MotorCount();
            ADD_FAILURE() << "no failure for " << count.toString().toStdString();
        } catch (const kavlet::DeviceError& e) {
            EXPECT_EQ(e.source(), "KavletCOM.KavletStepper");
            EXPECT_EQ(e.description(),
                      QString("The board reports a MotorCount of %1, more than any board has "
                              "(64 at most)")
                          .arg(kavlet::asInt32(count).value()));
        }
    }
    // Every class's counts go through the same limit.
    QObject other;
    auto* spatial =
        kavlet::Controls::Add<kavlet::KavletSpatial>("KavletCOM.KavletSpatial", "spatial", &other);
    backend.board("spatial").setAttached(true);
    backend.board("spatial").set("CompassAxes", 65);
    EXPECT_THROW(spatial->CompassAxes(), kavlet::DeviceError);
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
