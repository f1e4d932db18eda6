#pragma once

#include "toolkit/FramePace.h"
#include "toolkit/Geometry.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <optional>
#include <utility>
#include <vector>

class QPainter;
class QStyleOptionButton;
class QStyleOptionFrame;

namespace ui {

namespace detail {
class GlyphTable;
}

// Every control takes its name (objectName) and its parent: the window or a frame.

// A control whose text, set from code, shows with its window's next frame (FramePace). It
// reads back the new text at once. A paint before that frame shows what the last frame
// showed; whatever else the control handles first (a key, a click, the focus) finds the new
// text in place.
template <typename Base> class PacedText : public Control<Base> {
public:
    using Control<Base>::Control;

protected:
    QString latestText() const { return pending_ ? *pending_ : shownText(); }
    void setLatestText(const QString& text) {
        // A text already waiting for the frame has its showing on its way.
        const bool waiting = pending_.has_value();
        pending_ = text;
        if (!waiting)
            showAtFrame(this, [this] { showPending(true); });
    }
    bool event(QEvent* event) override {
        if (event->type() != QEvent::Paint)
            showPending();
        return Control<Base>::event(event);
    }

private:
    virtual QString shownText() const = 0;
    virtual void showText(const QString& text) = 0;
    // The frame shows the text; a control may then show it otherwise than when it must hold
    // it at once, for what it handles next.
    virtual void showTextAtFrame(const QString& text) { showText(text); }
    void showPending(bool atFrame = false) {
        if (!pending_)
            return;
        const QString text = *std::exchange(pending_, std::nullopt);
        if (atFrame)
            showTextAtFrame(text);
        else
            showText(text);
    }
    std::optional<QString> pending_;
};

class Label : public PacedText<QLabel> {
    Q_OBJECT
public:
    Label(const QString& name, QWidget* parent, const QString& caption = {});
    QString Caption() const { return latestText(); }
    void setCaption(const QString& caption) { setLatestText(caption); }
    void setRightAligned() { setAlignment(Qt::AlignRight | Qt::AlignTop); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString shownText() const override { return text(); }
    void showText(const QString& caption) override { setText(caption); }

    // How the caption is drawn in the room it has: the font that fits it, and the area its
    // ink can reach (null when that is not known). Laying the caption out takes longer than
    // drawing it, so it is kept until the caption, font, room, alignment or screen change.
    struct Drawn {
        QString caption;
        QFont font;
        QRect room;
        int alignment = 0;
        bool wordWrap = false;
        int dpi = 0;
        QFont fitted;
        QRect ink;
    };
    const Drawn& drawn();
    std::optional<Drawn> drawn_;
};

class Frame : public Control<QGroupBox> {
    Q_OBJECT
public:
    Frame(const QString& name, QWidget* parent, const QString& caption);
    QString Caption() const { return title(); }
    void setCaption(const QString& caption) { setTitle(caption); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool coveredByTextBoxes(const QRegion& region) const;
};

// A caption too wide for the button wraps at its blanks, as on the designers' buttons.
class CommandButton : public Control<QPushButton> {
    Q_OBJECT
public:
    CommandButton(const QString& name, QWidget* parent, const QString& caption);
    QString Caption() const { return caption_; }
    void setCaption(const QString& caption);
Q_SIGNALS:
    void Click();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void wrapCaption();
    QString caption_;
};

// Click runs on every change of state, by the user or by code, and not when the box is set
// to the state it already has.
class CheckBox : public Control<QCheckBox> {
    Q_OBJECT
public:
    CheckBox(const QString& name, QWidget* parent, const QString& caption = {});
    QString Caption() const { return text(); }
    bool Value() const { return isChecked(); }
    void setValue(bool checked) { setChecked(checked); }
Q_SIGNALS:
    void Click();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void outlineIndicator(QPainter& painter, const QStyleOptionButton& option) const;
};

// A text box; a locked one cannot be edited by the user.
//
// A box that shows its text plainly (no caret, no selection, a text that fits, in the default
// alignment) paints it itself, as QLineEdit would pixel for pixel, placing the glyphs from the
// font's GlyphTable rather than shaping the text once more on every paint; any other paint,
// and the text's editing, are QLineEdit's. A text that the frame brings to such a box is
// painted without QLineEdit laying it out too: QLineEdit takes it before the box handles
// anything else (a key, a click, the focus, a change of font), before a paint of its own, and
// at once while an accessibility client reads the boxes.
class TextBox : public PacedText<QLineEdit> {
    Q_OBJECT
public:
    TextBox(const QString& name, QWidget* parent);
    QString Text() const { return latestText(); }
    void setText(const QString& value) { setLatestText(value); }
    bool Locked() const { return isReadOnly(); }
    void setLocked(bool locked) { setReadOnly(locked); }

    // The part of the box that its next paint covers with opaque pixels, every one (where its
    // panel is opaque); empty when that is not known.
    QRect opaquePart() const;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QString shownText() const override { return painted_ ? *painted_ : text(); }
    void showText(const QString& value) override;
    void showTextAtFrame(const QString& value) override;
    void takePaintedText();

    QRect contentsOf(const QStyleOptionFrame& panel) const;
    std::optional<QRect> plainLine(const QRect& contents, const QString& shown);
    bool fitsPlainly(const QString& shown, int width);
    bool showsTextAlone() const;
    void paintPlainly(const QStyleOptionFrame& panel, const QRect& contents, const QRect& line,
                      const QString& shown);

    // The text the box paints itself that QLineEdit does not hold yet.
    std::optional<QString> painted_;

    // The glyph table of the box's font (null where it has none), once looked up.
    std::optional<const detail::GlyphTable*> table_;
    // Where QLineEdit's last paint put the text line, when it left the text unscrolled: the
    // box's own paints keep QLineEdit's scrolling as it is, which a click or the input method
    // reads, so they paint only where QLineEdit would have put the text there too.
    std::optional<QRect> qtLine_;
    QRect qtContents_;      // and the contents, to which it clipped the text
    bool dragging_ = false; // a drag over the box shows QLineEdit's drop caret
    // The opaque part of the panel the last paint drew, until an event may change the panel
    // (all but hasFrame, which is kept with it, come with one).
    struct OpaquePart {
        QRect part;
        bool framed;
    };
    std::optional<OpaquePart> opaque_;
    std::vector<int> x_;
};

class MultiLineTextBox : public PacedText<QPlainTextEdit> {
    Q_OBJECT
public:
    MultiLineTextBox(const QString& name, QWidget* parent);
    QString Text() const { return latestText(); }
    void setText(const QString& value) { setLatestText(value); }
    bool Locked() const { return isReadOnly(); }
    void setLocked(bool locked) { setReadOnly(locked); }

private:
    QString shownText() const override { return toPlainText(); }
    void showText(const QString& value) override { setPlainText(value); }
};

// An editable drop-down list. Click runs when the user picks an entry, which then is the
// text; setting the text from code runs nothing. A locked combo box takes neither typing
// nor a pick.
class ComboBox : public Control<QComboBox> {
    Q_OBJECT
public:
    ComboBox(const QString& name, QWidget* parent);
    QString Text() const { return currentText(); }
    void setText(const QString& value);
    void AddItem(const QString& item) { addItem(item); }
    void Clear();
    int ListCount() const { return count(); }
    QString List(int index) const { return itemText(index); }
    bool Locked() const { return locked_; }
    void setLocked(bool locked);

    // The user picks the entry at `index`: it becomes the text, then Click runs.
    void pick(int index);

    void showPopup() override;

Q_SIGNALS:
    void Click();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    bool locked_ = false;
};

} // namespace ui
