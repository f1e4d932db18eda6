// kavlet-screenshot [--tooltip CONTROL[:ROW]] PROGRAM OUT.png [MILLISECONDS]: runs a program's
// window offscreen against its simulated board for a while (1500 ms by default, long enough
// to attach) and saves what the window shows, with a control's tooltip if asked, or with the
// message box it waits on.
#include "testing/scenario/Programs.h"

#include "defaults/BoardDefaults.h"
#include "defaults/CommandLine.h"
#include "defaults/DictionaryDefaults.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QEventLoop>
#include <QHelpEvent>
#include <QPainter>
#include <QPixmap>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <optional>

namespace {

constexpr int DefaultWaitMs = 1500;
// Ten minutes; the help text and the check of the argument both use it.
constexpr int MaxWaitMs = 600000;
// Long enough for a tooltip to show and take what the server answers.
constexpr int TooltipWaitMs = 800;

// Waits in an event loop rather than sleeping, so the window's timers, painting and board events
// go on meanwhile.
void runFor(int milliseconds) {
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// Asks a control, or a row of a list, for its tooltip as the mouse resting on it would.
bool showTooltip(QWidget& window, const QString& spec) {
    // "lvStatus:3" gives the control lvStatus and row 3; without a colon the whole text is the
    // name.
    const QString name = spec.section(QLatin1Char(':'), 0, 0);
    auto* control = window.findChild<QWidget*>(name);
    if (!control)
        return false;
    QWidget* target = control;
    QPoint point = control->rect().center();
    // A row counts only for item views. For other controls the point stays at the centre, whatever
    // follows the colon.
    if (auto* view = qobject_cast<QAbstractItemView*>(control); view && spec.contains(':')) {
        bool ok = false;
        const int row = spec.section(QLatin1Char(':'), 1).toInt(&ok);
        // Rows count from 1 here and from 0 in the model: with five rows, 1 to 5 are accepted and
        // become 0 to 4.
        if (!ok || row < 1 || row > view->model()->rowCount())
            return false;
        // An item view takes tooltip events on its viewport, and visualRect() is in the viewport's
        // coordinates, so target and point must change together.
        target = view->viewport();
        point = view->visualRect(view->model()->index(row - 1, 0)).center();
    }
    QHelpEvent event(QEvent::ToolTip, point, target->mapToGlobal(point));
    QApplication::sendEvent(target, &event);
    // True means that the event was delivered, not that a tooltip appeared.
    return true;
}

// The window's picture, with what is on show above it where it is: a tooltip, or a message
// box the window waits on (windows of their own).
QPixmap picture(QWidget& window) {
    const QPixmap shown = window.grab();
    QList<QWidget*> above;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget != &window && widget->isVisible() &&
            (widget->inherits("QTipLabel") || widget == QApplication::activeModalWidget()))
            above.append(widget);
    }
    if (above.isEmpty())
        return shown;
    const QPoint origin = window.mapToGlobal(QPoint());
    QRect area = window.rect();
    for (QWidget* widget : above)
        area = area.united(QRect(widget->mapToGlobal(QPoint()) - origin, widget->size()));
    const qreal ratio = shown.devicePixelRatio();
    QPixmap all(area.size() * ratio);
    all.setDevicePixelRatio(ratio);
    all.fill(window.palette().color(QPalette::Window));
    QPainter painter(&all);
    painter.drawPixmap(-area.topLeft(), shown);
    for (QWidget* widget : above)
        painter.drawPixmap(widget->mapToGlobal(QPoint()) - origin - area.topLeft(), widget->grab());
    return all;
}

int save(const QPixmap& shot, const QString& path) {
    if (shot.save(path))
        return 0;
    std::fprintf(stderr, "kavlet-screenshot: cannot write %s\n", qUtf8Printable(path));
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCommandLineParser options;
    options.addPositionalArgument(QStringLiteral("PROGRAM"),
                                  QStringLiteral("one of: ") + kavlet::scenario::programNames());
    options.addPositionalArgument(QStringLiteral("OUT.png"), QStringLiteral("the picture"));
    options.addPositionalArgument(
        QStringLiteral("MILLISECONDS"),
        QStringLiteral("how long the window runs first (%1 by default, up to %2)")
            .arg(DefaultWaitMs)
            .arg(MaxWaitMs),
        QStringLiteral("[MILLISECONDS]"));
    const QCommandLineOption tooltip(
        QStringLiteral("tooltip"),
        QStringLiteral("show the tooltip of CONTROL, or of row ROW (from 1) of a list, too"),
        QStringLiteral("CONTROL[:ROW]"));
    options.addOption(tooltip);
    kavlet::defaults::describeEnvironment(
        QStringLiteral("QT_QPA_PLATFORM"),
        QStringLiteral("Where the window is shown (offscreen unless this says otherwise)."));
    kavlet::defaults::describeEnvironment(QStringLiteral("QT_SCALE_FACTOR"),
                                          QStringLiteral("2 gives the picture at 200 % scale."));
    if (const auto status = kavlet::defaults::takeCommandLine(
            options,
            QStringLiteral("Runs a program's window against its simulated board and saves what "
                           "it shows as a PNG."),
            3))
        return *status;
    const QStringList arguments = options.positionalArguments();
    if (arguments.size() < 2)
        return kavlet::defaults::refuseCommandLine(QStringLiteral("needs PROGRAM and OUT.png"));
    const QString name = arguments.at(0);
    const kavlet::scenario::Program* program = kavlet::scenario::findProgram(name);
    if (!program)
        return kavlet::defaults::refuseCommandLine(
            QStringLiteral("unknown program '%1'; one of: %2")
                .arg(name, kavlet::scenario::programNames()));
    int wait = DefaultWaitMs;
    if (arguments.size() == 3) {
        bool ok = false;
        wait = arguments.at(2).toInt(&ok);
        if (!ok || wait < 0 || wait > MaxWaitMs)
            return kavlet::defaults::refuseCommandLine(
                QStringLiteral("MILLISECONDS is a whole number from 0 to %1, not '%2'")
                    .arg(MaxWaitMs)
                    .arg(arguments.at(2)));
    }
    kavlet::defaults::installSimulatedBoards();
    kavlet::defaults::installDictionaryDefaults();
    QCoreApplication::setApplicationName(name);

    // A message box the window shows waits for a person: once the time is up, its picture is
    // taken with the box, and the run ends there.
    std::unique_ptr<ui::Form> window;
    std::optional<int> endedOnABox;
    QTimer::singleShot(wait, &app, [&] {
        QWidget* box = QApplication::activeModalWidget();
        if (!box)
            return;
        endedOnABox = save(window ? picture(*window) : box->grab(), arguments.at(1));
        QCoreApplication::exit(*endedOnABox);
    });
    window = program->create();
    window->show();
    runFor(wait);
    if (endedOnABox)
        return *endedOnABox;
    if (options.isSet(tooltip)) {
        if (!showTooltip(*window, options.value(tooltip)))
            return kavlet::defaults::refuseCommandLine(
                QStringLiteral("the window has no control or row '%1'")
                    .arg(options.value(tooltip)));
        runFor(TooltipWaitMs);
    }
    return save(picture(*window), arguments.at(1));
}
