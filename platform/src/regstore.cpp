/*
 * Keeps a registry as a tree in memory backed by one text file. Read and Modify both go through
 * Run, which takes the process mutex, then the file lock, refreshes the shared cache if the file's
 * identity has changed, and only then calls the caller's function on the tree. A successful change
 * is serialized to a temporary file that is renamed over the old one. BeginTransaction keeps the
 * exclusive lock after it returns, so later calls on that path work on the tree alone until
 * EndTransaction writes or drops the result.
 */
#include "regstore.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include <comrt/paths.h>

namespace comrt::reg {

// The map is keyed by folded name, so the argument is folded before the lookup. The pointer stays
// good while other children are added, because each child lives in its own allocation.
Key* Key::Child(std::string_view n) const {
    auto it = children.find(internal::Fold(n));
    return it == children.end() ? nullptr : it->second.get();
}

// A linear search that ignores ASCII case. The pointer goes into the vector itself, so adding or
// removing a value can invalidate it.
Value* Key::FindValue(std::string_view n) {
    for (Value& v : values)
        if (internal::EqualNoCase(v.name, n)) return &v;
    return nullptr;
}

// Recurses through the children because their unique_ptr owners cannot be copied. RunInTransaction
// relies on the copy sharing nothing with the original.
std::unique_ptr<Key> Key::Clone() const {
    auto k = std::make_unique<Key>();
    k->name = name;
    k->values = values;
    for (const auto& [folded, child] : children) k->children.emplace(folded, child->Clone());
    return k;
}

Key* Tree::Root(HKEY h) {
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    // The handle's offset from the first root is the index: 0x80000002 gives roots[2]. Handles
    // outside the four give nullptr, which callers have to check.
    if (v >= 0x80000000u && v <= 0x80000003u) return &roots[v - 0x80000000u];
    return nullptr;
}

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

namespace {

// The order must match Tree::roots and the handle offsets, since Serialize and RootName both index
// this table by the same number.
const char* const kRootNames[4] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_USERS"};

// ---------------------------------------------------------------- writing

void AppendQuoted(std::string& out, std::string_view s) {
    out += '"';
    for (char c : s) {
        // Backslash and quote are the two characters escaped, and the same two that ReadQuoted
        // accepts after a backslash.
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
}

// The format is line-based and quoted strings have no escape for a newline, so AppendValue sends
// text with any byte below 0x20 to the hex form. The cast keeps UTF-8 bytes from looking negative
// where char is signed.
bool HasControl(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20) return true;
    return false;
}

void AppendHex(std::string& out, std::string_view bytes) {
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ',';
        unsigned char b = static_cast<unsigned char>(bytes[i]);
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
}

// Picks the most readable form that reads back to the same type and bytes, and falls back to hex.
// A REG_DWORD whose data is not four bytes long also goes to hex, so its odd length survives.
void AppendValue(std::string& out, const Value& v) {
    if (v.name.empty())
        out += '@';
    else
        AppendQuoted(out, v.name);
    out += '=';
    char buf[32];
    if (v.type == REG_SZ && !HasControl(v.data)) {
        AppendQuoted(out, v.data);
    } else if (v.type == REG_DWORD && v.data.size() == 4) {
        uint32_t d = 0;
        // The data is little-endian, so the number is built from the last byte down: bytes 02 01
        // 00 00 give dword:00000102.
        for (int i = 3; i >= 0; --i) d = (d << 8) | static_cast<unsigned char>(v.data[i]);
        std::snprintf(buf, sizeof buf, "dword:%08x", d);
        out += buf;
    } else {
        if (v.type == REG_BINARY) {
            out += "hex:";
        } else {
            // The type is written in hexadecimal and Parse reads the tag the same way, so a type
            // with no form of its own still survives.
            std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
            out += buf;
        }
        std::string bytes = v.data;
        // In memory these types lack their terminating NUL, but the hex form carries it: an
        // expandable string "A" becomes hex(2):41,00. Parse takes one NUL off again.
        if (v.type == REG_SZ || v.type == REG_EXPAND_SZ) bytes.push_back('\0');
        AppendHex(out, bytes);
    }
    out += '\n';
}

void AppendKey(std::string& out, const std::string& path, const Key& k, bool isRoot) {
    // A root with no values needs no section, as Parse starts with all four roots. A subkey gets
    // its section even when empty, or it would be gone after the next read.
    if (!isRoot || !k.values.empty()) {
        out += '[';
        out += path;
        out += "]\n";
        for (const Value& v : k.values) AppendValue(out, v);
        out += '\n';
    }
    for (const auto& [folded, child] : k.children) AppendKey(out, path + "\\" + child->name, *child, false);
}

// ---------------------------------------------------------------- reading

struct Parser {
    // The text is split up front so that hex data can run on into the lines after the current one.
    std::vector<std::string> lines;
    size_t pos = 0;
    std::string err;
    int line = 0;

    bool Fail(size_t at, std::string what) {
        err = std::move(what);
        // Indexes count from zero, while reported line numbers count from one.
        line = static_cast<int>(at) + 1;
        return false;
    }
};

// A quoted string at s[i] (which is '"'); i ends after the closing quote.
bool ReadQuoted(const std::string& s, size_t& i, std::string* out) {
    ++i;
    out->clear();
    while (i < s.size()) {
        char c = s[i++];
        if (c == '"') return true;
        if (c == '\\') {
            if (i >= s.size()) return false;
            char e = s[i++];
            // Any other escape is an error, not a literal backslash, so a path written with single
            // backslashes is refused instead of being read wrongly.
            if (e != '\\' && e != '"') return false;
            out->push_back(e);
        } else {
            out->push_back(c);
        }
    }
    return false;
}

int HexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads two-digit bytes separated by commas, with blanks allowed around each byte. Blank input is
// valid and means no data, but a comma must be followed by another byte, so "41," fails.
bool ReadHexBytes(std::string_view s, std::string* out) {
    out->clear();
    size_t i = 0;
    auto skipBlank = [&] {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    };
    skipBlank();
    if (i == s.size()) return true;
    for (;;) {
        skipBlank();
        if (i + 2 > s.size()) return false;
        int hi = HexVal(s[i]), lo = HexVal(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
        skipBlank();
        if (i == s.size()) return true;
        if (s[i] != ',') return false;
        ++i;
    }
}

// Dropping the carriage return lets files with CRLF line ends parse. It also guarantees that a
// closing bracket or a continuation backslash is the last character of its line.
std::string TrimRight(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
    return s;
}

}  // namespace

std::string Serialize(Tree& tree) {
    std::string out = "REGEDIT4\n\n";
    for (int r = 0; r < 4; ++r) AppendKey(out, kRootNames[r], tree.roots[r], true);
    return out;
}

// Replaces the whole tree, so on failure it holds whatever was read before the bad line and the
// caller must discard it. Both out pointers are written without a check on failure and left alone
// on success.
bool Parse(const std::string& text, Tree& tree, std::string* errOut, int* lineOut) {
    Parser p;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        p.lines.push_back(TrimRight(text.substr(start, nl - start)));
        start = nl + 1;
    }
    auto fail = [&](size_t at, const char* what) {
        p.Fail(at, what);
        *errOut = p.err;
        *lineOut = p.line;
        return false;
    };
    for (Key& r : tree.roots) r = Key();
    bool sawHeader = false;
    Key* current = nullptr;
    for (size_t n = 0; n < p.lines.size(); ++n) {
        std::string ln = p.lines[n];
        size_t first = ln.find_first_not_of(" \t");
        if (first == std::string::npos) continue;
        if (ln[first] == ';') continue;
        if (!sawHeader) {
            // Both headers are accepted and lead to the same parsing. Blank lines and comments may
            // come before the header, nothing else.
            if (ln != "REGEDIT4" && ln != "Windows Registry Editor Version 5.00")
                return fail(n, "not a registry file (no REGEDIT4 header)");
            sawHeader = true;
            continue;
        }
        if (ln[0] == '[') {
            if (ln.back() != ']' || ln.size() < 3) return fail(n, "bad key line");
            std::string path = ln.substr(1, ln.size() - 2);
            // For HKLM\Software\App the first backslash is at 4 and the next at 13, so the first
            // name is the 8 characters from 5. The last part has no next backslash and runs to the
            // end.
            size_t bs = path.find('\\');
            HKEY root = internal::RootFromName(path.substr(0, bs));
            if (root == nullptr) return fail(n, "unknown root key");
            Key* k = tree.Root(root);
            while (bs != std::string::npos) {
                size_t next = path.find('\\', bs + 1);
                std::string name = path.substr(bs + 1, next == std::string::npos ? std::string::npos : next - bs - 1);
                if (name.empty()) return fail(n, "empty key name");
                // Levels that don't exist yet are created, so a section needs no section for its
                // parent. A key named again, in whatever case, is reused: its values are merged
                // and its first spelling is kept.
                Key* c = k->Child(name);
                if (c == nullptr) {
                    auto nk = std::make_unique<Key>();
                    nk->name = name;
                    c = nk.get();
                    k->children.emplace(internal::Fold(name), std::move(nk));
                }
                k = c;
                bs = next;
            }
            current = k;
            continue;
        }
        if (ln[0] != '"' && ln[0] != '@') return fail(n, "expected a key or a value");
        if (current == nullptr) return fail(n, "value outside of a key");
        // Continued hex data moves n forward, so the line where the value began is kept for the
        // error message.
        size_t n0 = n;
        Value v;
        size_t i = 0;
        if (ln[0] == '@') {
            i = 1;
        } else if (!ReadQuoted(ln, i, &v.name)) {
            return fail(n, "bad value name");
        } else if (v.name.empty()) {
            // The default value is spelled @, so an empty quoted name is refused.
            return fail(n, "empty value name");
        }
        if (i >= ln.size() || ln[i] != '=') return fail(n, "expected '='");
        ++i;
        std::string rest = ln.substr(i);
        if (!rest.empty() && rest[0] == '"') {
            size_t j = 0;
            // The closing quote has to end the line; text after it makes the value invalid.
            if (!ReadQuoted(rest, j, &v.data) || j != rest.size()) return fail(n, "bad string data");
            v.type = REG_SZ;
        } else if (rest.compare(0, 6, "dword:") == 0) {
            std::string hex = rest.substr(6);
            if (hex.size() != 8) return fail(n, "bad dword data");
            uint32_t d = 0;
            for (char c : hex) {
                int h = HexVal(c);
                if (h < 0) return fail(n, "bad dword data");
                d = d << 4 | static_cast<uint32_t>(h);
            }
            v.type = REG_DWORD;
            // Stored low byte first whatever the host's byte order, the reverse of what
            // AppendValue does.
            for (int b = 0; b < 4; ++b) v.data.push_back(static_cast<char>((d >> (8 * b)) & 0xFF));
        } else if (rest.compare(0, 3, "hex") == 0) {
            size_t colon = rest.find(':');
            if (colon == std::string::npos) return fail(n, "bad hex data");
            std::string tag = rest.substr(3, colon - 3);
            if (tag.empty()) {
                v.type = REG_BINARY;
            } else {
                if (tag.size() < 3 || tag.front() != '(' || tag.back() != ')') return fail(n, "bad hex type");
                uint32_t t = 0;
                for (size_t k = 1; k + 1 < tag.size(); ++k) {
                    int h = HexVal(tag[k]);
                    // The index k counts digits from 1, so a ninth digit is refused before it
                    // could push the first out of the 32-bit type.
                    if (h < 0 || k > 8) return fail(n, "bad hex type");
                    t = t << 4 | static_cast<uint32_t>(h);
                }
                v.type = t;
            }
            std::string bytes = rest.substr(colon + 1);
            // Long hex data may go on over lines ending in a backslash.
            while (!bytes.empty() && bytes.back() == '\\') {
                bytes.pop_back();
                if (n + 1 >= p.lines.size()) return fail(n, "hex data continues past the end");
                // Advancing the outer loop's own index keeps the continuation from being parsed
                // again as a line of its own.
                ++n;
                bytes += p.lines[n];
            }
            if (!ReadHexBytes(bytes, &v.data)) return fail(n0, "bad hex data");
            if ((v.type == REG_SZ || v.type == REG_EXPAND_SZ) && !v.data.empty() && v.data.back() == '\0')
                v.data.pop_back();
        } else {
            return fail(n, "unknown value data");
        }
        if (Value* old = current->FindValue(v.name))
            *old = std::move(v);
        else
            current->values.push_back(std::move(v));
    }
    if (!sawHeader && !p.lines.empty()) {
        // Without a header only blank and comment lines can have got this far. A blank file counts
        // as an empty registry; one with comments alone is refused.
        for (const std::string& l : p.lines)
            if (l.find_first_not_of(" \t") != std::string::npos) return fail(0, "not a registry file");
    }
    return true;
}

// ---------------------------------------------------------------- the file

namespace {

// Tells whether the file is still the one that was read. Each write puts a new file in place by
// rename, so the device, inode, size and times are compared together. For a missing file they keep
// their zeros, so two looks at a missing file at the same path compare equal.
struct FileId {
    std::string path;
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long mtimeSec = 0;
    long mtimeNsec = 0;
    bool operator==(const FileId&) const = default;
};

struct Cache {
    std::mutex mutex;  // one registry operation at a time in this process
    // True while tree matches the file described by id. Clearing it is how the code discards a
    // doubtful tree: the next Refresh reads the file again.
    bool valid = false;
    bool corrupt = false;  // the file at `id` did not parse (reported once)
    FileId id;
    Tree tree;
    // A transaction: the file's lock is held from its start to its end, the tree in memory is
    // the registry meanwhile, and `dirty` says whether the end has a file to write.
    bool inTx = false;
    bool dirty = false;
    int txLockFd = -1;
    std::string txPath;
};

Cache& TheCache();

// A child of fork is not in its parent's transaction: it reads the file, and waits for the lock
// like any other process (its copy of the lock's descriptor goes; the parent's lock stays).
void AfterForkInChild() {
    // The inherited tree may hold the parent's uncommitted changes, so it is marked invalid along
    // with the transaction state.
    Cache& c = TheCache();
    if (c.txLockFd >= 0) close(c.txLockFd);
    c.txLockFd = -1;
    c.inTx = false;
    c.dirty = false;
    c.valid = false;
}

Cache& TheCache() {
    // The static initializer runs once, even with several threads arriving together, so the fork
    // handler is registered a single time.
    static Cache* cache = [] {
        pthread_atfork(nullptr, nullptr, AfterForkInChild);
        return new Cache();  // never destroyed: usable from other modules' teardown
    }();
    return *cache;
}

DWORD StatFile(const std::string& path, FileId* id) {
    id->path = path;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        // A missing file is a normal, empty registry. Other failures must be reported, or an
        // unreachable file would pass for an empty one and could then be overwritten.
        if (errno == ENOENT) {
            id->exists = false;
            return ERROR_SUCCESS;
        }
        return ERROR_REGISTRY_IO_FAILED;
    }
    id->exists = true;
    id->dev = st.st_dev;
    id->ino = st.st_ino;
    id->size = st.st_size;
    id->mtimeSec = st.st_mtim.tv_sec;
    id->mtimeNsec = st.st_mtim.tv_nsec;
    return ERROR_SUCCESS;
}

DWORD ReadWhole(const std::string& path, std::string* out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ERROR_REGISTRY_IO_FAILED;
    out->clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            return ERROR_REGISTRY_IO_FAILED;
        }
        if (n == 0) break;
        out->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return ERROR_SUCCESS;
}

// Brings the cache up to the file's state; the lock is held.
DWORD Refresh(Cache& c, const std::string& path) {
    FileId id;
    if (StatFile(path, &id) != ERROR_SUCCESS) return ERROR_REGISTRY_IO_FAILED;
    // A file already found corrupt gives the same error again without another parse or message,
    // until its identity changes.
    if (c.valid && c.id == id) return c.corrupt ? ERROR_REGISTRY_CORRUPT : ERROR_SUCCESS;
    // Cleared before the tree is touched, so a failed read or an exception partway leaves a cache
    // that will be reread.
    c.valid = false;
    c.corrupt = false;
    if (!id.exists) {
        for (Key& r : c.tree.roots) r = Key();
    } else {
        std::string text;
        if (ReadWhole(path, &text) != ERROR_SUCCESS) return ERROR_REGISTRY_IO_FAILED;
        std::string err;
        int line = 0;
        if (!Parse(text, c.tree, &err, &line)) {
            std::fprintf(stderr, "comrt: %s:%d: %s; the registry is not usable until the file is repaired\n",
                         path.c_str(), line, err.c_str());
            for (Key& r : c.tree.roots) r = Key();
            c.corrupt = true;
            c.id = id;
            c.valid = true;
            return ERROR_REGISTRY_CORRUPT;
        }
    }
    c.id = id;
    c.valid = true;
    return ERROR_SUCCESS;
}

bool WriteAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        // write may take only part of the data, so the loop goes on from the offset reached.
        ssize_t n = write(fd, s.data() + off, s.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

// A write the system refused: said once on standard error, in a sentence that names the file and
// the system's reason, and answered with the Win32 code of that reason (a read-only file system
// or a missing right: access denied; a full one: disk full).
DWORD WriteFailed(const std::string& path, int err) {
    std::fprintf(stderr, "comrt: the registry file %s cannot be written: %s\n", path.c_str(), std::strerror(err));
    const DWORD code = internal::Win32FromErrno(err);
    // An errno without a mapping comes back as ERROR_INVALID_FUNCTION, which says nothing about a
    // write, so it and zero become ERROR_CANTWRITE. ENOSPC keeps its ERROR_DISK_FULL.
    return code == ERROR_SUCCESS || code == ERROR_INVALID_FUNCTION ? ERROR_CANTWRITE : code;
}

// Call with the mutex and the exclusive file lock held. Until the rename the old file is
// untouched, so any failure before it leaves the previous registry in place.
DWORD WriteRegistryFile(Cache& c, const std::string& path) {
    std::string text = Serialize(c.tree);
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    // Everything that allocates comes before the rename: once the new file is in place the change
    // is made, and no later failure may report it as not made.
    const std::string dir = path.substr(0, path.find_last_of('/'));
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return WriteFailed(path, errno);
    int err = 0;
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on a file with missing contents. errno is saved at once because close and unlink may
    // overwrite it.
    bool ok = WriteAll(fd, text) && fsync(fd) == 0;
    if (!ok) err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        return WriteFailed(path, err);
    }
    // Syncing the directory makes the rename itself last through a crash. Failure is not reported,
    // since the new file is already in place.
    int dfd = open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    try {
        // Recording the identity of the file just written lets the next call use the tree in
        // memory without parsing its own output.
        FileId id;
        if (StatFile(path, &id) == ERROR_SUCCESS) {
            c.id = id;
            c.valid = true;
        } else {
            c.valid = false;
        }
    } catch (...) {
        c.valid = false;  // read again next time
    }
    return ERROR_SUCCESS;
}

// The lock file beside the registry file, locked; -1 when it cannot be opened (errno tells why).
int LockFile(const std::string& path, bool exclusive) {
    // The lock lives on a separate file because the registry file is replaced at each write: a
    // lock on it would stay with the old inode while others locked the new one.
    const std::string name = path + ".lock";
    int fd = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // A read-only prefix (or one without our write right) still has a registry to read.
    if (fd < 0 && !exclusive && (errno == EROFS || errno == EACCES || errno == EPERM))
        fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    // Waits until the lock is free and starts again when a signal interrupts the wait. errno is
    // put back after close because callers read it.
    while (flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
        if (errno != EINTR) {
            int err = errno;
            close(fd);
            errno = err;
            return -1;
        }
    }
    return fd;
}

class FileLock {
public:
    FileLock(const std::string& path, bool exclusive) {
        m_fd = LockFile(path, exclusive);
        // A reader that can make no lock file goes on without one: a writer replaces the file
        // whole (rename), so what is read is one state or the next, and on a prefix where no
        // lock file can be made no writer of ours can be at work.
        if (m_fd < 0 && !exclusive && (errno == EROFS || errno == EACCES || errno == EPERM || errno == ENOENT))
            m_unlocked = true;
        else if (m_fd < 0 && exclusive)
            m_error = errno;
    }
    ~FileLock() {
        if (m_fd >= 0) close(m_fd);  // closing drops the lock
    }
    // True also for a reader going on without a lock, so it means "may proceed" and not "has a
    // descriptor".
    bool Held() const { return m_fd >= 0 || m_unlocked; }
    int Error() const { return m_error; }

private:
    int m_fd = -1;
    bool m_unlocked = false;
    int m_error = 0;
};

// After a failure the tree may hold half of a change: the next call rereads.
void Invalidate() {
    Cache& c = TheCache();
    std::lock_guard<std::mutex> guard(c.mutex);
    c.valid = false;
}

Tree CloneTree(const Tree& t) {
    Tree copy;
    for (int r = 0; r < 4; ++r) copy.roots[r] = std::move(*t.roots[r].Clone());
    return copy;
}

// One call inside the transaction: the tree is the registry; a change that fails halfway is put
// back from a copy, so the transaction's earlier changes stay as they were.
DWORD RunInTransaction(Cache& c, bool modify, const std::function<DWORD(Tree&, bool*)>& fn) {
    if (!modify) {
        bool unused = false;
        return fn(c.tree, &unused);
    }
    // The whole tree is copied for each modifying call, so the cost grows with the registry's size
    // and not with the change.
    Tree before = CloneTree(c.tree);
    bool changed = false;
    DWORD st;
    try {
        st = fn(c.tree, &changed);
    } catch (...) {
        c.tree = std::move(before);
        throw;
    }
    // The copy is put back only if fn reported a change, so fn must set the flag as soon as it
    // alters the tree, even if it then fails.
    if (st != ERROR_SUCCESS && changed) c.tree = std::move(before);
    if (st == ERROR_SUCCESS && changed) c.dirty = true;
    return st;
}

// fn runs with the mutex held, and the mutex is not recursive: calling Read, Modify or a
// transaction function from inside it would deadlock. Exceptions become error codes here and do
// not reach the caller.
DWORD Run(bool modify, const std::function<DWORD(Tree&, bool*)>& fn) {
    try {
        std::string path = comrt::RegistryFile();
        if (path.empty()) return ERROR_CANTOPEN;
        Cache& c = TheCache();
        std::lock_guard<std::mutex> guard(c.mutex);
        // The transaction already holds the lock. Taking it again through a new descriptor would
        // make the process wait for itself, and a Refresh could replace uncommitted changes with
        // the file's contents.
        if (c.inTx && c.txPath == path) return RunInTransaction(c, modify, fn);
        // For a change, the exclusive lock spans the refresh, fn and the write, so no other
        // process using this lock can slip a change in between and have it overwritten.
        FileLock lock(path, modify);
        if (!lock.Held()) return lock.Error() ? WriteFailed(path + ".lock", lock.Error()) : ERROR_CANTOPEN;
        DWORD st = Refresh(c, path);
        if (st != ERROR_SUCCESS) return st;
        bool changed = false;
        try {
            st = fn(c.tree, &changed);
        } catch (...) {
            c.valid = false;
            throw;
        }
        if (st != ERROR_SUCCESS) {
            if (changed) c.valid = false;
            return st;
        }
        if (modify && changed) {
            st = WriteRegistryFile(c, path);
            if (st != ERROR_SUCCESS) c.valid = false;
        }
        return st;
    } catch (const std::bad_alloc&) {
        // Unwinding has released the mutex by now, so Invalidate can lock it again.
        Invalidate();
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        Invalidate();
        return ERROR_INVALID_FUNCTION;
    }
}

}  // namespace

DWORD Read(const std::function<DWORD(Tree&)>& fn) {
    // There is no changed flag to set here: anything fn altered would stay in the cached tree
    // without being written, so it must only look.
    return Run(false, [&](Tree& t, bool*) { return fn(t); });
}

DWORD Modify(const std::function<DWORD(Tree&, bool*)>& fn) { return Run(true, fn); }

// The transaction belongs to the process, not to a thread: calls from other threads on the same
// path join it, and a second begin gets ERROR_BUSY. It waits for the file lock with the mutex
// held, so other registry calls in the process wait too.
DWORD BeginTransaction() {
    try {
        std::string path = comrt::RegistryFile();
        if (path.empty()) return ERROR_CANTOPEN;
        Cache& c = TheCache();
        std::lock_guard<std::mutex> guard(c.mutex);
        if (c.inTx) return ERROR_BUSY;
        int fd = LockFile(path, true);
        if (fd < 0) return WriteFailed(path + ".lock", errno);
        // The tree must match the file before changes pile up on it, and no refresh follows until
        // the end. If this one fails, the lock is given back and no transaction starts.
        DWORD st = Refresh(c, path);
        if (st != ERROR_SUCCESS) {
            close(fd);
            return st;
        }
        c.txPath = std::move(path);
        c.txLockFd = fd;
        c.inTx = true;
        c.dirty = false;
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return ERROR_INVALID_FUNCTION;
    }
}

// The transaction is over whatever the result: a failed write also releases the lock and drops the
// changes, so the caller can't retry the commit. With nothing changed, no file is written.
DWORD EndTransaction(bool commit) {
    Cache& c = TheCache();
    std::lock_guard<std::mutex> guard(c.mutex);
    if (!c.inTx) return ERROR_INVALID_FUNCTION;
    DWORD st = ERROR_SUCCESS;
    if (c.dirty) {
        try {
            st = commit ? WriteRegistryFile(c, c.txPath) : ERROR_SUCCESS;
        } catch (const std::bad_alloc&) {
            st = ERROR_NOT_ENOUGH_MEMORY;
        } catch (...) {
            st = ERROR_INVALID_FUNCTION;
        }
        // Forgotten, or not written: the file holds the state before the transaction.
        if (!commit || st != ERROR_SUCCESS) c.valid = false;
    }
    close(c.txLockFd);  // the lock goes with it: the next process in line reads the new file
    c.txLockFd = -1;
    c.inTx = false;
    c.dirty = false;
    return st;
}

}  // namespace comrt::reg

namespace comrt::internal {

const char* RootName(HKEY root) {
    uintptr_t v = reinterpret_cast<uintptr_t>(root);
    if (v >= 0x80000000u && v <= 0x80000003u) return comrt::reg::kRootNames[v - 0x80000000u];
    return nullptr;
}

}  // namespace comrt::internal
