#pragma once

#include "toolkit/Runtime.h"
#include "toolkit/Slider.h"
#include "toolkit/Widgets.h"

#include <QString>

#include <functional>
#include <vector>

namespace ui {

// What a new element of a control array takes over from element 0: where it sits and how
// big it is, its font, colours and settings (a caption, locking, a slider's orientation,
// range, steps and ticks). Not its state: a check box starts unchecked, a text box empty and
// a slider at 0 within its range, so making an element runs no handler.
void copyDesign(const Label& from, Label& to);
void copyDesign(const TextBox& from, TextBox& to);
void copyDesign(const CheckBox& from, CheckBox& to);
void copyDesign(const Slider& from, Slider& to);
void copyDesign(const CommandButton& from, CommandButton& to);

// The failures of a control array, reported like the toolkit's other failures.
[[noreturn]] void failNoElement(const QString& array, int index);
[[noreturn]] void failLoad(const QString& array, int index, int count);

// Connects an event of one element of a control array to a window's handler through the
// handler guard; the handler receives the element's index.
template <typename Sender, typename SignalClass, typename Receiver, typename HandlerClass>
QMetaObject::Connection connectHandler(Sender* sender, void (SignalClass::*signal)(),
                                       Receiver* receiver, void (HandlerClass::*handler)(int),
                                       int index) {
    return QObject::connect(sender, signal, receiver, [receiver, handler, index] {
        runHandler([&] { (receiver->*handler)(index); });
    });
}

// Controls of one kind that share a name and their handlers, told apart by their index:
// element i is named "name(i)". Element 0 is placed at design time; Load makes the next one
// while the program runs, as a hidden copy of element 0's design in the same frame. Elements
// live as long as the window.
template <typename T> class ControlArray {
public:
    explicit ControlArray(QString name)
        : name_(std::move(name)) {}
    ControlArray(const ControlArray&) = delete;
    ControlArray& operator=(const ControlArray&) = delete;

    const QString& name() const { return name_; }
    QString elementName(int index) const { return QStringLiteral("%1(%2)").arg(name_).arg(index); }

    // Element 0, made by the designer under the name elementName(0).
    T* setFirst(T* element) {
        if (!elements_.empty())
            failLoad(name_, 0, Count());
        element->setObjectName(elementName(0));
        elements_.push_back(element);
        return element;
    }

    int Count() const { return static_cast<int>(elements_.size()); }

    // Element `index`; a failure when it has not been made.
    T* operator()(int index) const {
        if (index < 0 || index >= Count())
            failNoElement(name_, index);
        return elements_[static_cast<size_t>(index)];
    }

    // Makes element `index`, which must be the next one, with every handler of the array
    // connected to it.
    T* Load(int index) {
        if (elements_.empty() || index != Count())
            failLoad(name_, index, Count());
        const T* first = elements_.front();
        auto* element = new T(elementName(index), first->parentWidget());
        copyDesign(*first, *element);
        element->Move(first->Left(), first->Top(), first->Width(), first->Height());
        element->setVisible(false);
        elements_.push_back(element);
        for (const auto& connect : connectors_)
            connect(element, index);
        return element;
    }

    // Connects an event of every element, present and to come, to a window's handler that
    // receives the element's index.
    template <typename SignalClass, typename Receiver, typename HandlerClass>
    void connectHandler(void (SignalClass::*signal)(), Receiver* receiver,
                        void (HandlerClass::*handler)(int)) {
        auto connect = [signal, receiver, handler](T* element, int index) {
            ui::connectHandler(element, signal, receiver, handler, index);
        };
        for (int i = 0; i < Count(); ++i)
            connect(elements_[static_cast<size_t>(i)], i);
        connectors_.push_back(connect);
    }

private:
    QString name_;
    std::vector<T*> elements_; // children of their frame or window, which destroys them
    std::vector<std::function<void(T*, int)>> connectors_;
};

} // namespace ui
