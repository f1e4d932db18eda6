/*
 * Looks programs up by exact name in the table that programs() returns, and joins their names in
 * table order for messages.
 */
#include "testing/scenario/Programs.h"

namespace kavlet::scenario {

const Program* findProgram(const QString& name) {
    for (const Program& program : programs())
        if (program.name == name)
            return &program;
    return nullptr;
}

QString programNames() {
    QStringList names;
    for (const Program& program : programs())
        names.append(program.name);
    return names.join(QStringLiteral(", "));
}

} // namespace kavlet::scenario
