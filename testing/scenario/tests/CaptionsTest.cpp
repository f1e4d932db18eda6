// Every caption of every window, with the fonts of this machine, at the scale the test runs at
// (ctest runs it at 100 % and at 200 %): none is cut off at its control's edge, and none needs
// squeezing much, which would show a face far wider than the designers'.
#include "defaults/BoardDefaults.h"
#include "testing/scenario/Programs.h"
#include "toolkit/Runtime.h"
#include "toolkit/Style.h"
#include "toolkit/Widgets.h"

#include <QEventLoop>
#include <QFontMetricsF>
#include <QImage>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <map>

namespace {

// How much a caption may be condensed to fit, at most.
constexpr double MostSqueeze = 0.85;

// The colour most of the picture has.
QRgb background(const QImage& image) {
    std::map<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ++counts[image.pixel(x, y)];
    QRgb most = 0;
    int mostCount = -1;
    for (const auto& [colour, count] : counts)
        if (count > mostCount) {
            most = colour;
            mostCount = count;
        }
    return most;
}

// Whether text reaches the column: a glyph cut off there leaves ink on it.
bool inkOnColumn(const QImage& image, int x) {
    const QRgb paper = background(image);
    for (int y = 0; y < image.height(); ++y) {
        const QRgb pixel = image.pixel(x, y);
        const int difference = std::abs(qRed(pixel) - qRed(paper)) +
                               std::abs(qGreen(pixel) - qGreen(paper)) +
                               std::abs(qBlue(pixel) - qBlue(paper));
        if (difference > 120)
            return true;
    }
    return false;
}

void expectCaptionFits(const QString& program, QWidget* control, const QString& caption, int room,
                       Qt::Alignment alignment) {
    if (caption.isEmpty() || !control->isVisibleTo(control->window()))
        return;
    const QString what = program + " " + control->objectName() + " \"" + caption + "\"";
    const QImage picture = control->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const int edge = alignment & Qt::AlignRight ? 0 : picture.width() - 1;
    EXPECT_FALSE(inkOnColumn(picture, edge)) << what.toStdString() << " is cut off";
    const double natural = QFontMetricsF(control->font(), control).size(0, caption).width();
    EXPECT_GE(room / natural, MostSqueeze)
        << what.toStdString() << " needs " << natural << " pixels in " << room;
}

TEST(Captions, NoCaptionOfAnyWindowIsCutOff) {
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    kavlet::defaults::installBoardDefaults();
    // keywatch, with no dictionary link set up, reports that and ends; its captions stay.
    ui::setMessageHook([](const QString&, const QString&) {});
    for (const kavlet::scenario::Program& program : kavlet::scenario::programs()) {
        auto window = program.create();
        window->show();
        // The board attaches and the captions it sets are shown.
        QEventLoop loop;
        QTimer::singleShot(1200, &loop, &QEventLoop::quit);
        loop.exec();
        for (ui::Label* label : window->findChildren<ui::Label*>())
            if (!label->wordWrap())
                expectCaptionFits(program.name, label, label->text(), label->contentsRect().width(),
                                  label->alignment());
        for (ui::CheckBox* box : window->findChildren<ui::CheckBox*>()) {
            QStyleOptionButton option;
            option.initFrom(box);
            option.text = box->text();
            const QRect room =
                box->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, box);
            expectCaptionFits(program.name, box, box->text(), room.width(), Qt::AlignLeft);
        }
    }
    ui::setMessageHook({});
}

} // namespace
