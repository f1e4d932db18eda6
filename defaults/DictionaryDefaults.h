#pragma once

#include "contract/DictionaryLink.h"

#include <QString>
#include <QStringList>

class QCommandLineParser;

namespace kavlet::defaults {

// What a dictionary program's KavletDictionary reaches unless a test says otherwise: a real
// Redis server, through the dictionary link. Called once by main, before the window is made.
void installDictionaryDefaults();

// keywatch's options of where the dictionary connects (-u URL, --cluster, --sentinel ...,
// see dictionary/ConnectOptions.h), for main's parser.
void addDictionaryOptions(QCommandLineParser& parser);
// Once the parser has parsed: the defaults, connecting where the options say (with none
// given, to the server the window names). An empty text, or the problem in one line.
QString installDictionaryDefaults(const QCommandLineParser& parser);
// Links that connect as keywatch's options in arguments say (no program name), for the
// scenario runner's live dictionary; none, with the problem in error, when they are wrong.
DictionaryLinkFactory dictionaryLinkFactory(const QStringList& arguments, QString& error);

} // namespace kavlet::defaults
