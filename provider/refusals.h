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
// A drive as a reason names it: the array's drive id and where the drive sits, which is what an
// administrator's tool shows of it ("drive 20 (bus 1, slot 5)").
std::string DriveWords(unsigned id, int bus, int slot);
// Several drives alike: "drives 0, 1, 2 (bus:slot 0:0, 0:1, 0:2)"; one as DriveWords says it.
struct DrivePlace {
    unsigned id;
    int bus, slot;
};
std::string DriveListWords(const DrivePlace* drives, size_t count);
// A size in the units the administrator's tool shows: "135.97 GB" (2^30 bytes).
std::string SizeWords(ULONGLONG bytes);

// How much a failure says about why a LUN cannot be made or grown, for choosing one of several
// (one per drive list): the array's own refusal of a request says most, then too little space,
// then a drive or array in the wrong state or at a limit, then too few drives, then an argument
// that did not fit the list.
int RefusalRank(HRESULT hr);

// Of the failures offered, the one that says most and the reason the thread's error object held
// for it; two of the same code keep both reasons. Not thread-safe: one per sizing or creation.
class KeptRefusal {
public:
    KeptRefusal() = default;
    KeptRefusal(const KeptRefusal&) = delete;
    KeptRefusal& operator=(const KeptRefusal&) = delete;
    ~KeptRefusal();
    // `hr` a failure: takes the calling thread's reason for it (if any) from the error object.
    void Offer(HRESULT hr);
    // The failure kept; S_OK when none was offered.
    HRESULT Result() const { return m_hr; }
    bool HasReason() const { return !m_reason.empty(); }
    // Forgets what was kept (the lists are sized again).
    void Reset() {
        m_hr = S_OK;
        m_reason.clear();
    }
    // Leaves the kept reason in the calling thread's error object, under `hr` (the kept failure
    // by default), so that the caller reads it after the call that ends with it.
    void Publish(HRESULT hr = S_OK) const;

private:
    HRESULT m_hr = S_OK;
    std::string m_reason;
};

// The calling thread's reason for `hr` as text (the error object is taken); empty when none.
std::string TakeReasonText(HRESULT hr);

// The provider's own statuses beside the library's.
inline constexpr DWORD REFUSAL_NO_FREE_LD_ID = 256;  // every logical-drive id is taken
