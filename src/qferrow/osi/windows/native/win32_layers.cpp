// The Windows integration's layers on the Win32 calls: QString to wide text
// and back, registry data typed, failures raised as OSError with the Win32
// error code. Built on Windows only.
#include <QDir>

#include "qferrow/exceptions.h"
#include "qferrow/osi/windows/native/win32_api.h"
#include "qferrow/osi/windows/windows_integration.h"
#include "qferrow/osi/windows/windows_probes.h"

namespace qferrow {

namespace {

// The registry types, as <windows.h> numbers them.
constexpr unsigned long TYPE_SZ = 1, TYPE_EXPAND_SZ = 2, TYPE_BINARY = 3, TYPE_DWORD = 4,
                        TYPE_MULTI_SZ = 7, TYPE_QWORD = 11;

// With 16-bit wchar_t on Windows, the QString's UTF-16 units go over one for one, so lengths agree
// and no character is lost on the way out or back through text_of().
std::wstring wide(const QString& text)
{
    return text.toStdWString();
}

QString text_of(const std::wstring& text)
{
    return QString::fromStdWString(text);
}

// UTF-16 data up to its first NUL (the stored one may be missing).
QString utf16_of(const std::vector<unsigned char>& data)
{
    // The size counts bytes, so it is halved into 16-bit units and an odd last byte is ignored.
    // The size check comes before the read in the loop, which keeps data without a NUL, or with no
    // bytes, within bounds. Anything stored after the first NUL is dropped.
    const auto* units = reinterpret_cast<const char16_t*>(data.data());
    int size = int(data.size() / 2);
    int end = 0;
    while (end < size && units[end])
        ++end;
    return QString::fromUtf16(units, end);
}

// Fills only the field of RegistryData that belongs to the type and leaves the others at their
// defaults. RegistryData::operator== compares all the fields and relies on this.
RegistryData typed(const win32::RawValue& raw)
{
    RegistryData data;
    switch (raw.type) {
    case TYPE_SZ:
    case TYPE_EXPAND_SZ:
        data.type
            = raw.type == TYPE_SZ ? RegistryData::Type::String : RegistryData::Type::ExpandString;
        data.text = utf16_of(raw.data);
        break;
    case TYPE_MULTI_SZ: {
        data.type = RegistryData::Type::MultiString;
        const auto* units = reinterpret_cast<const char16_t*>(raw.data.data());
        const int size = int(raw.data.size() / 2);
        int start = 0;
        // Each NUL ends one string and an empty string ends the list. For the units a, 0, b, 0, 0
        // the NUL at 1 adds "a" and moves start to 2, the one at 3 adds "b" and moves start to 4,
        // and the one at 4 equals start, so the loop stops.
        for (int i = 0; i < size; ++i) {
            if (units[i])
                continue;
            if (i == start)
                break;
            data.texts << QString::fromUtf16(units + start, i - start);
            start = i + 1;
        }
        break;
    }
    case TYPE_DWORD:
    case TYPE_QWORD:
        data.type = raw.type == TYPE_DWORD ? RegistryData::Type::Dword : RegistryData::Type::Qword;
        // The bytes are stored lowest first: 01 02 00 00 gives 1 + (2 << 8) = 513. The cast to
        // quint64 comes before the shift because a promoted int could not be shifted by 32 or
        // more, and the limit of 8 bytes keeps the largest shift at 56. Empty data gives 0.
        for (size_t i = 0; i < raw.data.size() && i < 8; ++i)
            data.number |= quint64(raw.data[i]) << (8 * i);
        break;
    default:
        // A type without a case above becomes Other: its number is not kept, but its bytes are,
        // unchanged.
        data.type
            = raw.type == TYPE_BINARY ? RegistryData::Type::Binary : RegistryData::Type::Other;
        data.bytes
            = QByteArray(reinterpret_cast<const char*>(raw.data.data()), int(raw.data.size()));
        break;
    }
    return data;
}

// Being noreturn, it lets callers go straight on to their normal return after the failure branch.
// The system's text is appended to `what`, and the code travels in the exception as well.
[[noreturn]] void raise(long code, const QString& what, const QString& path = {})
{
    throw OSError(
        int(code), what + QStringLiteral(": ") + text_of(win32::error_message(code)), path);
}

// Hands the Win32 codes back instead of raising, since Registry compares them itself, for instance
// to accept a missing key as deleted.
class Win32Registry : public RegistryBackend
{
public:
    long open_key(const QString& key, Access access) override
    {
        return win32::reg_open(wide(key),
            access == Access::Read           ? win32::KeyAccess::Read
                : access == Access::SetValue ? win32::KeyAccess::SetValue
                                             : win32::KeyAccess::Full);
    }
    long create_key(const QString& key) override { return win32::reg_create(wide(key)); }
    long list_values(const QString& key, RegistryValues& values) override
    {
        std::vector<win32::RawValue> raw;
        const long code = win32::reg_values(wide(key), raw);
        // The caller's list is replaced, not extended. It is filled whatever the code says, so a
        // caller must check the code before using the values.
        values.clear();
        for (const auto& value : raw)
            values.emplace_back(text_of(value.name), typed(value));
        return code;
    }
    long list_subkeys(const QString& key, QStringList& names) override
    {
        std::vector<std::wstring> raw;
        const long code = win32::reg_subkeys(wide(key), raw);
        names.clear();
        for (const auto& name : raw)
            names << text_of(name);
        return code;
    }
    long set_string(const QString& key, const QString& name, const QString& data) override
    {
        return win32::reg_set_string(wide(key), wide(name), wide(data));
    }
    long delete_value(const QString& key, const QString& name) override
    {
        return win32::reg_delete_value(wide(key), wide(name));
    }
    long delete_empty_key(const QString& key) override
    {
        return win32::reg_delete_empty_key(wide(key));
    }
    QString error_text(long code) const override { return text_of(win32::error_message(code)); }
};

// Unlike the registry layer, this one turns a nonzero code into an OSError; shortcut_target() is
// the exception.
class Win32Shell : public WindowsShell
{
public:
    void notify_updated(const QString& path) override { win32::notify_updated(wide(path)); }
    void open(const QString& path) override
    {
        if (const long code = win32::shell_open(wide(path)))
            raise(code, QStringLiteral("Cannot open the file"), path);
    }
    void open_selected(const QString& path) override
    {
        if (const long code = win32::shell_open_selected(wide(path)))
            raise(code, QStringLiteral("Cannot show the file in Explorer"), path);
    }
    void create_shortcut(const ShellShortcut& s) override
    {
        if (const long code = win32::create_shortcut(
                wide(s.path), wide(s.target), wide(s.working_folder), wide(s.icon_location)))
            raise(code, QStringLiteral("Cannot create the shortcut"), s.path);
    }
    std::optional<QString> shortcut_target(const QString& path) override
    {
        // A shortcut that cannot be resolved is an ordinary answer here, so the code is dropped
        // and nothing is raised. An empty target read with success is still a value, distinct from
        // nullopt.
        std::wstring target;
        if (win32::shortcut_target(wide(path), target))
            return std::nullopt;
        return text_of(target);
    }
    void set_clipboard(const QString& text) override
    {
        if (const long code = win32::set_clipboard(wide(text)))
            raise(code, QStringLiteral("Cannot set the clipboard"));
    }
    QString clipboard() override
    {
        std::wstring text;
        // Raising keeps a failed read apart from a clipboard whose text is empty.
        if (const long code = win32::get_clipboard(text))
            raise(code, QStringLiteral("Cannot read the clipboard"));
        return text_of(text);
    }
    int run_and_wait(const QString& program) override
    {
        unsigned long exit_code = 0;
        // Only a failure reported by the call itself raises. A nonzero exit code of the program is
        // a result and goes to the caller, converted to a signed int: 4294967295 comes back as -1.
        if (const long code = win32::run_and_wait(wide(program), exit_code))
            raise(code, QStringLiteral("Cannot run the program"), program);
        return int(exit_code);
    }
};

class Win32Probes : public AutomationLayer, public RestartManagerLayer
{
public:
    void each_document(
        const QString& prog_id, const std::function<void(const QString&)>& visit) override
    {
        // The error is raised only after the call has returned, so the visitor may already have
        // received some names by then. The message starts with prog_id to tell which application
        // failed.
        const long code = win32::each_document(
            wide(prog_id), [&](const std::wstring& name) { visit(text_of(name)); });
        if (code)
            raise(code, prog_id);
    }
    std::vector<qint64> processes_using(const QString& file) override
    {
        std::vector<unsigned long> pids;
        if (const long code = win32::processes_using(wide(file), pids))
            raise(code, QStringLiteral("Restart Manager"), file);
        // Widening to qint64 keeps process ids above 2147483647 positive.
        return std::vector<qint64>(pids.begin(), pids.end());
    }
};

} // namespace

// The layers are held by shared pointers, while Registry keeps a plain reference to its backend,
// so the owner of these layers must outlive any Registry built on them.
WindowsLayers native_windows_layers()
{
    return { std::make_shared<Win32Registry>(), std::make_shared<Win32Shell>(), {} };
}

void get_other_opened_files(const OpenFileVisitor& visit)
{
    // The probes live on the stack for this one call, so the two-argument overload must not keep
    // the reference it gets.
    Win32Probes probes;
    get_other_opened_files(static_cast<AutomationLayer&>(probes), visit);
}

void get_open_files_in(const QString& folder, const OpenFileVisitor& visit)
{
    Win32Probes probes;
    get_open_files_in(static_cast<RestartManagerLayer&>(probes), folder, visit);
}

} // namespace qferrow
