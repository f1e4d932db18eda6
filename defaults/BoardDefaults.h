#pragma once

class QCommandLineParser;

namespace kavlet::defaults {

// What a board program's device objects reach unless a test says otherwise: a simulated
// board of each class, which kavlet-bench can reach through the bench server while the
// program runs; or, when the program is started with --boards URL or KAVLET_BOARDS, the
// boards a board host serves on that MQTT broker. Called once by main, before the window is
// made. A broker option that is wrong ends the program with a one-line message and status 2.
// A program's main adds the options to its parser before takeCommandLine and installs from
// the parser after it; without a parser, the options are looked for in the program's
// arguments alone.
void addBoardOptions(QCommandLineParser& parser);
void installBoardDefaults(const QCommandLineParser& parsed);
void installBoardDefaults();

// The simulated boards alone, whatever the options say (the board host serves them).
void installSimulatedBoards();

} // namespace kavlet::defaults
