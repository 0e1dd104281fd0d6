// The Reg* calls over the registry store. Handles name keys by path.
#include <memory>
#include <mutex>
#include <set>

#include "regstore.h"

using comrt::reg::Key;
using comrt::reg::Tree;
using comrt::reg::Value;

namespace {

// Stamped into each live KeyHandle and checked by Resolve; RegCloseKey overwrites it with zero
// just before freeing the record.
constexpr uint32_t kHandleMagic = 0x4B455948;  // "HYEK"
// Counted in UTF-8 bytes, not characters, since SplitSubKey measures the narrow form: a part of
// 255 bytes passes and one of 256 is refused.
constexpr size_t kMaxKeyName = 255;

// What an HKEY points at unless it is a predefined root. It holds a root and the names below it
// rather than a Key pointer, so a handle can outlive its key; each operation walks the path again.
// NewHandle creates it and RegCloseKey frees it.
struct KeyHandle {
    uint32_t magic = kHandleMagic;
    HKEY root = nullptr;
    std::vector<std::string> path;
    REGSAM access = 0;
};

// Guards the handle set and the records in it. The mutex and the set are allocated once and never
// destroyed, so registry calls made from static destructors at process exit still find them.
std::mutex& HandleMutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}
std::set<KeyHandle*>& Handles() {
    static std::set<KeyHandle*>* s = new std::set<KeyHandle*>();
    return *s;
}

// The predefined roots are four fixed numbers, 0x80000000 to 0x80000003, and not pointers. They
// must be told apart before a handle is cast to KeyHandle and read.
bool IsPredefined(HKEY h) {
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    return v >= 0x80000000u && v <= 0x80000003u;
}

// What a handle stands for, copied out so that no lock is held on it.
struct Target {
    HKEY root = nullptr;
    std::vector<std::string> path;
    REGSAM access = 0;
};

// Turns a handle into a private copy of its root, path and rights. The tree is not touched here,
// so success says the handle is open, not that its key still exists; HandleKey finds that out
// later.
LSTATUS Resolve(HKEY h, Target* t) {
    if (IsPredefined(h)) {
        t->root = h;
        t->path.clear();
        // Roots have no record that could hold granted rights, so every later access check on them
        // passes.
        t->access = KEY_ALL_ACCESS;
        return ERROR_SUCCESS;
    }
    std::lock_guard<std::mutex> g(HandleMutex());
    KeyHandle* k = reinterpret_cast<KeyHandle*>(h);
    // The set lookup has to come before the magic read: k may be a closed handle or an arbitrary
    // number, and only membership in the set shows that it can be dereferenced.
    if (h == nullptr || Handles().count(k) == 0 || k->magic != kHandleMagic) return ERROR_INVALID_HANDLE;
    t->root = k->root;
    t->path = k->path;
    t->access = k->access;
    return ERROR_SUCCESS;
}

// Resolve, refusing a handle that was opened without the `need` right.
LSTATUS ResolveWith(HKEY h, REGSAM need, Target* t) {
    LSTATUS st = Resolve(h, t);
    if (st != ERROR_SUCCESS) return st;
    // One shared bit is enough, so `need` should be a single right. A handle opened with KEY_READ
    // (0x20019) asked for KEY_SET_VALUE (0x2) gives 0 and is denied.
    return (t->access & need) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// Splits "a\b\c"; a leading backslash is a bad path, empty parts elsewhere
// (a trailing backslash) are skipped.
LSTATUS SplitSubKey(std::string_view sub, std::vector<std::string>* parts) {
    parts->clear();
    // An empty subkey is valid and yields no parts, which makes the calling operation act on the
    // handle's own key.
    if (sub.empty()) return ERROR_SUCCESS;
    if (sub[0] == '\\') return ERROR_BAD_PATHNAME;
    size_t i = 0;
    // For "a\b\" the parts are found at 0 and 2, then i is 4, the size; find returns npos, j
    // becomes 4 and the empty tail is skipped. i then becomes 5 and the loop ends.
    while (i <= sub.size()) {
        size_t j = sub.find('\\', i);
        if (j == std::string_view::npos) j = sub.size();
        if (j > i) {
            std::string_view part = sub.substr(i, j - i);
            if (part.size() > kMaxKeyName) return ERROR_INVALID_PARAMETER;
            // The cast matters where char is signed: UTF-8 bytes from 0x80 up would otherwise be
            // negative and be refused as control characters.
            for (char c : part)
                if (static_cast<unsigned char>(c) < 0x20) return ERROR_INVALID_NAME;
            parts->emplace_back(part);
        }
        i = j + 1;
    }
    return ERROR_SUCCESS;
}

// Follows the path from the root one child at a time and gives null as soon as a step is missing.
// An empty path gives the root itself. The result points into the tree, and callers use it only
// inside the Read or Modify callback that supplied that tree.
Key* Walk(Tree& tree, HKEY root, const std::vector<std::string>& path) {
    Key* k = tree.Root(root);
    for (const std::string& p : path) {
        if (k == nullptr) return nullptr;
        k = k->Child(p);
    }
    return k;
}

// The key a handle names, or why not.
LSTATUS HandleKey(Tree& tree, const Target& t, Key** out) {
    *out = Walk(tree, t.root, t.path);
    // The handle resolved, so a failed walk means the key it names is gone. That is kept apart
    // from ERROR_FILE_NOT_FOUND, which reports a missing subkey or value under a key that does
    // exist.
    return *out == nullptr ? ERROR_KEY_DELETED : ERROR_SUCCESS;
}

// Registers a new record and hands its ownership to the caller, who gives it back through
// RegCloseKey. The record is filled in before it enters the set, so no other thread can resolve it
// half built.
HKEY NewHandle(HKEY root, std::vector<std::string> path, REGSAM access) {
    auto k = std::make_unique<KeyHandle>();
    k->root = root;
    k->path = std::move(path);
    k->access = access;
    std::lock_guard<std::mutex> g(HandleMutex());
    Handles().insert(k.get());  // may throw: the handle is freed then, not leaked
    return reinterpret_cast<HKEY>(k.release());
}

// A null wide string becomes an empty one, as the A entry points do with their own null names.
// Callers for which null and empty differ must test before converting.
std::string ToUtf8(LPCWSTR s) { return s == nullptr ? std::string() : comrt::Narrow(s); }

// Value data as the A form (UTF-8) or the W form (wchar_t) hands it out.
std::string ExternalData(const Value& v, bool wide) {
    if (!comrt::reg::IsStringType(v.type)) return v.data;
    // Single strings are stored without a terminator and get one here; REG_MULTI_SZ keeps its NULs
    // in the stored data and is passed on as it is. A stored "ab" of type REG_SZ goes out as 3
    // bytes in the A form and as 3 * sizeof(wchar_t) bytes in the W form.
    std::string text = v.data;
    if (v.type != REG_MULTI_SZ) text.push_back('\0');
    if (!wide) return text;
    std::wstring w = comrt::Widen(text);
    return std::string(reinterpret_cast<const char*>(w.data()), w.size() * sizeof(wchar_t));
}

// Value data as given to RegSetValueEx, to the stored form.
LSTATUS InternalData(DWORD type, const BYTE* data, DWORD cb, bool wide, std::string* out) {
    if (data == nullptr && cb != 0) return ERROR_INVALID_PARAMETER;
    // Fixed-size numbers must have their exact width, so readers of a stored REG_DWORD or
    // REG_QWORD can count on 4 or 8 bytes.
    if (type == REG_DWORD && cb != 4) return ERROR_INVALID_PARAMETER;
    if (type == REG_QWORD && cb != 8) return ERROR_INVALID_PARAMETER;
    if (!comrt::reg::IsStringType(type)) {
        out->assign(reinterpret_cast<const char*>(data), cb);
        return ERROR_SUCCESS;
    }
    std::string text;
    if (wide) {
        // cb counts bytes. The division rounds down, so a trailing partial character is left out.
        size_t n = cb / sizeof(wchar_t);
        std::wstring w(reinterpret_cast<const wchar_t*>(data), n);
        text = comrt::Narrow(w);
    } else {
        text.assign(reinterpret_cast<const char*>(data), cb);
    }
    // Cuts at the first NUL, so "ab" gives the same stored text whether or not the caller counted
    // the terminator in cb; ExternalData adds it back. REG_MULTI_SZ is exempt because NULs
    // separate its strings.
    if (type != REG_MULTI_SZ) {
        size_t nul = text.find('\0');
        if (nul != std::string::npos) text.resize(nul);
    }
    *out = std::move(text);
    return ERROR_SUCCESS;
}

// Copies all of the data or none of it. A null buffer asks for the size and succeeds; a short one
// gets ERROR_MORE_DATA. In both cases *lpcbData receives the full size in bytes, so the caller can
// allocate and call again.
LSTATUS CopyData(const std::string& d, LPBYTE lpData, LPDWORD lpcbData) {
    if (lpcbData == nullptr) return lpData == nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
    DWORD need = static_cast<DWORD>(d.size());
    if (lpData == nullptr) {
        *lpcbData = need;
        return ERROR_SUCCESS;
    }
    if (*lpcbData < need) {
        *lpcbData = need;
        return ERROR_MORE_DATA;
    }
    std::memcpy(lpData, d.data(), d.size());
    *lpcbData = need;
    return ERROR_SUCCESS;
}

// Copies a name into a character buffer of *cch characters (with the NUL).
template <class Ch>
LSTATUS CopyName(const std::string& utf8, Ch* buf, LPDWORD cch) {
    if (buf == nullptr || cch == nullptr) return ERROR_INVALID_PARAMETER;
    std::basic_string<Ch> s;
    // With a one-byte Ch the UTF-8 goes out unchanged and *cch counts bytes; otherwise it counts
    // wchar_t units.
    if constexpr (sizeof(Ch) == 1)
        s = utf8;
    else
        s = comrt::Widen(utf8);
    // The count includes the NUL on failure but not on success. For "Run", a *cch of 3 is too
    // small and becomes 4; a retry with 4 copies the name and leaves 3.
    if (*cch < s.size() + 1) {
        *cch = static_cast<DWORD>(s.size() + 1);
        return ERROR_MORE_DATA;
    }
    std::copy(s.begin(), s.end(), buf);
    buf[s.size()] = 0;
    *cch = static_cast<DWORD>(s.size());
    return ERROR_SUCCESS;
}

// ---------------------------------------------------------------- operations on UTF-8 names

LSTATUS CreateKey(HKEY hKey, const std::string& sub, REGSAM sam, PHKEY phk, LPDWORD disp) {
    if (phk == nullptr) return ERROR_INVALID_PARAMETER;
    *phk = nullptr;
    Target t;
    LSTATUS st = Resolve(hKey, &t);
    if (st != ERROR_SUCCESS) return st;
    std::vector<std::string> parts;
    if ((st = SplitSubKey(sub, &parts)) != ERROR_SUCCESS) return st;
    std::vector<std::string> full = t.path;
    DWORD disposition = REG_OPENED_EXISTING_KEY;
    st = comrt::reg::Modify([&](Tree& tree, bool* changed) -> DWORD {
        Key* k = nullptr;
        DWORD s = HandleKey(tree, t, &k);
        if (s != ERROR_SUCCESS) return s;
        // A first pass that only looks. Knowing whether anything is missing lets the rights check
        // below refuse the call before the tree is altered; a path that already exists needs no
        // create right.
        bool mustCreate = false;
        for (const std::string& p : parts) {
            if (k->Child(p) == nullptr) {
                mustCreate = true;
                break;
            }
            k = k->Child(p);
        }
        if (mustCreate && !(t.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
        // The first pass moved k down the path, so the second starts over from the handle's key.
        // For "a\b\c" with only a present, it steps into a and then creates b and c.
        k = Walk(tree, t.root, t.path);
        for (const std::string& p : parts) {
            Key* c = k->Child(p);
            if (c == nullptr) {
                auto nk = std::make_unique<Key>();
                nk->name = p;
                // The raw pointer is taken before the unique_ptr is moved into the map; the Key
                // itself stays where it is, so c remains usable.
                c = nk.get();
                // Children are indexed by the folded name, while Key::name keeps the spelling
                // given at creation. DeleteKey must fold in the same way to find the entry.
                k->children.emplace(comrt::internal::Fold(p), std::move(nk));
                disposition = REG_CREATED_NEW_KEY;
                *changed = true;
            }
            k = c;
        }
        return ERROR_SUCCESS;
    });
    // The handle is made only after Modify has succeeded, so on failure *phk stays null and there
    // is nothing to close.
    if (st != ERROR_SUCCESS) return st;
    for (std::string& p : parts) full.push_back(std::move(p));
    *phk = NewHandle(t.root, std::move(full), sam);
    if (disp) *disp = disposition;
    return ERROR_SUCCESS;
}

// Works like CreateKey but only reads: the whole path must exist, and one missing part fails the
// call with ERROR_FILE_NOT_FOUND. The parts join the handle's own path in the new handle, so it
// does not depend on the parent handle staying open.
LSTATUS OpenKey(HKEY hKey, const std::string& sub, REGSAM sam, PHKEY phk) {
    if (phk == nullptr) return ERROR_INVALID_PARAMETER;
    *phk = nullptr;
    Target t;
    LSTATUS st = Resolve(hKey, &t);
    if (st != ERROR_SUCCESS) return st;
    std::vector<std::string> parts;
    if ((st = SplitSubKey(sub, &parts)) != ERROR_SUCCESS) return st;
    st = comrt::reg::Read([&](Tree& tree) -> DWORD {
        Key* k = nullptr;
        DWORD s = HandleKey(tree, t, &k);
        if (s != ERROR_SUCCESS) return s;
        for (const std::string& p : parts) {
            k = k->Child(p);
            if (k == nullptr) return ERROR_FILE_NOT_FOUND;
        }
        return ERROR_SUCCESS;
    });
    if (st != ERROR_SUCCESS) return st;
    std::vector<std::string> full = t.path;
    for (std::string& p : parts) full.push_back(std::move(p));
    *phk = NewHandle(t.root, std::move(full), sam);
    return ERROR_SUCCESS;
}

LSTATUS SetValue(HKEY hKey, const std::string& name, DWORD type, const BYTE* data, DWORD cb, bool wide) {
    Target t;
    LSTATUS st = ResolveWith(hKey, KEY_SET_VALUE, &t);
    if (st != ERROR_SUCCESS) return st;
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20) return ERROR_INVALID_PARAMETER;
    std::string stored;
    // Data is checked and converted before the store is entered, so bad input never reaches the
    // Modify callback.
    if ((st = InternalData(type, data, cb, wide, &stored)) != ERROR_SUCCESS) return st;
    return comrt::reg::Modify([&](Tree& tree, bool* changed) -> DWORD {
        Key* k = nullptr;
        DWORD s = HandleKey(tree, t, &k);
        if (s != ERROR_SUCCESS) return s;
        Value* v = k->FindValue(name);
        // Writing the same type and data again succeeds without setting *changed, so the store is
        // not told of a change that did not happen.
        if (v != nullptr && v->type == type && v->data == stored) return ERROR_SUCCESS;
        if (v == nullptr) {
            k->values.push_back(Value{name, type, stored});
        } else {
            // Only type and data are replaced; an existing value keeps its place in the list and
            // the name it was first stored with.
            v->type = type;
            v->data = stored;
        }
        *changed = true;
        return ERROR_SUCCESS;
    });
}

LSTATUS QueryValue(HKEY hKey, const std::string& name, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData,
                   bool wide) {
    // Refused before anything is looked up, because without a size there is no telling how much
    // lpData can hold.
    if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
    Target t;
    LSTATUS st = ResolveWith(hKey, KEY_QUERY_VALUE, &t);
    if (st != ERROR_SUCCESS) return st;
    return comrt::reg::Read([&](Tree& tree) -> DWORD {
        Key* k = nullptr;
        DWORD s = HandleKey(tree, t, &k);
        if (s != ERROR_SUCCESS) return s;
        Value* v = k->FindValue(name);
        if (v == nullptr) return ERROR_FILE_NOT_FOUND;
        // The type is written before the copy, so a caller that gets ERROR_MORE_DATA or only asks
        // for the size still learns it.
        if (lpType) *lpType = v->type;
        return CopyData(ExternalData(*v, wide), lpData, lpcbData);
    });
}

// Returns the name at position `index` among the children. Each call counts from the start of the
// current tree and keeps no cursor, so deleting entry 0 makes the old entry 1 the new entry 0; a
// loop that deletes as it goes should not advance its index.
template <class Ch>
LSTATUS EnumKey(HKEY hKey, DWORD index, Ch* name, LPDWORD cch) {
    Target t;
    LSTATUS st = ResolveWith(hKey, KEY_ENUMERATE_SUB_KEYS, &t);
    if (st != ERROR_SUCCESS) return st;
    return comrt::reg::Read([&](Tree& tree) -> DWORD {
        Key* k = nullptr;
        DWORD s = HandleKey(tree, t, &k);
        if (s != ERROR_SUCCESS) return s;
        if (index >= k->children.size()) return ERROR_NO_MORE_ITEMS;
        auto it = k->children.begin();
        std::advance(it, index);
        // Gives out the name as it was created, not the folded form used as the map key.
        return CopyName(it->second->name, name, cch);
    });
}

// Keys here have no class and no write time; both come back empty.
template <class Ch>
LSTATUS EnumKeyEx(HKEY hKey, DWORD index, Ch* name, LPDWORD cch, Ch* cls, LPDWORD cchClass, PFILETIME lastWrite) {
    LSTATUS st = EnumKey(hKey, index, name, cch);
    if (st == ERROR_SUCCESS) {
        // A class buffer of zero characters has no room even for the NUL, so it is left alone.
        // These outputs are set only when the name was copied.
        if (cls && cchClass && *cchClass) cls[0] = 0;
        if (cchClass) *cchClass = 0;
        if (lastWrite) *lastWrite = FILETIME{0, 0};
    }
    return st;
}

// Returns name, type and data of one value, by position in the key's value list, where SetValue
// appends new ones.
template <class Ch>
LSTATUS EnumValue(HKEY hKey, DWORD index, Ch* name, LPDWORD cch, LPDWORD lpType, LPBYTE lpData,
                  LPDWORD lpcbData) {
    if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
    Target t;
    LSTATUS st = ResolveWith(hKey, KEY_QUERY_VALUE, &t);
    if (st != ERROR_SUCCESS) return st;
    return comrt::reg::Read([&](Tree& tree) -> DWORD {
        Key* k = nullptr;
        DWORD s = HandleKey(tree, t, &k);
        if (s != ERROR_SUCCESS) return s;
        if (index >= k->values.size()) return ERROR_NO_MORE_ITEMS;
        const Value& v = k->values[index];
        // The name goes first and ends the call if it does not fit. If the data then does not fit,
        // *cch already holds the name's length without the NUL, so a caller must reset it to the
        // buffer size before retrying.
        DWORD ns = CopyName(v.name, name, cch);
        if (ns != ERROR_SUCCESS) return ns;
        if (lpType) *lpType = v.type;
        // The character type of the name buffer also picks the form of the data: a one-byte Ch
        // gets UTF-8, a wider one gets wchar_t.
        return CopyData(ExternalData(v, sizeof(Ch) != 1), lpData, lpcbData);
    });
}

LSTATUS DeleteValue(HKEY hKey, const std::string& name) {
    Target t;
    LSTATUS st = ResolveWith(hKey, KEY_SET_VALUE, &t);
    if (st != ERROR_SUCCESS) return st;
    return comrt::reg::Modify([&](Tree& tree, bool* changed) -> DWORD {
        Key* k = nullptr;
        DWORD s = HandleKey(tree, t, &k);
        if (s != ERROR_SUCCESS) return s;
        for (auto it = k->values.begin(); it != k->values.end(); ++it) {
            // Names match without regard to case. The return right after the erase is needed
            // because the iterator is no longer valid; later values move down one position.
            if (comrt::internal::EqualNoCase(it->name, name)) {
                k->values.erase(it);
                *changed = true;
                return ERROR_SUCCESS;
            }
        }
        return ERROR_FILE_NOT_FOUND;
    });
}

// recursive: RegDeleteTree; otherwise a key with subkeys is refused.
LSTATUS DeleteKey(HKEY hKey, const char* subOrNull, bool recursive) {
    // A null subkey has a meaning only for a tree delete, where it selects the handle's own key.
    // An empty string is accepted in both modes.
    if (subOrNull == nullptr && !recursive) return ERROR_INVALID_PARAMETER;
    Target t;
    LSTATUS st = Resolve(hKey, &t);
    if (st != ERROR_SUCCESS) return st;
    std::vector<std::string> parts;
    if ((st = SplitSubKey(subOrNull ? subOrNull : "", &parts)) != ERROR_SUCCESS) return st;
    return comrt::reg::Modify([&](Tree& tree, bool* changed) -> DWORD {
        Key* k = nullptr;
        DWORD s = HandleKey(tree, t, &k);
        if (s != ERROR_SUCCESS) return s;
        // A tree delete without a subkey empties the handle's key but keeps the key itself, so the
        // handle goes on working. Emptying a key that holds nothing does not count as a change.
        if (recursive && parts.empty()) {
            if (!(t.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
            if (!k->values.empty() || !k->children.empty()) *changed = true;
            k->values.clear();
            k->children.clear();
            return ERROR_SUCCESS;
        }
        // The key to delete is either the handle's own (empty subkey) or below it.
        std::vector<std::string> target = t.path;
        target.insert(target.end(), parts.begin(), parts.end());
        // Must come before the two lines below: end() - 1 and back() are undefined on an empty
        // vector.
        if (target.empty()) return ERROR_ACCESS_DENIED;  // a root
        // A child is owned by its parent's map, so removal goes through the parent. With a handle
        // on A\B and subkey "C\D", the parent is A\B\C and the victim is D.
        std::vector<std::string> parentPath(target.begin(), target.end() - 1);
        Key* parent = Walk(tree, t.root, parentPath);
        Key* victim = parent ? parent->Child(target.back()) : nullptr;
        if (victim == nullptr) return ERROR_FILE_NOT_FOUND;
        if (!recursive && !victim->children.empty()) return ERROR_ACCESS_DENIED;
        // The map owns its keys, so this frees the victim with everything beneath it; victim must
        // not be used afterwards. Open handles to those keys remain in the handle set and get
        // ERROR_KEY_DELETED while their path is missing.
        parent->children.erase(comrt::internal::Fold(target.back()));
        *changed = true;
        return ERROR_SUCCESS;
    });
}

}  // namespace

COMRT_FN LSTATUS comrt_RegBeginTransaction(void) { return static_cast<LSTATUS>(comrt::reg::BeginTransaction()); }

COMRT_FN LSTATUS comrt_RegEndTransaction(BOOL commit) {
    // Any nonzero BOOL commits, not only TRUE.
    return static_cast<LSTATUS>(comrt::reg::EndTransaction(commit != FALSE));
}

// The A entry points hand their bytes on as UTF-8, while the W ones convert first; both then share
// one implementation. Parameters left unnamed here and below are accepted and ignored.
COMRT_FN LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD, REGSAM samDesired,
                                 LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition) {
    return CreateKey(hKey, lpSubKey ? lpSubKey : "", samDesired, phkResult, lpdwDisposition);
}
COMRT_FN LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM samDesired,
                                 LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition) {
    return CreateKey(hKey, ToUtf8(lpSubKey), samDesired, phkResult, lpdwDisposition);
}
COMRT_FN LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
    return OpenKey(hKey, lpSubKey ? lpSubKey : "", samDesired, phkResult);
}
COMRT_FN LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
    return OpenKey(hKey, ToUtf8(lpSubKey), samDesired, phkResult);
}

COMRT_FN LSTATUS RegCloseKey(HKEY hKey) {
    // Roots have no record to free, so closing one succeeds and changes nothing.
    if (IsPredefined(hKey)) return ERROR_SUCCESS;
    KeyHandle* k = reinterpret_cast<KeyHandle*>(hKey);
    {
        std::lock_guard<std::mutex> g(HandleMutex());
        // Erasing is what claims the record: of two threads closing the same handle, one gets 1
        // and goes on to delete, the other gets 0 and an error. k is not dereferenced until this
        // has succeeded.
        if (hKey == nullptr || Handles().erase(k) == 0) return ERROR_INVALID_HANDLE;
    }
    k->magic = 0;
    // Can run outside the lock because Resolve reads records only under the mutex and only while
    // they are in the set, so no thread is still reading this one.
    delete k;
    return ERROR_SUCCESS;
}

COMRT_FN LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                                DWORD cbData) {
    return SetValue(hKey, lpValueName ? lpValueName : "", dwType, lpData, cbData, false);
}
COMRT_FN LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                                DWORD cbData) {
    return SetValue(hKey, ToUtf8(lpValueName), dwType, lpData, cbData, true);
}
COMRT_FN LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData,
                                  LPDWORD lpcbData) {
    return QueryValue(hKey, lpValueName ? lpValueName : "", lpType, lpData, lpcbData, false);
}
COMRT_FN LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData,
                                  LPDWORD lpcbData) {
    return QueryValue(hKey, ToUtf8(lpValueName), lpType, lpData, lpcbData, true);
}
COMRT_FN LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD, LPSTR lpClass,
                               LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
    return EnumKeyEx(hKey, dwIndex, lpName, lpcchName, lpClass, lpcchClass, lpftLastWriteTime);
}
COMRT_FN LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD,
                               LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
    return EnumKeyEx(hKey, dwIndex, lpName, lpcchName, lpClass, lpcchClass, lpftLastWriteTime);
}
COMRT_FN LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD,
                               LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    return EnumValue(hKey, dwIndex, lpValueName, lpcchValueName, lpType, lpData, lpcbData);
}
COMRT_FN LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD,
                               LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    return EnumValue(hKey, dwIndex, lpValueName, lpcchValueName, lpType, lpData, lpcbData);
}

// Gathers counts and maximum lengths in one Read, so they all describe the same state of the key.
COMRT_FN LSTATUS RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD, LPDWORD lpcSubKeys,
                                  LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                                  LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                  LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
    Target t;
    LSTATUS st = Resolve(hKey, &t);
    if (st != ERROR_SUCCESS) return st;
    return comrt::reg::Read([&](Tree& tree) -> DWORD {
        Key* k = nullptr;
        DWORD s = HandleKey(tree, t, &k);
        if (s != ERROR_SUCCESS) return s;
        DWORD maxSub = 0, maxName = 0, maxData = 0;
        for (const auto& [f, c] : k->children) maxSub = std::max<DWORD>(maxSub, static_cast<DWORD>(c->name.size()));
        for (const Value& v : k->values) {
            maxName = std::max<DWORD>(maxName, static_cast<DWORD>(v.name.size()));
            // Data is measured in its A form, terminator included, while the name lengths leave
            // the NUL out. A lone REG_SZ value named "Path" holding "ab" gives 4 and 3, so a name
            // buffer needs one character more than reported.
            maxData = std::max<DWORD>(maxData, static_cast<DWORD>(ExternalData(v, false).size()));
        }
        if (lpClass && lpcchClass && *lpcchClass) lpClass[0] = 0;
        if (lpcchClass) *lpcchClass = 0;
        if (lpcSubKeys) *lpcSubKeys = static_cast<DWORD>(k->children.size());
        if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = maxSub;
        if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
        if (lpcValues) *lpcValues = static_cast<DWORD>(k->values.size());
        if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = maxName;
        if (lpcbMaxValueLen) *lpcbMaxValueLen = maxData;
        if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
        if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{0, 0};
        return ERROR_SUCCESS;
    });
}

COMRT_FN LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
    return DeleteValue(hKey, lpValueName ? lpValueName : "");
}
COMRT_FN LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) { return DeleteValue(hKey, ToUtf8(lpValueName)); }
COMRT_FN LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) { return DeleteKey(hKey, lpSubKey, false); }
COMRT_FN LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    // Tested before the conversion because ToUtf8 would turn null into an empty string, which
    // DeleteKey takes as the handle's own key.
    if (lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
    std::string s = ToUtf8(lpSubKey);
    return DeleteKey(hKey, s.c_str(), false);
}
COMRT_FN LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) { return DeleteKey(hKey, lpSubKey, true); }
COMRT_FN LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
    // Null is passed through as null, matching RegDeleteTreeA; DeleteKey then empties the handle's
    // own key.
    if (lpSubKey == nullptr) return DeleteKey(hKey, nullptr, true);
    std::string s = ToUtf8(lpSubKey);
    return DeleteKey(hKey, s.c_str(), true);
}
