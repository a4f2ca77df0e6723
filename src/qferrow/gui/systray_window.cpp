/*
 * Events pass through event(), which hides a visible popup and stamps the monotonic clock;
 * ms_since_self_hide measures from that stamp.
 */
#include "qferrow/gui/systray_window.h"

#include <QMouseEvent>

#include "qferrow/clock.h"

namespace qferrow {

SystrayWindow::SystrayWindow(QWindow* parent)
    : QQuickView(parent)
    , m_clock(&real_clock())
{ }

std::optional<qint64> SystrayWindow::ms_since_self_hide() const
{
    if (!m_self_hidden_ns)
        return std::nullopt;
    return (m_clock->monotonic_ns() - *m_self_hidden_ns) / 1'000'000;
}

bool SystrayWindow::event(QEvent* event)
{
    bool hide_now = event->type() == QEvent::FocusOut;
    if (event->type() == QEvent::MouseButtonPress) {
        const auto* press = static_cast<QMouseEvent*>(event);
        hide_now = !geometry().contains(press->globalPos());
    }
    // A focus loss arriving once the popup is hidden must not renew the stamp, or the reopening
    // guard would last longer.
    if (hide_now && isVisible()) {
        m_self_hidden_ns = m_clock->monotonic_ns();
        hide();
    }
    return QQuickView::event(event);
}

} // namespace qferrow
