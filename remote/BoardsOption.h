#pragma once

#include "remote/MqttClient.h"

#include <QString>

#include <optional>
#include <variant>

class QCommandLineParser;
class QProcessEnvironment;

namespace kavlet::remote {

// Where a program's boards are, when they are on another machine:
//   --boards URL             mqtt://[USER[:PASSWORD]@]HOST[:PORT][/?serial=N], mqtts:// for
//                            TLS; with ?serial= the program follows that board only
//   --boards-cacert FILE     check the broker's certificate against these, not the system's
//   --boards-cert FILE --boards-key FILE   a client certificate
// or KAVLET_BOARDS=URL. The password may come from KAVLET_BOARDS_PASSWORD instead of the URL.
void addBoardsOptions(QCommandLineParser& parser);

// The broker a parser's options (else the environment) name; nullopt when neither names one
// (the boards are this program's own); or a one-line description of what is wrong, which
// never holds the password.
using BoardsChoice = std::variant<std::optional<BrokerOptions>, QString>;
BoardsChoice readBoardsOptions(const QCommandLineParser& parser,
                               const QProcessEnvironment& environment);

// When --boards holds a password: a warning that others see it (ps shows a command line to
// every user); else empty. KAVLET_BOARDS_PASSWORD is the way that shows it to nobody.
QString boardsPasswordWarning(const QCommandLineParser& parser);

// A URL's parts; the password from the environment when the URL has none.
std::variant<BrokerOptions, QString> parseBoardsUrl(const QString& text,
                                                    const QProcessEnvironment& environment);

} // namespace kavlet::remote
