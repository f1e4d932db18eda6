#include "randangle/Form1.h"

#include "contract/Controls.h"
#include "contract/Error.h"
#include "toolkit/Runtime.h"
#include "toolkit/Style.h"
#include "toolkit/Text.h"

#include <QCoreApplication>

#include <cmath>
#include <cstdint>
#include <limits>

namespace randangle {

namespace {

// A whole number held as a 16-bit integer; one that does not fit fails with "Overflow", as
// any assignment to a 16-bit integer does.
std::int16_t toInteger16(double value) {
    if (!(value >= std::numeric_limits<std::int16_t>::min() &&
          value <= std::numeric_limits<std::int16_t>::max()))
        throw kavlet::Error(QCoreApplication::applicationName(), QStringLiteral("Overflow"), 6);
    return static_cast<std::int16_t>(value);
}

} // namespace

Form1::Form1()
    : Form(QStringLiteral("Servo - A very simple example")) {
    setClientSize(5040, 2010);
    createControls();
    ui::runHandler([this] { Form_Load(); });
}

void Form1::createControls() {
    using ui::place;
    Label1 = place(new ui::Label("Label1", this), 240, 120, 4575, 975);
    Label1->setWordWrap(true);
    Label1->setFont(ui::msSansSerif(9.75));
    lblMessage =
        place(new ui::Label("lblMessage", this, "Attach a KavletServo"), 240, 1320, 4215, 375);
    lblMessage->setFont(ui::msSansSerif(9.75, true));
}

void Form1::Form_Load() {
    Servo = kavlet::Controls::Add<kavlet::KavletServo>("KavletCOM.KavletServo", "Servo", this);
    ui::connectHandler(Servo, &kavlet::KavletServo::OnAttach, this, &Form1::Servo_OnAttach);
    ui::connectHandler(Servo, &kavlet::KavletServo::OnDetach, this, &Form1::Servo_OnDetach);
    lblMessage->setCaption("Unattached");
    Servo->Open();
}

// A new angle at every attach, from -1 to 179: r is below 1, so r * 181 - 1 stays below 180.
void Form1::Servo_OnAttach() {
    Servo->setServoType(0, 3);
    const float r = ui::Rnd();
    const std::int16_t angle = toInteger16(std::floor(static_cast<double>(r) * 181.0 - 1.0));
    Servo->setPosition(0, static_cast<double>(angle));
    lblMessage->setCaption("Attached. Angle = " + ui::toText(static_cast<int>(angle)));
}

void Form1::Servo_OnDetach() {
    lblMessage->setCaption("Unattached");
}

} // namespace randangle
