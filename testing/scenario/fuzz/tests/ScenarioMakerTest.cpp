// The fuzz harness's promises about what it plays: bounded in time, no real server, and the
// same scenario again for the same seed.
#include "testing/scenario/fuzz/ScenarioMaker.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

using kavlet::scenario::fuzz::ScenarioMaker;
using kavlet::scenario::fuzz::Target;

// Every way a made scenario could wait long or reach a server, anywhere in it.
void expectBounded(const QJsonValue& value, const std::string& where) {
    // Arrays have no field names to check, so only their elements are followed.
    if (value.isArray()) {
        for (const QJsonValue& element : value.toArray())
            expectBounded(element, where);
        return;
    }
    if (!value.isObject())
        return;
    const QJsonObject object = value.toObject();
    // The mere presence of the field fails, at any depth and whatever its value.
    EXPECT_FALSE(object.contains("live")) << where;
    for (const char* field : {"wait", "timeout"}) {
        const QJsonValue duration = object.value(QLatin1String(field));
        // Only whole numbers from 0 to the largest int are held to the limit. So 60000 fails,
        // while -5, 0.5, 1e300 or a text is passed over as no duration to follow.
        const bool followed = duration.isDouble() && duration.toDouble() >= 0 &&
                              duration.toDouble() <= 2147483647.0 &&
                              std::trunc(duration.toDouble()) == duration.toDouble();
        if (followed) {
            EXPECT_LE(duration.toDouble(), 50) << where;
        }
    }
    // A condition must bring its own timeout, or nothing in the scenario would say how long it may
    // wait.
    if (object.contains("until")) {
        EXPECT_TRUE(object.contains("timeout")) << where;
    }
    for (const QJsonValue& member : object)
        expectBounded(member, where);
}

// A made-up window with one control of each of four kinds, so the tests need no runner process.
Target targetOf(const kavlet::scenario::Program& program) {
    return {&program,
            {{"slider", {"VelocitySlider"}},
             {"button", {"resetCmd"}},
             {"listview", {"lvStatus"}},
             {"textbox", {"timeoutF"}}}};
}

TEST(ScenarioMaker, EveryScenarioIsBoundedInTimeAndTalksToNoServer) {
    // A seed that breaks the bounds on purpose: a live board, a minute's wait, a missing timeout,
    // a huge one, and durations out of range.
    const QJsonObject slow = QJsonDocument::fromJson(R"({
        "boards": {"Dict": {"live": true}},
        "steps": [{"wait": 60000}, {"until": "lvStatus", "items": 3},
                  {"until": "lvStatus", "items": 3, "timeout": 2000000000},
                  {"wait": 1e300}, {"wait": -5}]})")
                                 .object();
    for (const kavlet::scenario::Program& program : kavlet::scenario::programs()) {
        const Target target = targetOf(program);
        // The fixed seed makes a failure repeatable. One generator serves all 300 rounds, so the
        // rounds draw different numbers.
        std::mt19937_64 random(7);
        ScenarioMaker maker(target, random);
        for (int i = 0; i < 300; ++i) {
            expectBounded(maker.generate(), program.name.toStdString() + " made");
            expectBounded(maker.mutate(slow), program.name.toStdString() + " mutated");
        }
    }
}

TEST(ScenarioMaker, TheSameSeedMakesTheSameScenario) {
    const Target target = targetOf(kavlet::scenario::programs().front());
    // Generator and maker are new in each call, so the seed is all that may tell two results
    // apart.
    const auto make = [&](quint64 seed) {
        std::mt19937_64 random(seed);
        ScenarioMaker maker(target, random);
        return QJsonDocument(maker.generate()).toJson();
    };
    EXPECT_EQ(make(42), make(42));
    // Guards against a maker that ignores its generator, which the comparison above would not
    // notice.
    EXPECT_NE(make(42), make(43));
}

} // namespace
