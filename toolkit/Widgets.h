#pragma once

#include "toolkit/Geometry.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

namespace ui {

// Every control takes its name (objectName) and its parent: the window or a frame.

class Label : public Control<QLabel> {
    Q_OBJECT
public:
    Label(const QString& name, QWidget* parent, const QString& caption = {});
    QString Caption() const { return text(); }
    void setCaption(const QString& caption) { setText(caption); }
    void setRightAligned() { setAlignment(Qt::AlignRight | Qt::AlignTop); }

protected:
    void paintEvent(QPaintEvent* event) override;
};

class Frame : public Control<QGroupBox> {
    Q_OBJECT
public:
    Frame(const QString& name, QWidget* parent, const QString& caption);
    QString Caption() const { return title(); }
    void setCaption(const QString& caption) { setTitle(caption); }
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
};

// A text box; a locked one cannot be edited by the user.
class TextBox : public Control<QLineEdit> {
    Q_OBJECT
public:
    TextBox(const QString& name, QWidget* parent);
    QString Text() const { return text(); }
    void setText(const QString& value) { QLineEdit::setText(value); }
    bool Locked() const { return isReadOnly(); }
    void setLocked(bool locked) { setReadOnly(locked); }
};

class MultiLineTextBox : public Control<QPlainTextEdit> {
    Q_OBJECT
public:
    MultiLineTextBox(const QString& name, QWidget* parent);
    QString Text() const { return toPlainText(); }
    void setText(const QString& value) { setPlainText(value); }
    bool Locked() const { return isReadOnly(); }
    void setLocked(bool locked) { setReadOnly(locked); }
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
