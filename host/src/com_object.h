// A minimal free-threaded COM object root for the service's own small objects.
#pragma once

#include <vds/base.h>

#include <atomic>

namespace vdshost {

class ObjectRoot {
public:
    ObjectRoot() = default;
    ObjectRoot(const ObjectRoot&) = delete;
    ObjectRoot& operator=(const ObjectRoot&) = delete;

protected:
    virtual ~ObjectRoot() = default;
    ULONG AddRefImpl() { return ++refs_; }
    ULONG ReleaseImpl() {
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

private:
    std::atomic<ULONG> refs_{1};  // the creator's reference
};

}  // namespace vdshost
