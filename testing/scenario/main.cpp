// kavlet-scenario PROGRAM SCENARIO.json: plays a scenario against a program's window,
// offscreen and on scripted boards, and prints the dump.
#include "testing/scenario/Runner.h"

#include "defaults/BoardDefaults.h"
#include "defaults/DictionaryDefaults.h"

#include <QApplication>
#include <QFile>
#include <QJsonDocument>

#include <cstdio>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    kavlet::defaults::installBoardDefaults();
    kavlet::defaults::installDictionaryDefaults();
    if (argc != 3) {
        std::fprintf(stderr, "usage: kavlet-scenario PROGRAM SCENARIO.json\n");
        return 1;
    }
    const QString program = QString::fromLocal8Bit(argv[1]);
    QCoreApplication::setApplicationName(program);

    QFile file(QString::fromLocal8Bit(argv[2]));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "kavlet-scenario: cannot read %s\n", argv[2]);
        return 1;
    }
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    try {
        if (document.isNull())
            throw kavlet::scenario::ScenarioError(
                0, QStringLiteral("bad JSON: %1").arg(parseError.errorString()));
        if (!document.isObject())
            throw kavlet::scenario::ScenarioError(0, QStringLiteral("the scenario is no object"));
        const QJsonObject dump = kavlet::scenario::runScenario(program, document.object());
        const QByteArray text = QJsonDocument(dump).toJson(QJsonDocument::Indented);
        std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
        return 0;
    } catch (const kavlet::scenario::ScenarioError& error) {
        std::fprintf(stderr, "kavlet-scenario: step %d: %s\n", error.step, error.what());
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kavlet-scenario: %s\n", error.what());
        return 1;
    }
}
