/*
 * Parses the program's arguments, answers --help and --version on the spot, and turns whatever
 * cannot be followed into one line on stderr with the usage status, a parse error and a surplus
 * argument alike.
 */
#include "defaults/CommandLine.h"

#include <QCoreApplication>

#include <cstdio>

namespace kavlet::defaults {

std::optional<int> takeCommandLine(QCommandLineParser& parser, const QString& description,
                                   int maxArguments) {
    QCoreApplication::setApplicationVersion(QStringLiteral(KAVLET_VERSION));
    parser.setApplicationDescription(description);
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    // parse only reports a mistake, where process would print it and end the program itself;
    // ending is left to the caller.
    if (!parser.parse(QCoreApplication::arguments()))
        return refuseCommandLine(parser.errorText());
    if (parser.isSet(help)) {
        std::fputs(qUtf8Printable(parser.helpText()), stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        std::printf("%s %s\n", qUtf8Printable(QCoreApplication::applicationName()),
                    qUtf8Printable(QCoreApplication::applicationVersion()));
        return 0;
    }
    const QStringList arguments = parser.positionalArguments();
    // With maxArguments 0 and the one argument abc, 1 > 0 holds and at(0) names abc, the first
    // argument too many.
    if (arguments.size() > maxArguments)
        return refuseCommandLine(
            QStringLiteral("unexpected argument '%1'").arg(arguments.at(maxArguments)));
    return std::nullopt;
}

int refuseCommandLine(const QString& problem) {
    QString line = problem.trimmed();
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    std::fprintf(stderr, "%s: %s (see --help)\n",
                 qUtf8Printable(QCoreApplication::applicationName()), qUtf8Printable(line));
    return UsageStatus;
}

} // namespace kavlet::defaults
