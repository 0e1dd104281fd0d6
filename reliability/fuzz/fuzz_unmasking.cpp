// The unmasking-list parser: a new list and the LUN's current one, each any text.
#include <cstdint>
#include <string>

#include <comrt/win.h>

#include "masking.h"
#include "subsystem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The input is the two lists one after the other, split at the first NUL; the existing
    // list is absent when there is none.
    std::wstring list, existing;
    bool second = false, hasExisting = false;
    for (size_t i = 0; i < size; ++i) {
        wchar_t c = data[i];
        if (c == 0 && !second) {
            second = hasExisting = true;
            continue;
        }
        if (c >= 0x80) c = 0x100 + c;  // some characters outside ASCII
        (second ? existing : list) += c;
    }
    InitiatorEntry* entries = nullptr;
    USHORT count = 0;
    HRESULT hr = CMorvaneSubSystem::ParseUnmaskingList(list.c_str(), hasExisting ? existing.c_str() : nullptr,
                                                       &entries, &count);
    if (SUCCEEDED(hr)) {
        if (count != MASK_ALL_INITIATORS && count > MASK_MAX_RECORDS) __builtin_trap();
        if (count != 0 && count != MASK_ALL_INITIATORS && entries == nullptr) __builtin_trap();
        // Every record is readable (ASan tells when the array is shorter than the count).
        if (entries && count != MASK_ALL_INITIATORS) {
            volatile BYTE sum = 0;
            for (USHORT i = 0; i < count; ++i) sum = sum + entries[i].name[0] + entries[i].fromExistingList;
        }
    }
    CoTaskMemFree(entries);
    return 0;
}
