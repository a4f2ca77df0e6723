// The window type of the tray popup, registered for QML as "SystrayWindow".
// The tray (its icon and placement) drives it; it hides itself when it loses
// the focus or when a mouse button is pressed outside it, and remembers when,
// so that the click on the icon that took its focus does not reopen it.
#pragma once

#include <optional>

#include <QQuickView>

namespace qferrow {

class Clock;

class SystrayWindow : public QQuickView
{
    Q_OBJECT

public:
    explicit SystrayWindow(QWindow* parent = nullptr);

    // Milliseconds since the popup last hid itself; none when it never did.
    std::optional<qint64> ms_since_self_hide() const;
    // The clock of that time (tests drive their own).
    void set_clock(const Clock& clock) { m_clock = &clock; }

    bool event(QEvent* event) override;

private:
    const Clock* m_clock;
    std::optional<qint64> m_self_hidden_ns;
};

} // namespace qferrow
