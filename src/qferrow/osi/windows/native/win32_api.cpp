// Only this file includes <windows.h>: its ERROR and DELETE macros stay here.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <objbase.h>
#include <oleauto.h>
#include <restartmanager.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include "win32_api.h"

namespace qferrow::win32 {

namespace {

// Full leaves the switch for the last return. Without a default label, the compiler can warn when
// a new KeyAccess value has no case.
REGSAM sam_of(KeyAccess access)
{
    switch (access) {
    case KeyAccess::Read:
        return KEY_READ;
    case KeyAccess::SetValue:
        return KEY_SET_VALUE;
    case KeyAccess::Full:
        break;
    }
    return KEY_ALL_ACCESS;
}

// An open registry key, closed with its scope.
class Key
{
public:
    // The path is relative to HKEY_CURRENT_USER. Use open or create once per object: a second
    // success would overwrite m_key and lose the first handle.
    long open(const std::wstring& path, REGSAM sam)
    {
        return RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, sam, &m_key);
    }
    // A key that exists is opened with its content kept, and missing parent keys are created too.
    long create(const std::wstring& path)
    {
        return RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
            KEY_ALL_ACCESS, nullptr, &m_key, nullptr);
    }
    HKEY get() const { return m_key; }
    ~Key()
    {
        if (m_key)
            RegCloseKey(m_key);
    }

private:
    HKEY m_key = nullptr;
};

// COM on this thread for one call.
class ComScope
{
public:
    // S_FALSE, when COM already runs in this mode on the thread, is a success as well and needs
    // its own CoUninitialize.
    ComScope()
        : m_result(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))
    { }
    ~ComScope()
    {
        // A refused mode change added no reference to COM; undoing it here would take away the one
        // held by whoever initialised the thread.
        if (SUCCEEDED(m_result))
            CoUninitialize();
    }
    // Already initialised in another mode on this thread is usable too.
    long failure() const
    {
        return m_result == RPC_E_CHANGED_MODE || SUCCEEDED(m_result) ? 0 : m_result;
    }

private:
    HRESULT m_result;
};

// Owns one interface reference and releases it with its scope. out() gives the bare slot without
// releasing what it holds, so fill each object once. Hand the pointer on with get(): a copy of the
// object would release the same reference twice.
template <typename T>
class ComPtr
{
public:
    ~ComPtr()
    {
        if (m_ptr)
            m_ptr->Release();
    }
    T** out() { return &m_ptr; }
    T* operator->() const { return m_ptr; }
    T* get() const { return m_ptr; }

private:
    T* m_ptr = nullptr;
};

// The clipboard may be held by another program for a moment.
bool open_clipboard()
{
    // Ten tries with 20 ms after each failure give up after about 200 ms. After true, the caller
    // has to call CloseClipboard.
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (OpenClipboard(nullptr))
            return true;
        Sleep(20);
    }
    return false;
}

// Reads a member by name through IDispatch: looks up its id, then invokes it with no argument or
// one. Both flags are given because a server may offer a member such as Item as a property or as a
// method. On success the caller owns `result` and has to clear it.
long get_property(
    IDispatch* object, const wchar_t* name, VARIANT& result, VARIANT* argument = nullptr)
{
    DISPID id = 0;
    LPOLESTR names[] = { const_cast<LPOLESTR>(name) };
    HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr))
        return hr;
    DISPPARAMS params { argument, nullptr, argument ? 1u : 0u, 0 };
    VariantInit(&result);
    return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET | DISPATCH_METHOD,
        &params, &result, nullptr, nullptr);
}

} // namespace

// ----------------------------------------------------------------- registry

long reg_open(const std::wstring& key, KeyAccess access)
{
    // Serves as a test: the handle closes on return, and the code alone tells whether the key can
    // be opened with this access.
    Key k;
    return k.open(key, sam_of(access));
}

long reg_create(const std::wstring& key)
{
    Key k;
    return k.create(key);
}

long reg_values(const std::wstring& key, std::vector<RawValue>& values)
{
    Key k;
    long code = k.open(key, KEY_READ);
    if (code != ERROR_SUCCESS)
        return code;
    DWORD count = 0, max_name = 0, max_data = 0;
    code = RegQueryInfoKeyW(k.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
        &max_name, &max_data, nullptr, nullptr);
    if (code != ERROR_SUCCESS)
        return code;
    values.clear();
    // The reported name length leaves out the terminator, but RegEnumValueW needs room for it: a
    // longest name of 5 characters gets a buffer of 7.
    std::vector<wchar_t> name(max_name + 2);
    std::vector<unsigned char> data(max_data + 2);
    for (DWORD i = 0; i < count; ++i) {
        // Both sizes go in as capacity and come back as the length used, so they are set afresh
        // for each value.
        DWORD name_size = DWORD(name.size());
        DWORD data_size = DWORD(data.size());
        DWORD type = 0;
        code = RegEnumValueW(
            k.get(), i, name.data(), &name_size, nullptr, &type, data.data(), &data_size);
        if (code == ERROR_NO_MORE_ITEMS)
            break; // a value went meanwhile
        // A value that outgrew the buffers since the query ends up here with ERROR_MORE_DATA.
        // `values` then holds only those read before it, so use it on success alone.
        if (code != ERROR_SUCCESS)
            return code;
        values.push_back({ std::wstring(name.data(), name_size), type,
            std::vector<unsigned char>(data.begin(), data.begin() + data_size) });
    }
    return ERROR_SUCCESS;
}

long reg_subkeys(const std::wstring& key, std::vector<std::wstring>& names)
{
    Key k;
    long code = k.open(key, KEY_READ);
    if (code != ERROR_SUCCESS)
        return code;
    names.clear();
    wchar_t name[256]; // the longest key name the registry allows is 255
    for (DWORD i = 0;; ++i) {
        // Capacity in characters, terminator included. The call overwrites it with the name's
        // length, hence the reset in each round.
        DWORD size = 256;
        code = RegEnumKeyExW(k.get(), i, name, &size, nullptr, nullptr, nullptr, nullptr);
        if (code == ERROR_NO_MORE_ITEMS)
            return ERROR_SUCCESS;
        if (code != ERROR_SUCCESS)
            return code;
        names.emplace_back(name, size);
    }
}

long reg_set_string(const std::wstring& key, const std::wstring& name, const std::wstring& data)
{
    Key k;
    long code = k.open(key, KEY_SET_VALUE);
    if (code != ERROR_SUCCESS)
        return code;
    // An empty name stands for the key's default value. The size is in bytes and counts the
    // terminator: "ab" gives (2 + 1) * 2 = 6.
    return RegSetValueExW(k.get(), name.empty() ? nullptr : name.c_str(), 0, REG_SZ,
        reinterpret_cast<const BYTE*>(data.c_str()), DWORD((data.size() + 1) * sizeof(wchar_t)));
}

long reg_delete_value(const std::wstring& key, const std::wstring& name)
{
    Key k;
    long code = k.open(key, KEY_SET_VALUE);
    if (code != ERROR_SUCCESS)
        return code;
    return RegDeleteValueW(k.get(), name.empty() ? nullptr : name.c_str());
}

long reg_delete_empty_key(const std::wstring& key)
{
    // Empty means without subkeys: RegDeleteKeyW refuses a key that has some, but deletes
    // remaining values along with the key.
    return RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
}

std::wstring error_message(long code)
{
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
    // pointer, so LocalFree has to release it. IGNORE_INSERTS leaves placeholders such as %1
    // alone, as no arguments are supplied.
    const DWORD size = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, DWORD(code), 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::wstring text = size ? std::wstring(buffer, size) : std::wstring();
    if (buffer)
        LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r'))
        text.pop_back();
    // HRESULTs pass through here as well and print as signed decimals: E_UNEXPECTED, 0x8000FFFF,
    // shows as -2147418113. A code without a system text leaves just the prefix.
    return L"[WinError " + std::to_wstring(code) + L"] " + text;
}

// ----------------------------------------------------------------- shell

void notify_updated(const std::wstring& path)
{
    // FLUSH makes the call wait until the notification has been delivered.
    SHChangeNotify(SHCNE_UPDATEITEM, SHCNF_PATHW | SHCNF_FLUSH, path.c_str(), nullptr);
}

namespace {

long shell_execute(const wchar_t* file, const wchar_t* parameters)
{
    SHELLEXECUTEINFOW info {};
    info.cbSize = sizeof(info);
    // NO_UI keeps the shell's error boxes away, so a failure shows only in the returned code.
    // NOASYNC finishes the launch before returning, which a thread without a message loop, or one
    // about to end, needs.
    info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    // A null verb asks for the item's default action.
    info.lpVerb = parameters ? L"open" : nullptr;
    info.lpFile = file;
    info.lpParameters = parameters;
    info.nShow = SW_SHOWNORMAL;
    return ShellExecuteExW(&info) ? ERROR_SUCCESS : long(GetLastError());
}

} // namespace

long shell_open(const std::wstring& path)
{
    return shell_execute(path.c_str(), nullptr);
}

long shell_open_selected(const std::wstring& path)
{
    // Success means that Explorer was started, not that it found the item.
    const std::wstring parameters = L"/select," + path;
    return shell_execute(L"explorer.exe", parameters.c_str());
}

long create_shortcut(const std::wstring& path, const std::wstring& target,
    const std::wstring& working_folder, const std::wstring& icon_location)
{
    // Declared before the ComPtrs and so destroyed after them: the interfaces are released while
    // COM is still up.
    ComScope com;
    if (const long failure = com.failure())
        return failure;
    ComPtr<IShellLinkW> link;
    HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
        reinterpret_cast<void**>(link.out()));
    if (FAILED(hr))
        return hr;
    link->SetPath(target.c_str());
    link->SetWorkingDirectory(working_folder.c_str());
    link->SetIconLocation(icon_location.c_str(), 0);
    // The link is filled in memory through one interface and written to disk through another of
    // the same object.
    ComPtr<IPersistFile> file;
    hr = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(file.out()));
    if (FAILED(hr))
        return hr;
    hr = file->Save(path.c_str(), TRUE);
    // Other success codes, such as S_FALSE, become 0, so callers can compare with ERROR_SUCCESS.
    return FAILED(hr) ? hr : ERROR_SUCCESS;
}

long shortcut_target(const std::wstring& path, std::wstring& target)
{
    ComScope com;
    if (const long failure = com.failure())
        return failure;
    ComPtr<IShellLinkW> link;
    HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
        reinterpret_cast<void**>(link.out()));
    if (FAILED(hr))
        return hr;
    ComPtr<IPersistFile> file;
    hr = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(file.out()));
    if (FAILED(hr))
        return hr;
    hr = file->Load(path.c_str(), STGM_READ);
    if (FAILED(hr))
        return hr;
    wchar_t buffer[MAX_PATH * 4] = {};
    // RAWPATH leaves environment variables in the path unexpanded. A link without a path gives
    // S_FALSE, which is no failure; the zeroed buffer then makes `target` empty.
    hr = link->GetPath(buffer, MAX_PATH * 4, nullptr, SLGP_RAWPATH);
    if (FAILED(hr))
        return hr;
    target = buffer;
    return ERROR_SUCCESS;
}

long set_clipboard(const std::wstring& text)
{
    if (!open_clipboard())
        return long(GetLastError());
    long code = ERROR_SUCCESS;
    // Readers of CF_UNICODETEXT stop at the null, so its two bytes are counted in. The block must
    // be movable for SetClipboardData to accept it.
    const SIZE_T bytes = (text.size() + 1) * sizeof(wchar_t);
    HGLOBAL memory = nullptr;
    if (!EmptyClipboard()) {
        code = long(GetLastError());
    } else if (!(memory = GlobalAlloc(GMEM_MOVEABLE, bytes))) {
        code = long(GetLastError());
    } else {
        void* target = GlobalLock(memory);
        memcpy(target, text.c_str(), bytes);
        GlobalUnlock(memory);
        // Once set, the clipboard owns the memory.
        if (!SetClipboardData(CF_UNICODETEXT, memory)) {
            code = long(GetLastError());
            GlobalFree(memory);
        }
    }
    // Every branch above arrives here, since an open clipboard would shut out other programs.
    CloseClipboard();
    return code;
}

long get_clipboard(std::wstring& text)
{
    if (!open_clipboard())
        return long(GetLastError());
    text.clear();
    long code = ERROR_SUCCESS;
    // A clipboard without text is not an error: `text` stays empty and the code is success. The
    // handle remains the clipboard's, so it is unlocked but not freed, and the text is copied
    // before the clipboard closes.
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* chars = static_cast<const wchar_t*>(GlobalLock(data))) {
            text = chars;
            GlobalUnlock(data);
        } else {
            code = long(GetLastError());
        }
    }
    CloseClipboard();
    return code;
}

long run_and_wait(const std::wstring& program, unsigned long& exit_code)
{
    // CreateProcessW may write to the command line, so it needs a modifiable string. The quotes
    // keep a path with spaces together as the first argument.
    std::wstring command_line = L"\"" + program + L"\"";
    STARTUPINFOW startup {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process {};
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
            nullptr, &startup, &process))
        return long(GetLastError());
    // There is no time limit: the calling thread blocks for as long as the program runs.
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    exit_code = code;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return ERROR_SUCCESS;
}

// ----------------------------------------------------------------- probes

long processes_using(const std::wstring& file, std::vector<unsigned long>& pids)
{
    DWORD session = 0;
    WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
    DWORD code = RmStartSession(&session, 0, key);
    if (code != ERROR_SUCCESS)
        return long(code);
    LPCWSTR files[] = { file.c_str() };
    code = RmRegisterResources(session, 1, files, 0, nullptr, 0, nullptr);
    std::vector<RM_PROCESS_INFO> info;
    UINT needed = 0;
    UINT count = 0;
    DWORD reasons = 0;
    // The first round offers no room. If 3 processes use the file, it gets ERROR_MORE_DATA with
    // `needed` at 3, `info` grows to 7 entries, and the next round fits and sets `count` to 3.
    // With no such process, the first round already succeeds.
    while (code == ERROR_SUCCESS) {
        count = UINT(info.size());
        code = RmGetList(session, &needed, &count, info.empty() ? nullptr : info.data(), &reasons);
        if (code != ERROR_MORE_DATA)
            break;
        // The list grew meanwhile: ask again with room for it.
        info.resize(needed + 4);
        code = ERROR_SUCCESS;
    }
    // Ended before the code is judged, so that a failed query does not leave the session open.
    RmEndSession(session);
    if (code != ERROR_SUCCESS)
        return long(code);
    pids.clear();
    for (UINT i = 0; i < count && i < info.size(); ++i)
        pids.push_back(info[i].Process.dwProcessId);
    return ERROR_SUCCESS;
}

// Attaches to the running application registered under `prog_id` and walks its Documents
// collection by name-based calls, passing each document's FullName to `visit`. A failure part-way
// stops the walk, so an error code can follow documents already visited.
long each_document(
    const std::wstring& prog_id, const std::function<void(const std::wstring&)>& visit)
{
    ComScope com;
    if (const long failure = com.failure())
        return failure;
    CLSID clsid;
    HRESULT hr = CLSIDFromProgID(prog_id.c_str(), &clsid);
    if (FAILED(hr))
        return hr;
    ComPtr<IUnknown> running;
    hr = GetActiveObject(clsid, nullptr, running.out());
    if (FAILED(hr))
        return hr; // not running: never started here
    ComPtr<IDispatch> application;
    hr = running->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(application.out()));
    if (FAILED(hr))
        return hr;
    VARIANT documents;
    hr = get_property(application.get(), L"Documents", documents);
    if (FAILED(hr))
        return hr;
    // `documents` holds the reference to the collection; the calls below only borrow pdispVal, so
    // it is cleared last.
    if (documents.vt != VT_DISPATCH || !documents.pdispVal) {
        VariantClear(&documents);
        return E_UNEXPECTED;
    }
    VARIANT count;
    hr = get_property(documents.pdispVal, L"Count", count);
    long total = 0;
    // Converted in place, as the server may deliver the count in another numeric type.
    if (SUCCEEDED(hr))
        hr = VariantChangeType(&count, &count, 0, VT_I4);
    if (SUCCEEDED(hr))
        total = count.lVal;
    VariantClear(&count);
    // The collections count from 1.
    for (long i = 1; SUCCEEDED(hr) && i <= total; ++i) {
        VARIANT index;
        VariantInit(&index);
        index.vt = VT_I4;
        index.lVal = i;
        VARIANT document;
        hr = get_property(documents.pdispVal, L"Item", document, &index);
        if (FAILED(hr))
            break;
        if (document.vt != VT_DISPATCH || !document.pdispVal) {
            VariantClear(&document);
            hr = E_UNEXPECTED;
            break;
        }
        VARIANT name;
        hr = get_property(document.pdispVal, L"FullName", name);
        if (SUCCEEDED(hr))
            hr = VariantChangeType(&name, &name, 0, VT_BSTR);
        // The length comes from the BSTR itself, and a null BSTR, which stands for an empty
        // string, is skipped. `visit` should not throw: the VARIANTs are cleared by hand below,
        // not by a destructor.
        if (SUCCEEDED(hr) && name.bstrVal)
            visit(std::wstring(name.bstrVal, SysStringLen(name.bstrVal)));
        VariantClear(&name);
        VariantClear(&document);
    }
    VariantClear(&documents);
    return FAILED(hr) ? hr : ERROR_SUCCESS;
}

} // namespace qferrow::win32
