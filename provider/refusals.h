// The array's refusals: one table from the library's status to the most specific VDS code and
// to the array's own words for it. StatusToHResult goes through it, so every call site answers
// the same code for the same refusal; a status the table does not know keeps the call site's
// default.
#pragma once

#include <vds/vds.h>

struct Refusal {
    DWORD status;       // the library's status
    HRESULT hr;         // what the provider answers for it
    const char* words;  // the array's words, for the trace and for the caller's error object
};

// The table entry of a status, or null when the status is not a refusal the table knows.
const Refusal* FindRefusal(DWORD status);
// The whole table, in ascending status (docs/user-guide.md lists it).
const Refusal* RefusalTable(size_t* pCount);

// The provider's own statuses beside the library's.
inline constexpr DWORD REFUSAL_NO_FREE_LD_ID = 256;  // every logical-drive id is taken
