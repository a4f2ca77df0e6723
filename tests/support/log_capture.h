// Collects what the program logs while the capture lives, for tests that check
// that a warning was (or was not) given.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include "quarmo/log.h"

namespace qferrow::testing {

// Adds its own sink to the program's shared sink on construction and removes it on destruction, so
// records are collected only in between. Log calls append to that sink under its mutex, and
// records() copies the list out under the same mutex. count() and contains() search such a copy,
// so other threads may go on logging meanwhile.
class LogCapture
{
public:
    struct Record
    {
        spdlog::level::level_enum level;
        std::string logger;
        std::string message;
    };

    LogCapture()
        : m_sink(std::make_shared<Sink>())
    {
        quarmo::log::shared_sink()->add_sink(m_sink);
    }
    ~LogCapture() { quarmo::log::shared_sink()->remove_sink(m_sink); }
    // A copy would share m_sink, and the first of the two to be destroyed would end the capture
    // for both.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Record> records() const { return m_sink->records(); }

    // Records at `level` whose message contains `part`.
    int count(spdlog::level::level_enum level, const std::string& part = {}) const
    {
        int n = 0;
        // The comparison adds 1 or 0. An empty `part` is found at position 0, so the default
        // counts every record of the level.
        for (const auto& r : records())
            n += r.level == level && r.message.find(part) != std::string::npos;
        return n;
    }

    // Whether any record's message contains `part`.
    bool contains(const std::string& part) const
    {
        for (const auto& r : records()) {
            if (r.message.find(part) != std::string::npos)
                return true;
        }
        return false;
    }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex>
    {
    public:
        std::vector<Record> records()
        {
            std::lock_guard<std::mutex> guard(this->mutex_);
            return m_records;
        }

    protected:
        // base_sink calls this with mutex_ already held, so it must not lock again. The message
        // only views its texts, hence the string copies.
        void sink_it_(const spdlog::details::log_msg& msg) override
        {
            m_records.push_back(
                { msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                    std::string(msg.payload.begin(), msg.payload.end()) });
        }
        void flush_() override { }

    private:
        std::vector<Record> m_records;
    };

    std::shared_ptr<Sink> m_sink;
};

} // namespace qferrow::testing
