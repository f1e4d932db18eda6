/*
 * Runs the sweeper window, installing the board defaults before Form1 opens its device.
 */
#include "sweepdesk/Form1.h"

#include "defaults/BoardDefaults.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    kavlet::defaults::installBoardDefaults();
    sweepdesk::Form1 window;
    window.show();
    return app.exec();
}
