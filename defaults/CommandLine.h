#pragma once

#include <QCommandLineParser>
#include <QString>

#include <optional>

namespace kavlet::defaults {

// The command line every program and tool of the suite follows: --help prints the usage on
// stdout and --version the version, both ending with status 0; an option or argument it
// cannot follow gets one line on stderr naming it and status 2. Options and positional
// arguments a program adds to the parser before the call are taken the same way; at most
// maxArguments plain arguments are accepted. Returns the status to end with at once, or
// nothing when the program goes on (and reads its own options from the parser).
std::optional<int> takeCommandLine(QCommandLineParser& parser, const QString& description,
                                   int maxArguments = 0);

// For a value the parser took but the program cannot use: one line on stderr naming it, and
// the status to end with.
int refuseCommandLine(const QString& problem);

// The status of a command line the program cannot follow.
inline constexpr int UsageStatus = 2;

} // namespace kavlet::defaults
