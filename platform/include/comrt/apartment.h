// The calling thread in the process's multithreaded apartment for the object's lifetime: COM's
// class table and activation answer CO_E_NOTINITIALIZED while no apartment is entered.
#pragma once

#include "win.h"

namespace comrt {

class Apartment {
public:
    Apartment() : m_hr(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~Apartment() {
        if (SUCCEEDED(m_hr)) CoUninitialize();
    }
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;
    HRESULT Result() const { return m_hr; }

private:
    HRESULT m_hr;
};

}  // namespace comrt
