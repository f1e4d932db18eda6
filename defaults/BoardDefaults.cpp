#include "defaults/BoardDefaults.h"

#include "benchserver/BenchServer.h"
#include "boards/Simulator.h"

namespace kavlet::defaults {

void installBoardDefaults() {
    // The first board made starts the program's bench server; a program that makes none
    // opens no socket.
    static sim::Simulator simulator(&sim::BenchServer::watch);
    Backend::setDefault(&simulator);
}

} // namespace kavlet::defaults
