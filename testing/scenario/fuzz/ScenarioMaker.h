#pragma once

#include "contract/Members.h"
#include "testing/scenario/Programs.h"

#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <iterator>
#include <random>
#include <vector>

namespace kavlet::scenario::fuzz {

// What a program's window offers a scenario: its boards, and its controls by kind (from the
// dump of its window).
struct Target {
    const Program* program = nullptr;
    QHash<QString, QStringList> controlsByKind;
};

// Makes scenarios for the fuzz harness: by grammar (valid steps mostly, with a share of
// wrong values, types and names) and by mutation of a given scenario. Every scenario it
// returns is bounded in time (waits and timeouts of 50 ms at most) and talks to no server.
class ScenarioMaker {
public:
    ScenarioMaker(const Target& target, std::mt19937_64& random);

    QJsonObject generate();
    QJsonObject mutate(const QJsonObject& seed);

    // Makes the scenario bounded as above, whatever else it says.
    static void bound(QJsonObject& scenario);

private:
    QJsonObject boardConfig(const BoardSpec& board);
    QJsonObject step();
    void event(QJsonObject& step);
    QJsonValue oddValue();
    QJsonValue valueOf(ValueType type);
    QJsonValue sample();
    QString memberOf(const BoardSpec& board);
    QString controlOf(const QString& kind);
    QString anyName();
    bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
    template <typename List> const auto& pick(const List& list) {
        return list[static_cast<std::size_t>(below(static_cast<int>(std::size(list))))];
    }
    QJsonValue mutateValue(const QJsonValue& value, int depth);

    const Target& target_;
    std::mt19937_64& random_;
};

} // namespace kavlet::scenario::fuzz
