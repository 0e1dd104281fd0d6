// The registry's tree and its file: parsing and writing the .reg text, the
// lock that makes read-modify-write safe between processes, and a cache that
// is trusted only while the file is the one it was read from.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal.h"

namespace comrt::reg {

struct Value {
    std::string name;  // "" is the default value
    DWORD type = REG_NONE;
    // String types: UTF-8 text without its terminating NUL (REG_MULTI_SZ
    // keeps its inner NULs and its final one). Other types: raw bytes.
    std::string data;
};

struct Key {
    std::string name;                                     // as created
    std::map<std::string, std::unique_ptr<Key>> children;  // by folded name: case-insensitive order
    std::vector<Value> values;                            // in the order first set

    Key* Child(std::string_view n) const;
    Value* FindValue(std::string_view n);
    std::unique_ptr<Key> Clone() const;
};

// The four roots.
struct Tree {
    Key roots[4];
    Key* Root(HKEY h);
};

bool IsStringType(DWORD type);

// Text of a tree and back. Parse fills err and line on failure.
std::string Serialize(Tree& tree);
bool Parse(const std::string& text, Tree& tree, std::string* err, int* line);

// Runs fn with the tree under the registry file's lock (shared for Read,
// exclusive for Modify). For Modify, fn sets *changed when it changed the
// tree; then the file is rewritten before the call returns. A failure of fn
// or of the write drops the cache, so no half-made change survives.
DWORD Read(const std::function<DWORD(Tree&)>& fn);
DWORD Modify(const std::function<DWORD(Tree&, bool* changed)>& fn);

// The transaction of this process (comrt_RegBeginTransaction).
DWORD BeginTransaction();
DWORD EndTransaction(bool commit);

}  // namespace comrt::reg
