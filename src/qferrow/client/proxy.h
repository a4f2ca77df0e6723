// The application's proxy setting: no proxy, the system's settings, a manual
// proxy address or a proxy auto-configuration (PAC) script. One object is
// shared by every server client and probe; it never changes once built (a new
// setting is a new object). The setting is stored in the manager database,
// the manual address as a stored secret.
//
//     auto proxy = get_proxy("Manual", "proxy.example:3128");
//     if (validate_proxy(*proxy, server_url)) save_proxy(*proxy, manager_dao);
#pragma once

#include <memory>
#include <optional>

#include <QString>

#include "qferrow/exceptions.h"
#include "quarmo/http.h"

namespace qferrow {

namespace dao {
class BaseDAO;
}

// The PAC address or script gives no usable proxy decision.
class InvalidPac : public FerrowError
{
    using FerrowError::FerrowError;
};

class Proxy
{
public:
    virtual ~Proxy();
    // "None", "System", "Manual" or "Automatic".
    virtual QString category() const = 0;
    // The proxy mapping (scheme to address) for a request to `url`.
    virtual quarmo::Proxies settings(const QString& url = {}) const = 0;
    // "ManualProxy<url='http://user:********@host:3128'>", for logs.
    virtual QString to_string() const;

protected:
    virtual QString class_name() const = 0;
};

class NoProxy : public Proxy
{
public:
    static constexpr char CATEGORY[] = "None";
    QString category() const override { return QString::fromLatin1(CATEGORY); }
    // Every scheme mapped to no proxy: the environment's settings are overridden.
    quarmo::Proxies settings(const QString& url = {}) const override;

protected:
    QString class_name() const override { return QStringLiteral("NoProxy"); }
};

// On Linux the system's settings are the usual environment variables
// (see system_proxy_settings()).
class SystemProxy : public Proxy
{
public:
    static constexpr char CATEGORY[] = "System";
    QString category() const override { return QString::fromLatin1(CATEGORY); }
    quarmo::Proxies settings(const QString& url = {}) const override;

protected:
    QString class_name() const override { return QStringLiteral("SystemProxy"); }
};

class ManualProxy : public Proxy
{
public:
    static constexpr char CATEGORY[] = "Manual";
    // "http://" is put in front of an address that holds no "://".
    explicit ManualProxy(const QString& url = {});
    QString category() const override { return QString::fromLatin1(CATEGORY); }
    const QString& url() const noexcept { return m_url; }
    quarmo::Proxies settings(const QString& url = {}) const override;
    QString to_string() const override;

protected:
    QString class_name() const override { return QStringLiteral("ManualProxy"); }

private:
    QString m_url;
};

// The script is loaded once, at construction: from a "file:" address (a
// missing file raises NotFound), downloaded from any other address (only the
// PAC content types are accepted), or, for an empty address, from the system's
// configuration where it has one (not on Linux). A script that could not be had
// makes settings() raise InvalidPac. The script runs in the PAC evaluator,
// which is shared by the process and used under one lock.
class AutomaticProxy : public Proxy
{
public:
    static constexpr char CATEGORY[] = "Automatic";
    explicit AutomaticProxy(const QString& pac_url = {});
    QString category() const override { return QString::fromLatin1(CATEGORY); }
    const QString& pac_url() const noexcept { return m_pac_url; }
    // The script's first choice for `url`; InvalidPac when it cannot decide.
    quarmo::Proxies settings(const QString& url = {}) const override;
    QString to_string() const override;

protected:
    QString class_name() const override { return QStringLiteral("AutomaticProxy"); }

private:
    QString m_pac_url;
    std::optional<QByteArray> m_script;
    QString m_load_error;
    quint64 m_script_id;
};

// What one PAC answer ("PROXY h:p; DIRECT") means for the HTTP client: the
// first entry it understands; InvalidPac when none.
quarmo::Proxies proxies_from_pac_answer(const QString& answer);

// The proxy environment variables of the process: "http_proxy",
// "https_proxy", "all_proxy" (for both schemes when the first two are unset)
// and "no_proxy", each in lower case or else in upper case; empty values count
// as unset. The empty mapping when none is set.
quarmo::Proxies system_proxy_settings();

// A new proxy of that category; ValueError "No proxy associated to category
// {category}" for an unknown one.
std::shared_ptr<const Proxy> get_proxy(
    const QString& category, const QString& url = {}, const QString& pac_url = {});

// The proxy stored in the manager database's settings. `token` is the base of
// the manual address's key; empty: the stored "device_id".
std::shared_ptr<const Proxy> load_proxy(dao::BaseDAO& dao, const QString& token = {});
// Stores the category and the PAC address or the encrypted manual address.
// ValueError, and nothing written, for a manual proxy without any key base.
void save_proxy(
    const Proxy& proxy, dao::BaseDAO& dao, const std::optional<QString>& token = std::nullopt);

// Time-outs of the validation request: the user waits for it.
constexpr double VALIDATE_PROXY_CONNECT_TIMEOUT = 5.0;
constexpr double VALIDATE_PROXY_TIMEOUT = 15.0;

// True when a GET of `url` through the proxy got any answer, whatever its
// status. Never raises: failures are logged and give false.
bool validate_proxy(const Proxy& proxy, const QString& url);

} // namespace qferrow
