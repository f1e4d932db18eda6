#include "keywatch/Form1.h"

#include "defaults/DictionaryDefaults.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    kavlet::defaults::installDictionaryDefaults();
    keywatch::Form1 window;
    window.show();
    return app.exec();
}
