// The array's refusals: one table from the library's status to the most specific VDS code and
// to the array's own words for it. StatusToHResult goes through it, so every call site answers
// the same code for the same refusal; a status the table does not know keeps the call site's
// default.
#pragma once

#include <comrt/errorinfo.h>
#include <vds/vds.h>

#include <string>

struct Refusal {
    DWORD status;       // the library's status
    HRESULT hr;         // what the provider answers for it
    const char* words;  // the array's words, for the trace and for the caller's error object
};

// The table entry of a status, or null when the status is not a refusal the table knows.
const Refusal* FindRefusal(DWORD status);
// The whole table, in ascending status (docs/user-guide.md lists it).
const Refusal* RefusalTable(size_t* pCount);

// Tells the calling thread's caller why `hr`: the reason goes into the thread's COM error object
// (SetErrorInfo), the standard way a COM server hands its caller the cause of a failure. The help
// context carries the HRESULT the reason belongs to, so that a caller can tell it from an older
// one. Nothing is reported when the error object cannot be made.
void PublishReason(HRESULT hr, const std::string& reason);
// The calling thread's reason for `hr`, taken from its error object (one reference for the
// caller); null when the thread has none, or one for another result.
IErrorInfo* TakeReason(HRESULT hr);
// A number as text (std::to_string would leave template instances among the module's exports).
std::string IdText(unsigned long long n);
// A size in the units the administrator's tool shows: "135.97 GB" (2^30 bytes).
std::string SizeWords(ULONGLONG bytes);

// The provider's own statuses beside the library's.
inline constexpr DWORD REFUSAL_NO_FREE_LD_ID = 256;  // every logical-drive id is taken
