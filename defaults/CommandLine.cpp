#include "defaults/CommandLine.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QList>
#include <QPair>

#include <algorithm>
#include <cstdio>

namespace kavlet::defaults {

namespace {

QList<QPair<QString, QString>>& environmentHelp() {
    static QList<QPair<QString, QString>> variables;
    return variables;
}

// Qt's usage line names the program by the path it was started with, and has no place for
// the environment.
QString helpText(const QCommandLineParser& parser) {
    QString text = parser.helpText();
    const QString usage = QStringLiteral("Usage: ");
    if (text.startsWith(usage)) {
        const qsizetype end = text.indexOf(QLatin1Char(' '), usage.size());
        text.replace(usage.size(), end - usage.size(), QCoreApplication::applicationName());
    }
    if (environmentHelp().isEmpty())
        return text;
    qsizetype width = 0;
    for (const auto& [variable, what] : std::as_const(environmentHelp()))
        width = std::max(width, variable.size());
    text += QStringLiteral("\nEnvironment:\n");
    for (const auto& [variable, what] : std::as_const(environmentHelp()))
        text += QStringLiteral("  %1  %2\n").arg(variable.leftJustified(width), what);
    return text;
}

// Qt names an unknown option without the dashes the user typed.
QString problemOf(const QCommandLineParser& parser, const QStringList& arguments) {
    const QStringList unknown = parser.unknownOptionNames();
    if (unknown.isEmpty())
        return parser.errorText();
    const QString& name = unknown.first();
    for (const QString& argument : arguments.mid(1)) {
        if (argument == QLatin1String("--"))
            break;
        const QString typed = argument.section(QLatin1Char('='), 0, 0);
        if (typed == QLatin1Char('-') + name || typed == QLatin1String("--") + name)
            return QStringLiteral("Unknown option '%1'.").arg(typed);
    }
    return QStringLiteral("Unknown option '-%1'.").arg(name);
}

std::optional<int> take(const QStringList& arguments, QCommandLineParser& parser,
                        const QString& description, int maxArguments) {
    QCoreApplication::setApplicationVersion(QStringLiteral(KAVLET_VERSION));
    parser.setApplicationDescription(description);
    // "-bogus" is one option the user typed, not six.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // Not addHelpOption(): its --help-all lists Qt's own options, which the line refuses.
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Displays help on commandline options."));
    parser.addOption(help);
    const QCommandLineOption version = parser.addVersionOption();
    if (!parser.parse(arguments))
        return refuseCommandLine(problemOf(parser, arguments));
    if (parser.isSet(help)) {
        std::fputs(qUtf8Printable(helpText(parser)), stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        std::printf("%s %s\n", qUtf8Printable(QCoreApplication::applicationName()),
                    qUtf8Printable(QCoreApplication::applicationVersion()));
        return 0;
    }
    const QStringList plain = parser.positionalArguments();
    if (plain.size() > maxArguments)
        return refuseCommandLine(
            QStringLiteral("unexpected argument '%1'").arg(plain.at(maxArguments)));
    return std::nullopt;
}

} // namespace

std::optional<int> takeCommandLine(int argc, char** argv, QCommandLineParser& parser,
                                   const QString& description, int maxArguments) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    if (QCoreApplication::applicationName().isEmpty() && !arguments.isEmpty())
        QCoreApplication::setApplicationName(QFileInfo(arguments.first()).fileName());
    return take(arguments, parser, description, maxArguments);
}

std::optional<int> takeCommandLine(QCommandLineParser& parser, const QString& description,
                                   int maxArguments) {
    return take(QCoreApplication::arguments(), parser, description, maxArguments);
}

void describeEnvironment(const QString& variable, const QString& description) {
    for (const auto& described : std::as_const(environmentHelp()))
        if (described.first == variable)
            return;
    environmentHelp().append({variable, description});
}

int refuseCommandLine(const QString& problem) {
    QString line = problem.trimmed();
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    std::fprintf(stderr, "%s: %s (see --help)\n",
                 qUtf8Printable(QCoreApplication::applicationName()), qUtf8Printable(line));
    return UsageStatus;
}

} // namespace kavlet::defaults
