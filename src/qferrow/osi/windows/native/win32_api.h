// The Win32 calls of the Windows integration, in plain C++ on wide strings
// (no Qt, no <windows.h> in this header), so that this layer alone can be
// compiled with a MinGW cross-compiler as a check. Every call gives 0 or the
// Win32 error code (an HRESULT for the COM calls) of its failure.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qferrow::win32 {

// ----- the registry, under HKEY_CURRENT_USER

enum class KeyAccess { Read, SetValue, Full };

struct RawValue
{
    std::wstring name;
    unsigned long type = 0; // REG_SZ, REG_DWORD ...
    std::vector<unsigned char> data;
};

long reg_open(const std::wstring& key, KeyAccess access);
long reg_create(const std::wstring& key);
long reg_values(const std::wstring& key, std::vector<RawValue>& values);
long reg_subkeys(const std::wstring& key, std::vector<std::wstring>& names);
long reg_set_string(const std::wstring& key, const std::wstring& name, const std::wstring& data);
long reg_delete_value(const std::wstring& key, const std::wstring& name);
long reg_delete_empty_key(const std::wstring& key);

// The system's text for an error code.
std::wstring error_message(long code);

// ----- the shell

// SHChangeNotify(SHCNE_UPDATEITEM, SHCNF_PATHW | SHCNF_FLUSH).
void notify_updated(const std::wstring& path);
// The default verb of the item; 1155 when no application is associated.
long shell_open(const std::wstring& path);
// explorer.exe "/select,<path>".
long shell_open_selected(const std::wstring& path);
long create_shortcut(const std::wstring& path, const std::wstring& target,
    const std::wstring& working_folder, const std::wstring& icon_location);
long shortcut_target(const std::wstring& path, std::wstring& target);
long set_clipboard(const std::wstring& text);
long get_clipboard(std::wstring& text);
long run_and_wait(const std::wstring& program, unsigned long& exit_code);

// ----- the open-file probes

// The processes that hold the file open, through a Restart Manager session.
long processes_using(const std::wstring& file, std::vector<unsigned long>& pids);
// Each document's FullName of the running automation object of `prog_id`
// (GetActiveObject: nothing is started). Stops at the first failure.
long each_document(
    const std::wstring& prog_id, const std::function<void(const std::wstring&)>& visit);

} // namespace qferrow::win32
