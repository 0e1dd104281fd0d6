// The registry's list of registered hardware providers.
#include <host/service.h>

#include <comrt/win.h>

#include <new>
#include <string>

namespace vdshost {
namespace {

// Keeps the registered providers in the registry, as one subkey per provider id under
// kProvidersKey. AddProvider creates a subkey and fills in its values, ReadProviders turns the
// subkeys back into records, and RemoveProvider deletes one. No copy is held in memory, so a read
// sees the registry as it is at that moment. Open handles sit in a small owner that closes them on
// every return path.
class Key {
public:
    Key() = default;
    ~Key() {
        if (h_) RegCloseKey(h_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    // For one open call per object: a second one would overwrite the first handle without closing
    // it.
    HKEY* Out() { return &h_; }
    HKEY Get() const { return h_; }

private:
    HKEY h_ = nullptr;
};

// Wraps a Win32 status as an HRESULT; for example ERROR_ACCESS_DENIED (5) becomes 0x80070005.
HRESULT FromStatus(LSTATUS st) { return st == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(st)); }

std::string ProviderKeyPath(const VDS_OBJECT_ID& id) {
    return std::string(kProvidersKey) + "\\" + comrt::GuidToString(id);
}

LSTATUS SetString(HKEY key, const char* name, const std::string& value) {
    // The size of a REG_SZ value includes its terminating zero, hence the + 1: "abc" is stored as
    // 4 bytes and an empty string as 1.
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>(value.size() + 1));
}

// Asks for the size first, then for the data. A missing value, another type or a value that grew
// between the two calls gives false, and *out is then left unchanged.
bool GetString(HKEY key, const char* name, std::string* out) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ) return false;
    std::string buf(size, '\0');
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) != ERROR_SUCCESS)
        return false;
    // The second call reports the bytes it really wrote. Stored data may or may not carry a
    // terminator, so trailing zeros are dropped: "ab" stored as 3 bytes ends as 2 characters.
    buf.resize(size);
    while (!buf.empty() && buf.back() == '\0') buf.pop_back();
    *out = std::move(buf);
    return true;
}

bool GetGuid(HKEY key, const char* name, GUID* out) {
    std::string text;
    return GetString(key, name, &text) && comrt::GuidFromString(text, out);
}

}  // namespace

HRESULT ReadProviders(std::vector<RegisteredProvider>* out, std::vector<std::string>* skipped) {
    if (!out) return E_POINTER;
    out->clear();
    Key list;
    LSTATUS st = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProvidersKey, 0, KEY_READ, list.Out());
    // Before the first registration the list key need not exist; that is an empty list, not an
    // error.
    if (st == ERROR_FILE_NOT_FOUND) return S_OK;
    if (st != ERROR_SUCCESS) return FromStatus(st);
    for (DWORD i = 0;; ++i) {
        char name[256];
        // Set anew in each round, because the call replaces the buffer size with the length of the
        // name it found.
        DWORD cch = sizeof name;
        st = RegEnumKeyExA(list.Get(), i, name, &cch, nullptr, nullptr, nullptr, nullptr);
        if (st == ERROR_NO_MORE_ITEMS) break;
        // Records read before the failure stay in *out, so a caller must look at the result before
        // using the list.
        if (st != ERROR_SUCCESS) return FromStatus(st);
        RegisteredProvider p;
        Key entry;
        std::string text;
        // An entry counts only if its key name is a GUID, it can be opened and its CLSID parses;
        // without the CLSID there would be nothing to create.
        bool ok = comrt::GuidFromString(name, &p.id) &&
                  RegOpenKeyExA(list.Get(), name, 0, KEY_READ, entry.Out()) == ERROR_SUCCESS &&
                  GetGuid(entry.Get(), "CLSID", &p.clsid);
        if (ok) {
            // The values from here on are optional: one that is missing or has the wrong type
            // leaves the field as RegisteredProvider set it up.
            if (GetString(entry.Get(), "Name", &text)) p.name = comrt::Widen(text);
            if (GetString(entry.Get(), "Version", &text)) p.version = comrt::Widen(text);
            GetGuid(entry.Get(), "VersionId", &p.versionId);
            DWORD type = 0, size = sizeof type, kind = 0;
            if (RegQueryValueExA(entry.Get(), "Type", nullptr, &kind, reinterpret_cast<BYTE*>(&type), &size) ==
                    ERROR_SUCCESS &&
                kind == REG_DWORD)
                p.type = static_cast<VDS_PROVIDER_TYPE>(type);
            out->push_back(std::move(p));
        } else if (skipped) {
            skipped->push_back(name);
        }
    }
    return S_OK;
}

HRESULT AddProvider(const RegisteredProvider& p) {
    Key entry;
    DWORD disposition = 0;
    const std::string path = ProviderKeyPath(p.id);
    // Creates missing parent keys too, so the first registration also makes the list key itself.
    LSTATUS st = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                 nullptr, entry.Out(), &disposition);
    if (st != ERROR_SUCCESS) return FromStatus(st);
    // The create is atomic under the registry's lock, so two installers racing for one id see
    // exactly one success.
    if (disposition == REG_OPENED_EXISTING_KEY) return VDS_E_ALREADY_REGISTERED;
    const DWORD type = static_cast<DWORD>(p.type);
    // Each write runs only if the one before it succeeded, so st keeps the first error. Running
    // out of memory in a conversion becomes a status as well, so that the cleanup below still
    // runs.
    try {
        st = SetString(entry.Get(), "CLSID", comrt::GuidToString(p.clsid));
        if (st == ERROR_SUCCESS) st = SetString(entry.Get(), "Name", comrt::Narrow(p.name));
        if (st == ERROR_SUCCESS) st = SetString(entry.Get(), "Version", comrt::Narrow(p.version));
        if (st == ERROR_SUCCESS) st = SetString(entry.Get(), "VersionId", comrt::GuidToString(p.versionId));
        if (st == ERROR_SUCCESS) st = SetString(entry.Get(), "MachineName", "");
        if (st == ERROR_SUCCESS)
            st = RegSetValueExA(entry.Get(), "Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), sizeof type);
    } catch (const std::bad_alloc&) {
        st = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (st != ERROR_SUCCESS) {
        // A half-written entry would block the next attempt with VDS_E_ALREADY_REGISTERED.
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, path.c_str());
        return FromStatus(st);
    }
    return S_OK;
}

HRESULT RemoveProvider(const VDS_OBJECT_ID& id) {
    const std::string path = ProviderKeyPath(id);
    LSTATUS st = RegDeleteTreeA(HKEY_LOCAL_MACHINE, path.c_str());
    // Told apart from other failures so that a caller can see the id was not registered.
    if (st == ERROR_FILE_NOT_FOUND) return VDS_E_OBJECT_NOT_FOUND;
    return FromStatus(st);
}

}  // namespace vdshost
