// Installing and removing the provider the way an installer does: the module's
// DllRegisterServer / DllUnregisterServer with the disk service's IVdsAdmin behind
// CLSID_VdsService. The service's own registration code runs in this process, behind an
// IVdsAdmin that hands the calls on and can be told to fail them; in the field the service is
// another process, so its calls are marked (InServiceCall) and a sweep leaves them alone.
// Either registration alone is no use (the service would list a class COM cannot create, or COM
// would know a provider the service never loads), so a call must leave both or neither.
#pragma once

#include <comrt/apartment.h>
#include <comrt/win.h>
#include <vds/vds.h>

#include <functional>
#include <string>

namespace rel {

class RegistrationBench {
public:
    RegistrationBench() = default;
    RegistrationBench(const RegistrationBench&) = delete;
    RegistrationBench& operator=(const RegistrationBench&) = delete;
    ~RegistrationBench() { Stop(); }

    // Loads the module and serves the service's IVdsAdmin.
    HRESULT Start();
    void Stop();

    // From now on the service's class object refuses to create the admin object with `create`,
    // or the admin's RegisterProvider and UnregisterProvider answer `calls` (S_OK: as the
    // service answers).
    void FailService(HRESULT create, HRESULT calls);

    HRESULT Register() const { return m_register ? m_register() : E_UNEXPECTED; }
    HRESULT Unregister() const { return m_unregister ? m_unregister() : E_UNEXPECTED; }

    enum class State { Neither, Both, Inconsistent };
    // Where the two registrations stand; `detail` names what disagrees.
    State Registration(std::string* detail = nullptr) const;

private:
    bool ServiceListsProvider(std::string* detail) const;
    // -1: none of the provider's COM keys; 1: every key and value the script writes; 0: some.
    int ComClass(std::string* detail) const;

    HMODULE m_module = nullptr;
    HRESULT (*m_register)() = nullptr;
    HRESULT (*m_unregister)() = nullptr;
    DWORD m_cookie = 0;
    comrt::Apartment m_apartment;
};

const char* StateName(RegistrationBench::State s);

// True on a thread while it runs the service's side of a registration call.
bool InServiceCall();

// A kind of failure point (CoTaskMem allocations, operator new): counting them over a call, and
// making the nth of a call fail.
struct FailurePoints {
    const char* kind;
    std::function<void()> count;          // from now on, count
    std::function<unsigned()> counted;    // stop counting: the points seen
    std::function<void(unsigned)> arm;    // from now on, the nth point fails
    std::function<void()> disarm;
};

// Registration from neither registration, then unregistration from both, each with every point
// failing in turn (at most `maxRuns` of them, sampled evenly, first and last included). A call
// that answers success leaves both registrations (or neither); one that fails leaves what was
// there before; nothing crosses the module boundary as an exception; and the same call, repeated
// without a fault, succeeds.
void SweepRegistration(RegistrationBench& bench, const FailurePoints& points, unsigned maxRuns);

}  // namespace rel
