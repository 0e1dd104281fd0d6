// Why a call failed, as the provider told it: the reason it left in the thread's COM error
// object for that result (its words, and what would work when it knows).
#pragma once

#include <comrt/types.h>

#include <string>

namespace vdsraid {

// The reason of `hr`, taken from the thread's error object; empty when there is none for it.
std::string TakeReason(HRESULT hr);

}  // namespace vdsraid
