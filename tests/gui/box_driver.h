// Answers the modal boxes and dialogs of a test as a user would: each time a
// new one becomes the active modal widget, its texts are recorded and the
// next queued answer acts on it (a click, Escape, its window closed...). A
// box that arrives with no answer queued is recorded and closed, so that a
// test never hangs on it.
#pragma once

#include <functional>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QDialog>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QQueue>
#include <QStringList>
#include <QTest>
#include <QThread>
#include <QTimer>

namespace qferrow::testing {

struct SeenBox
{
    QString title;
    QString text;
    QString informative;
    QStringList buttons;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
};

class BoxDriver
{
public:
    using Answer = std::function<void(QWidget* box)>;

    BoxDriver()
    {
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
        m_timer.start();
    }

    BoxDriver& then(Answer answer)
    {
        m_answers.enqueue(std::move(answer));
        return *this;
    }

    // The usual answers.
    static Answer click(const QString& label)
    {
        return [label](QWidget* box) {
            QAbstractButton* button = find_button(box, label);
            if (!button) {
                ADD_FAILURE() << "no button " << label.toStdString();
                close_unanswered(box);
                return;
            }
            button->click();
        };
    }
    static Answer escape()
    {
        return [](QWidget* box) { QTest::keyClick(box, Qt::Key_Escape); };
    }
    static Answer close_window()
    {
        return [](QWidget* box) { box->close(); };
    }
    // Escape and close both leave the box open, then `after` answers it.
    static Answer ignores_escape_then(Answer after)
    {
        return [after](QWidget* box) {
            QTest::keyClick(box, Qt::Key_Escape);
            box->close();
            EXPECT_TRUE(box->isVisible()) << "Escape or close ended the box";
            after(box);
        };
    }
    static Answer tick_then(Answer after)
    {
        return [after](QWidget* box) {
            if (auto* check = box->findChild<QCheckBox*>())
                check->setChecked(true);
            else
                ADD_FAILURE() << "no check box";
            after(box);
        };
    }

    static QAbstractButton* find_button(QWidget* box, const QString& label)
    {
        for (QAbstractButton* button : box->findChildren<QAbstractButton*>()) {
            if (button->text() == label && button->isVisible())
                return button;
        }
        return nullptr;
    }

    const QList<SeenBox>& seen() const { return m_seen; }
    int unanswered() const { return m_unanswered; }
    bool done() const { return m_answers.isEmpty(); }

    // Runs the event loop until every queued answer was given.
    bool wait_done(int timeout_ms = 30000)
    {
        QDeadlineTimer deadline(timeout_ms);
        while (!done()) {
            if (deadline.hasExpired())
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(5);
        }
        QCoreApplication::processEvents();
        return true;
    }
    // Runs the event loop until `count` boxes were seen.
    bool wait_seen(int count, int timeout_ms = 30000)
    {
        QDeadlineTimer deadline(timeout_ms);
        while (m_seen.size() < count) {
            if (deadline.hasExpired())
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(5);
        }
        return true;
    }

private:
    static void close_unanswered(QWidget* box)
    {
        if (auto* dialog = qobject_cast<QDialog*>(box))
            dialog->done(0);
        else
            box->close();
    }

    void tick()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        if (modal == m_current) {
            // A box left waiting would hang the test inside its loop.
            if (m_since.hasExpired(STUCK_MS)) {
                ADD_FAILURE() << "a box waited without an answer: "
                              << modal->windowTitle().toStdString();
                close_unanswered(modal);
            }
            return;
        }
        m_current = modal;
        m_since.start();
        SeenBox seen;
        seen.title = modal->windowTitle();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            seen.text = box->text();
            seen.informative = box->informativeText();
            seen.icon = box->icon();
            for (QAbstractButton* button : box->buttons())
                seen.buttons << button->text();
        }
        m_seen << seen;
        if (m_answers.isEmpty()) {
            ++m_unanswered;
            close_unanswered(modal);
            return;
        }
        m_answers.dequeue()(modal);
    }

    static constexpr int STUCK_MS = 20000;

    QTimer m_timer;
    QElapsedTimer m_since;
    QQueue<Answer> m_answers;
    QPointer<QWidget> m_current;
    QList<SeenBox> m_seen;
    int m_unanswered = 0;
};

} // namespace qferrow::testing
