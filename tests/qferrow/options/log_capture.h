// Records what the named loggers write while it lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>
#include <spdlog/sinks/base_sink.h>

#include "quarmo/log.h"

namespace qferrow::testing {

class LogCapture
{
public:
    struct Record
    {
        spdlog::level::level_enum level;
        QString text;
    };

    LogCapture()
        : m_sink(std::make_shared<Sink>())
    {
        quarmo::log::shared_sink()->add_sink(m_sink);
    }
    ~LogCapture() { quarmo::log::shared_sink()->remove_sink(m_sink); }

    std::vector<Record> records() const
    {
        std::lock_guard<std::mutex> guard(m_sink->records_mutex);
        return m_sink->records;
    }
    QStringList texts(spdlog::level::level_enum level) const
    {
        QStringList out;
        for (const Record& r : records())
            if (r.level == level)
                out << r.text;
        return out;
    }
    QStringList warnings() const { return texts(spdlog::level::warn); }
    QStringList infos() const { return texts(spdlog::level::info); }
    void clear()
    {
        std::lock_guard<std::mutex> guard(m_sink->records_mutex);
        m_sink->records.clear();
    }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex>
    {
        void sink_it_(const spdlog::details::log_msg& msg) override
        {
            std::lock_guard<std::mutex> guard(records_mutex);
            records.push_back(
                { msg.level, QString::fromUtf8(msg.payload.data(), int(msg.payload.size())) });
        }
        void flush_() override { }
        mutable std::mutex records_mutex;
        std::vector<Record> records;
    };
    std::shared_ptr<Sink> m_sink;
};

} // namespace qferrow::testing
