/*
 * Runs message boxes with a defined outcome for Escape and for closing the window. Before the box
 * is shown, either one button is made the escape button or an event filter takes over both
 * actions. The caller gets the clicked button, or null if the box ended without one or was
 * destroyed while open.
 */
#include "qferrow/gui/message_boxes.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPointer>

namespace qferrow {

namespace {

// Takes Escape and close away from the box: ignored, or ending it unanswered.
class EscapeFilter : public QObject
{
public:
    // The box is the filter's parent, so the filter is deleted with it.
    EscapeFilter(QMessageBox& box, bool dismiss)
        : QObject(&box)
        , m_box(box)
        , m_dismiss(dismiss)
    { }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != &m_box)
            return false;
        const bool escape = event->type() == QEvent::KeyPress
            && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape;
        const bool close = event->type() == QEvent::Close;
        if (!escape && !close)
            return false;
        // done(0) ends exec() without a click. Otherwise Escape is dropped just by returning true,
        // but a close event must also be ignored, since Qt closes the window if the event stays
        // accepted.
        if (m_dismiss)
            m_box.done(0);
        else if (close)
            event->ignore();
        return true;
    }

private:
    QMessageBox& m_box;
    bool m_dismiss;
};

bool is_answer(QMessageBox::ButtonRole role)
{
    return role != QMessageBox::ActionRole && role != QMessageBox::InvalidRole;
}

} // namespace

// A sole answer wins whatever its role; otherwise exactly one button must have the reject role.
// Yes, No and Cancel give Cancel, while Yes and No give null, because No has a role of its own.
QAbstractButton* escape_button_for(const QMessageBox& box)
{
    QList<QAbstractButton*> answers;
    for (QAbstractButton* button : box.buttons()) {
        if (is_answer(box.buttonRole(button)))
            answers << button;
    }
    if (answers.size() == 1)
        return answers.first();
    QAbstractButton* reject = nullptr;
    for (QAbstractButton* button : answers) {
        if (box.buttonRole(button) != QMessageBox::RejectRole)
            continue;
        if (reject)
            return nullptr;
        reject = button;
    }
    return reject;
}

QAbstractButton* run_box(QMessageBox& box, EscapeAnswer escape)
{
    bool has_answer = false;
    for (QAbstractButton* button : box.buttons())
        has_answer = has_answer || is_answer(box.buttonRole(button));
    // Added before the escape button is chosen, so that this Ok counts as the sole answer.
    if (!has_answer)
        box.addButton(QMessageBox::Ok);

    QAbstractButton* button = escape == EscapeAnswer::Rule ? escape_button_for(box) : nullptr;
    if (button)
        box.setEscapeButton(button);
    else
        box.installEventFilter(new EscapeFilter(box, escape == EscapeAnswer::Dismiss));

    // exec() runs an event loop in which the box can be deleted; the guard then turns null and the
    // box is not read.
    QPointer<QMessageBox> guard(&box);
    box.exec();
    if (!guard)
        return nullptr;
    return box.clickedButton();
}

// Keeps order and count, so positional values still match their placeholders, and markup in a
// value shows as plain characters in rich text.
QStringList escaped(const QStringList& values)
{
    QStringList result;
    result.reserve(values.size());
    for (const QString& value : values)
        result << value.toHtmlEscaped();
    return result;
}

} // namespace qferrow
