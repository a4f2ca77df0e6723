// Feature flags: process-wide switches, each mirrored by the option
// "feature_<name>". A flag changes only through its mirror, so the options'
// setter ranks decide who may switch it.
#pragma once

#include <array>
#include <atomic>

#include <QString>
#include <QStringList>

namespace qferrow {

class Value;

class Feature
{
public:
    // auto_update, synchronization, direct_edit, direct_transfer,
    // document_type_selection, tasks_management, s3 (the order of the mirrors
    // and of what config.ini keeps).
    static const QStringList& names();
    static bool has(const QString& name);
    static bool default_of(const QString& name); // KeyError for no feature

    Feature();
    Feature(const Feature&) = delete;
    Feature& operator=(const Feature&) = delete;

    bool auto_update() const { return flag(AutoUpdate); }
    bool synchronization() const { return flag(Synchronization); }
    bool direct_edit() const { return flag(DirectEdit); }
    bool direct_transfer() const { return flag(DirectTransfer); }
    bool document_type_selection() const { return flag(DocumentTypeSelection); }
    bool tasks_management() const { return flag(TasksManagement); }
    bool s3() const { return flag(S3); }

    // KeyError for a name that is no feature.
    bool get(const QString& name) const;
    // Only the mirrors' handlers call this; true when the flag changed.
    bool store(const QString& name, bool value);

private:
    enum Index {
        AutoUpdate,
        Synchronization,
        DirectEdit,
        DirectTransfer,
        DocumentTypeSelection,
        TasksManagement,
        S3,
        Count
    };
    static int index_of(const QString& name); // KeyError
    bool flag(Index index) const { return m_flags[index].load(std::memory_order_acquire); }

    std::array<std::atomic<bool>, Count> m_flags;
};

// Names of the features shown as beta, and of those nobody may change.
extern const QStringList Beta;
extern const QStringList DisabledFeatures;

// The flags of the process-wide options table (Options::instance()).
Feature& feature();

// The callback of a mirror option: copies the stored value into its flag.
class CallableFeatureHandler
{
public:
    CallableFeatureHandler(Feature& feature, const QString& name)
        : m_feature(&feature)
        , m_name(name)
    { }
    // True when the flag changed.
    bool operator()(const Value& value) const;

private:
    Feature* m_feature;
    QString m_name;
};

} // namespace qferrow
