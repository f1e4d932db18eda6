#include "toolkit/Runtime.h"

#include "contract/Error.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>

#include <cmath>
#include <deque>

namespace ui {

namespace {

MessageHook messageHook;
bool ended = false;

// The classic 24-bit linear congruential generator of BASIC dialects: small, portable and
// the same sequence everywhere.
struct Generator {
    quint32 state = 327680;
    std::deque<double> override;

    float next() {
        if (!override.empty()) {
            const double value = override.front();
            override.pop_front();
            // Single precision may round a value just below 1 up to 1, a draw that the
            // generator never makes: keep the float at or below the value given.
            const float single = static_cast<float>(value);
            return single > value ? std::nextafter(single, -1.0f) : single;
        }
        state = (state * 1140671485u + 12820163u) & 0xFFFFFFu;
        return static_cast<float>(state) / 16777216.0f;
    }
};

Generator& generator() {
    static Generator instance;
    return instance;
}

// The default error report's box while it is open. A failure reported meanwhile (its modal
// loop still runs every event) is counted in it, so an unplug storm never stacks a box and
// a loop for each failure.
struct OpenReport {
    QMessageBox& box;
    QString first;
    int more = 0;

    void add() {
        ++more;
        box.setText(first + QStringLiteral("\n\nand %1 more").arg(more));
    }
};

OpenReport* openReport = nullptr;

void reportFailure(const QString& description) {
    if (openReport) {
        openReport->add();
        return;
    }
    if (messageHook) {
        messageHook(QCoreApplication::applicationName(), description);
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, QCoreApplication::applicationName(), description,
                    QMessageBox::Ok, QApplication::activeWindow());
    OpenReport report{box, description};
    openReport = &report;
    box.exec();
    openReport = nullptr;
}

} // namespace

void MsgBox(const QString& text) {
    const QString caption = QCoreApplication::applicationName();
    if (messageHook) {
        messageHook(caption, text);
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok,
                    QApplication::activeWindow());
    box.exec();
}

void setMessageHook(MessageHook hook) {
    messageHook = std::move(hook);
}

void runHandler(const std::function<void()>& handler) noexcept {
    try {
        handler();
    } catch (const kavlet::Error& failure) {
        reportFailure(failure.description());
    } catch (const std::exception& failure) {
        reportFailure(QString::fromLocal8Bit(failure.what()));
    } catch (...) {
        reportFailure(QStringLiteral("Unexpected failure"));
    }
}

void Sleep(int milliseconds) {
    QThread::msleep(static_cast<unsigned long>(milliseconds));
}

void DoEvents() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

float Rnd() {
    return generator().next();
}

void setRandomOverride(const QList<double>& values) {
    generator().override.assign(values.begin(), values.end());
}

void End(int exitStatus) {
    ended = true;
    QCoreApplication::exit(exitStatus);
}

bool programEnded() {
    return ended;
}

} // namespace ui
