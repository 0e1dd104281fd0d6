// Why a call failed, as the provider told it: the reason it left in the thread's COM error
// object for that result (its words, and what would work when it knows).
#pragma once

#include <comrt/types.h>

#include <string>

namespace vdsraid {

// The reason of `hr`, taken from the thread's error object; empty when there is none for it.
std::string TakeReason(HRESULT hr);
// After a size query that answered 0: the reason the provider left for it and, in *pHr, the
// code a creation or extension of that kind then answers (its error object's help context);
// empty, and *pHr unchanged, when there is none.
std::string TakeZeroSizeReason(HRESULT* pHr);
// Drops a reason the thread may still hold, so that the next call's is its own.
void ForgetReason();

}  // namespace vdsraid
