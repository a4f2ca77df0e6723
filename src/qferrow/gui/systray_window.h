// The window type of the tray popup, registered for QML as "SystrayWindow".
// The tray (its icon, placement and hiding on focus loss) drives it.
#pragma once

#include <QQuickView>

namespace qferrow {

class SystrayWindow : public QQuickView
{
    Q_OBJECT

public:
    explicit SystrayWindow(QWindow* parent = nullptr);
};

} // namespace qferrow
