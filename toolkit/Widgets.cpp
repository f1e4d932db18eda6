#include "toolkit/Widgets.h"

#include "toolkit/GlyphTable.h"
#include "toolkit/Style.h"

#include <QAccessible>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionFrame>
#include <QStyleOptionGroupBox>
#include <QStylePainter>
#include <QWheelEvent>

namespace ui {

Label::Label(const QString& name, QWidget* parent, const QString& caption)
    : PacedText(caption, parent) {
    setObjectName(name);
    setFont(defaultFont());
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

const Label::Drawn& Label::drawn() {
    const QRect room = contentsRect();
    const int align = static_cast<int>(alignment());
    const int dpi = logicalDpiY();
    if (drawn_ && drawn_->caption == text() && drawn_->font == font() && drawn_->room == room &&
        drawn_->alignment == align && drawn_->wordWrap == wordWrap() && drawn_->dpi == dpi)
        return *drawn_;
    Drawn now{text(), font(), room, align, wordWrap(), dpi, font(), {}};
    if (!now.wordWrap)
        now.fitted = fittedFont(font(), now.caption, room.width(), this);
    // Plain text in a label without a frame leaves ink only about where it is laid out: a
    // line of it where its glyphs reach, a pixel more for their smoothed edges; several lines
    // as far as any glyph of the font can reach beyond its advance.
    if (frameWidth() == 0 && textFormat() != Qt::RichText && !Qt::mightBeRichText(now.caption) &&
        margin() == 0 && indent() <= 0 && pixmap().isNull()) {
        const QFontMetrics metrics(now.fitted, this);
        const int flags = align | (now.wordWrap ? Qt::TextWordWrap : 0);
        const QRect laid = metrics.boundingRect(room, flags, now.caption);
        if (!now.wordWrap && !now.caption.contains(QLatin1Char('\n'))) {
            const QRect glyphs = metrics.boundingRect(now.caption)
                                     .translated(laid.left(), laid.top() + metrics.ascent());
            now.ink = (laid | glyphs).adjusted(-2, -2, 2, 2);
        } else {
            const int reach =
                2 + std::max(0, -std::min(metrics.minLeftBearing(), metrics.minRightBearing()));
            now.ink = laid.adjusted(-reach, -reach, reach, reach);
        }
    }
    drawn_ = std::move(now);
    return *drawn_;
}

void Label::paintEvent(QPaintEvent* event) {
    const Drawn& caption = drawn();
    // A repaint for a control beside the label that does not reach its caption: nothing of
    // the label is in it.
    if (!caption.ink.isNull() && !event->region().intersects(caption.ink))
        return;
    if (caption.fitted == font()) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.setFont(caption.fitted);
    style()->drawItemText(&painter, caption.room,
                          QStyle::visualAlignment(layoutDirection(), alignment()), palette(),
                          isEnabled(), text(), foregroundRole());
}

Frame::Frame(const QString& name, QWidget* parent, const QString& caption)
    : Control(caption, parent) {
    setObjectName(name);
    setFont(defaultFont());
    setStyle(panelStyle());
}

void Frame::paintEvent(QPaintEvent* event) {
    // A repaint for the text boxes' texts alone: the boxes paint over all of it.
    if (coveredByTextBoxes(event->region()))
        return;
    QStylePainter painter(this);
    QStyleOptionGroupBox option;
    initStyleOption(&option);
    // A repaint for the controls inside, away from the caption, leaves the caption's text
    // unlaid and undrawn: it would be clipped away.
    const QRect caption =
        style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, this);
    if (!event->region().intersects(caption))
        option.subControls &= ~QStyle::SC_GroupBoxLabel;
    painter.drawComplexControl(QStyle::CC_GroupBox, option);
}

// Whether the text boxes inside, painted after the frame, cover every pixel of `region`.
bool Frame::coveredByTextBoxes(const QRegion& region) const {
    QRegion left = region;
    for (QObject* child : children()) {
        const auto* box = qobject_cast<const TextBox*>(child);
        if (box && box->isVisible())
            left -= box->opaquePart().translated(box->pos());
        if (left.isEmpty())
            return true;
    }
    return false;
}

CommandButton::CommandButton(const QString& name, QWidget* parent, const QString& caption)
    : Control(parent) {
    setObjectName(name);
    setFont(defaultFont());
    connect(this, &QPushButton::clicked, this, &CommandButton::Click);
    setCaption(caption);
}

void CommandButton::setCaption(const QString& caption) {
    caption_ = caption;
    wrapCaption();
}

void CommandButton::resizeEvent(QResizeEvent* event) {
    QPushButton::resizeEvent(event);
    wrapCaption();
}

void CommandButton::changeEvent(QEvent* event) {
    QPushButton::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        wrapCaption();
}

void CommandButton::wrapCaption() {
    const QFontMetrics metrics(font());
    const int room = width() - 8; // the frame and a little margin
    QStringList lines;
    for (const QString& word : caption_.split(QLatin1Char(' '))) {
        if (!lines.isEmpty() &&
            metrics.horizontalAdvance(lines.last() + QLatin1Char(' ') + word) <= room)
            lines.last() += QLatin1Char(' ') + word;
        else
            lines.append(word);
    }
    setText(lines.join(QLatin1Char('\n')));
}

CheckBox::CheckBox(const QString& name, QWidget* parent, const QString& caption)
    : Control(caption, parent) {
    setObjectName(name);
    setFont(defaultFont());
    connect(this, &QCheckBox::toggled, this, &CheckBox::Click);
}

void CheckBox::paintEvent(QPaintEvent*) {
    QStyleOptionButton option;
    initStyleOption(&option);
    const QRect room = style()->subElementRect(QStyle::SE_CheckBoxContents, &option, this);
    QStylePainter painter(this);
    painter.setFont(fittedFont(font(), text(), room.width(), this));
    option.fontMetrics = painter.fontMetrics();
    painter.drawControl(QStyle::CE_CheckBox, option);
    if (isDarkPalette(option.palette))
        outlineIndicator(painter, option);
}

// The style outlines the square in a shade of the window, which in a dark palette hardly shows,
// and for a disabled box not at all: it is outlined again in the text's colour, the disabled
// text's for a disabled box.
void CheckBox::outlineIndicator(QPainter& painter, const QStyleOptionButton& option) const {
    const QRect square = style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, this);
    const QPalette::ColorGroup group = isEnabled() ? QPalette::Active : QPalette::Disabled;
    painter.setPen(option.palette.color(group, QPalette::WindowText));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(square.adjusted(0, 0, -1, -1));
}

TextBox::TextBox(const QString& name, QWidget* parent)
    : PacedText(parent) {
    setObjectName(name);
    setFont(defaultFont());
    setStyle(panelStyle());
    // A text set through QLineEdit itself replaces the one the box was painting.
    connect(this, &QLineEdit::textChanged, this, [this] { painted_.reset(); });
}

namespace {

// QLineEdit's margin on either side of its text line, within the contents.
constexpr int LineEditHorizontalMargin = 2;

} // namespace

bool TextBox::event(QEvent* event) {
    if (event->type() == QEvent::FontChange)
        table_.reset();
    else if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove)
        dragging_ = true;
    else if (event->type() == QEvent::DragLeave || event->type() == QEvent::Drop)
        dragging_ = false;
    if (event->type() != QEvent::Paint) {
        takePaintedText();
        // The event may change the panel (the focus, the palette, the size, ...).
        opaque_.reset();
    }
    return PacedText::event(event);
}

void TextBox::showText(const QString& value) {
    painted_.reset();
    QLineEdit::setText(value);
}

void TextBox::showTextAtFrame(const QString& value) {
    // The room QLineEdit's last paint left the text line: a box whose room has changed since
    // finds that out at its paint, and leaves that paint to QLineEdit.
    if (!QAccessible::isActive() && isVisible() && qtLine_ && showsTextAlone() &&
        fitsPlainly(value, qtLine_->width())) {
        painted_ = value;
        // The text changes nothing of the panel around it: QLineEdit clips it to the contents.
        update(qtContents_);
        return;
    }
    showText(value);
}

void TextBox::takePaintedText() {
    if (painted_)
        QLineEdit::setText(*std::exchange(painted_, std::nullopt));
}

void TextBox::paintEvent(QPaintEvent* event) {
    QStyleOptionFrame panel;
    initStyleOption(&panel);
    const QRect contents = contentsOf(panel);
    const QString shown = shownText();
    const std::optional<QRect> line = plainLine(contents, shown);
    opaque_ = {opaquePanelPart(panel, this), hasFrame()};
    if (line && line == qtLine_ && showsTextAlone()) {
        paintPlainly(panel, contents, *line, shown);
        return;
    }
    takePaintedText();
    QLineEdit::paintEvent(event);
    // While the user types, the input method's text, which is not the box's, takes room too.
    qtLine_ = hasFocus() && !isReadOnly() ? std::nullopt : line;
    qtContents_ = contents;
}

QRect TextBox::opaquePart() const {
    if (!opaque_ || opaque_->framed != hasFrame() || graphicsEffect() || !mask().isEmpty())
        return {};
    return opaque_->part;
}

QRect TextBox::contentsOf(const QStyleOptionFrame& panel) const {
    return style()
        ->subElementRect(QStyle::SE_LineEditContents, &panel, this)
        .marginsRemoved(textMargins());
}

// Where QLineEdit puts the text line when it shows `shown` plainly: the room it has, as
// QLineEditPrivate works it out.
std::optional<QRect> TextBox::plainLine(const QRect& contents, const QString& shown) {
    const int height = fontMetrics().height();
    const QRect room(contents.x() + LineEditHorizontalMargin,
                     contents.y() + (contents.height() - height + 1) / 2,
                     contents.width() - 2 * LineEditHorizontalMargin, height);
    if (!fitsPlainly(shown, room.width()))
        return std::nullopt;
    return room;
}

// Whether QLineEdit lays `shown` out in a line of `width` pixels unscrolled, centred on the
// font's line (its ink is no higher: QLineEdit centres the taller of the two), and the glyph
// table places it (in x_).
bool TextBox::fitsPlainly(const QString& shown, int width) {
    if (echoMode() != QLineEdit::Normal || !placeholderText().isEmpty() || !actions().isEmpty() ||
        alignment() != (Qt::AlignLeft | Qt::AlignVCenter) || layoutDirection() != Qt::LeftToRight ||
        style()->inherits("QStyleSheetStyle"))
        return false;
    if (!table_)
        table_ = detail::GlyphTable::of(font());
    const detail::GlyphTable* table = *table_;
    if (!table || !table->covers(shown) || !table->withinLine(shown))
        return false;
    table->place(shown, detail::GlyphTable::Then::End, x_);
    return qRound(x_.back() / 64.0) + 1 <= width;
}

// What QLineEdit paints over the text alone: no caret (a locked box shows none), no selection,
// no input mask's blanks.
bool TextBox::showsTextAlone() const {
    return (!hasFocus() || isReadOnly()) && !hasSelectedText() && inputMask().isEmpty() &&
           !dragging_;
}

// The panel and the text as QLineEdit::paintEvent paints them, with the glyphs placed by the
// table (x_, from plainLine) where QTextLayout would place them.
void TextBox::paintPlainly(const QStyleOptionFrame& panel, const QRect& contents, const QRect& line,
                           const QString& shown) {
    QPainter painter(this);
    const QColor color = palette().text().color();
    style()->drawPrimitive(QStyle::PE_PanelLineEdit, &panel, &painter, this);
    if (shown.isEmpty())
        return;
    painter.setClipRect(contents);
    painter.setPen(color);
    const detail::GlyphTable& table = **table_;
    // QLineEdit keeps the baseline where the font's own ascent puts it.
    const int top = line.top() - (qRound(table.ascent() / 64.0) - fontMetrics().ascent());
    const qreal baseline = top + table.ascent() / 64.0;
    table.draw(painter, QPointF(line.x(), baseline), shown, x_);
}

MultiLineTextBox::MultiLineTextBox(const QString& name, QWidget* parent)
    : PacedText(parent) {
    setObjectName(name);
    setFont(defaultFont());
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

ComboBox::ComboBox(const QString& name, QWidget* parent)
    : Control(parent) {
    setObjectName(name);
    setFont(defaultFont());
    setEditable(true);
    setInsertPolicy(QComboBox::NoInsert);
    setCompleter(nullptr);
    connect(this, &QComboBox::activated, this, [this](int index) {
        // Qt has already put the entry into the text field when it reports the pick.
        if (lineEdit()->text() != itemText(index))
            lineEdit()->setText(itemText(index));
        Q_EMIT Click();
    });
}

void ComboBox::setText(const QString& value) {
    const QSignalBlocker quiet(this);
    lineEdit()->setText(value);
}

void ComboBox::Clear() {
    const QSignalBlocker quiet(this);
    clear();
    lineEdit()->clear();
}

void ComboBox::setLocked(bool locked) {
    locked_ = locked;
    lineEdit()->setReadOnly(locked);
}

void ComboBox::pick(int index) {
    {
        const QSignalBlocker quiet(this);
        setCurrentIndex(index);
        lineEdit()->setText(itemText(index));
    }
    Q_EMIT Click();
}

void ComboBox::showPopup() {
    if (!locked_)
        QComboBox::showPopup();
}

void ComboBox::keyPressEvent(QKeyEvent* event) {
    // Arrow and page keys pick entries without the popup; a locked box ignores them.
    if (locked_) {
        event->ignore();
        return;
    }
    QComboBox::keyPressEvent(event);
}

void ComboBox::wheelEvent(QWheelEvent* event) {
    if (locked_) {
        event->ignore();
        return;
    }
    QComboBox::wheelEvent(event);
}

} // namespace ui
