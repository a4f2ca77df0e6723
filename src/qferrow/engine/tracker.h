// The analytics tracker of the application. Only the members that engines and
// the manager call exist so far; sending comes with the analytics work.
#pragma once

#include <QString>

#include "qferrow/engine/workers.h"

namespace qferrow {

class Tracker : public PollWorker
{
    Q_OBJECT

public:
    Tracker();
    ~Tracker() override;

    // One analytics event (value 1); acts in packaged builds only, never raises.
    void send_metric(const QString& category, const QString& action, const QString& label);

    // The tracker's own id (empty until analytics are sent).
    QString uid() const { return {}; }

public Q_SLOTS:
    // A Direct Transfer item ended (uploaded or cancelled).
    void send_direct_transfer(bool folderish, qint64 size);
    // Direct Edit opened, respectively saved back, a document after `timing` ms.
    void send_directedit_open(const QString& name, int timing);
    void send_directedit_edit(const QString& name, int timing);
};

} // namespace qferrow
