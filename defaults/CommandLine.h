#pragma once

#include <QCommandLineParser>
#include <QString>

#include <optional>

namespace kavlet::defaults {

// The command line every program and tool of the suite follows: --help prints the usage on
// stdout and --version the version, both ending with status 0; an option or argument it
// cannot follow gets one line on stderr naming it as typed and status 2. Options and
// positional arguments a program adds to the parser before the call are taken the same way;
// at most maxArguments plain arguments are accepted. Returns the status to end with at once,
// or nothing when the program goes on (and reads its own options from the parser).
//
// A window program calls it with main's argc and argv before it makes its QApplication, so
// that --help and --version need no display; a tool calls it after its QCoreApplication.
std::optional<int> takeCommandLine(int argc, char** argv, QCommandLineParser& parser,
                                   const QString& description, int maxArguments = 0);
std::optional<int> takeCommandLine(QCommandLineParser& parser, const QString& description,
                                   int maxArguments = 0);

// An environment variable the program reads, for the "Environment:" section that ends its
// --help (and its manual page). Called where the options that read it are added.
void describeEnvironment(const QString& variable, const QString& description);

// For a value the parser took but the program cannot use: one line on stderr naming it, and
// the status to end with.
int refuseCommandLine(const QString& problem);

// The status of a command line the program cannot follow.
inline constexpr int UsageStatus = 2;

} // namespace kavlet::defaults
