#pragma once

#include "toolkit/Form.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

namespace kavlet::scenario {

// What is behind a board: a scripted device board, or the scripted dictionary (keywatch's
// dictionary and key listener, which have no device class and no attached state).
enum class BoardKind { Device, Dictionary };

// A board a program's window creates: its control name and its class.
struct BoardSpec {
    QString controlName;
    QString progId;
    BoardKind kind = BoardKind::Device;
};

// A program the runner can play: its window and the boards behind it.
struct Program {
    QString name;
    std::vector<BoardSpec> boards;
    std::function<std::unique_ptr<ui::Form>()> create;
};

// Every program with a kavlet_add_program, in the order of the build (ProgramTable.cpp).
const std::vector<Program>& programs();
const Program* findProgram(const QString& name);
// Their names, for a usage text: "axisdesk, tiltview, ...".
QString programNames();

} // namespace kavlet::scenario
