// The topics of the protocol: which are a board's, a host's status or heartbeat, and what each
// level says; anything else is no such topic.
#include "remote/Protocol.h"

#include <gtest/gtest.h>

namespace {

namespace topics = kavlet::remote::topics;

struct BoardTopicCase {
    const char* topic;
    bool board;
    const char* className = "";
    const char* host = "";
    const char* name = "";
    const char* rest = "";
};

TEST(Protocol, ABoardTopicIsTheRootAndFivePlainLevelsOrMore) {
    const BoardTopicCase cases[] = {
        {"kavlet/v1/KavletSpatial/bench/spatial/event/OnSamplesReady", true, "KavletSpatial",
         "bench", "spatial", "event/OnSamplesReady"},
        {"kavlet/v1/KavletSpatial/bench/spatial/info", true, "KavletSpatial", "bench", "spatial",
         "info"},
        {"kavlet/v1/KavletStepper/h-2/stepper/value/CurrentPosition", true, "KavletStepper", "h-2",
         "stepper", "value/CurrentPosition"},
        {"kavlet/v1/hosts/h/b/state", true, "hosts", "h", "b", "state"},
        {"kavlet/v1/KavletSpatial/bench/spatial", false},
        {"kavlet/v1/host/bench/status/x", false},
        {"kavlet/v1/_reply/client/bench/x", false},
        {"kavlet/v1/KavletSpatial/+/spatial/info", false},
        {"kavlet/v1/KavletSpatial/bench/spatial/event/#", false},
        {"kavlet/v1/KavletSpatial//spatial/info", false},
        {"kavlet/v1/KavletSpatial/bench/spatial/", false},
        {"kavlet/v1/KavletSpatial/bench/spatial/value//x", false},
        {"kavlet/v1//KavletSpatial/bench/spatial/info", false},
        {"kavlet/v2/KavletSpatial/bench/spatial/info", false},
        {"kavlet/v1x/KavletSpatial/bench/spatial/info", false},
        {"/kavlet/v1/KavletSpatial/bench/spatial/info", false},
        {"", false},
    };
    for (const BoardTopicCase& c : cases) {
        const auto parsed = topics::parseBoardTopic(QString::fromLatin1(c.topic));
        ASSERT_EQ(parsed.has_value(), c.board) << c.topic;
        if (!parsed)
            continue;
        EXPECT_EQ(parsed->className, QLatin1String(c.className)) << c.topic;
        EXPECT_EQ(parsed->host, QLatin1String(c.host)) << c.topic;
        EXPECT_EQ(parsed->board, QLatin1String(c.name)) << c.topic;
        EXPECT_EQ(parsed->rest, QLatin1String(c.rest)) << c.topic;
        EXPECT_EQ(parsed->base() + QLatin1Char('/') + parsed->rest, QLatin1String(c.topic));
    }
}

TEST(Protocol, AStatusOrHeartbeatTopicNamesItsHost) {
    const struct {
        const char* topic;
        const char* status;
        const char* alive;
    } cases[] = {
        {"kavlet/v1/host/bench/status", "bench", ""},
        {"kavlet/v1/host/bench/alive", "", "bench"},
        {"kavlet/v1/host/+/status", "", ""},
        {"kavlet/v1/host//status", "", ""},
        {"kavlet/v1/host/bench/x/status", "", ""},
        {"kavlet/v1/KavletSpatial/bench/spatial/status", "", ""},
        {"kavlet/v1/host/bench/statuses", "", ""},
        {"kavlet/v2/host/bench/status", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(topics::hostOfStatus(QString::fromLatin1(c.topic)), QLatin1String(c.status))
            << c.topic;
        EXPECT_EQ(topics::hostOfAlive(QString::fromLatin1(c.topic)), QLatin1String(c.alive))
            << c.topic;
    }
}

} // namespace
