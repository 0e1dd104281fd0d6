// The array's state in one SQLite file. Every change runs in one immediate
// transaction: load the subsystem, edit it, save it, commit; a call that only reads
// runs in a deferred one. Several processes may share the file (busy timeout, WAL
// journal).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mvsim/model.h"

struct sqlite3;
struct sqlite3_stmt;

namespace mvsim {

struct StoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A file that cannot be used as an array database (damaged, not ours, of another schema
// version): refused, and left as it is; "arraysim init" sets it aside and starts over.
struct DamagedStore : StoreError {
    using StoreError::StoreError;
};

// A write the database refused because another connection holds the write lock or has
// committed since this transaction read (SQLite's "busy"). In a read transaction it comes at
// once: the caller rolls back and runs the whole call again in a write transaction.
struct StoreBusy : StoreError {
    using StoreError::StoreError;
};

enum class TxMode {
    Write,  // BEGIN IMMEDIATE: waits for another writer, then holds the write lock
    Read,   // deferred: reads the last commit beside a writer; a write in it may throw StoreBusy
};

enum class FaultMode { Next, After, Always };

struct Fault {
    std::string call;
    uint32_t status = 0;
    FaultMode mode = FaultMode::Next;
    uint32_t count = 0;   // calls still to pass before it fires (After)
};

const char* to_string(FaultMode m);

class Store {
public:
    constexpr static int kSchemaVersion = 1;
    constexpr static int32_t kApplicationId = 0x4D565349;  // tags our files

    // Opens and checks the file (PRAGMA quick_check and the schema's own rules, on a read-only
    // connection). Only a missing or empty file is made anew. Throws DamagedStore with a message
    // naming the file when it is damaged, foreign or of another version, StoreError when it
    // cannot be opened; a refused file is never changed. Where the file or its folder cannot
    // be written the database is opened read-only: reads work, changes throw.
    explicit Store(const std::string& path);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::string& path() const { return path_; }
    bool readOnly() const { return readOnly_; }

    // BEGIN IMMEDIATE, or a deferred BEGIN for TxMode::Read (a read-only database always
    // begins deferred: there is no writer to wait for).
    void begin(TxMode mode = TxMode::Write);
    void commit();
    void rollback() noexcept;

    bool seeded();
    void markSeeded();
    void clear();      // forgets every subsystem (keeps clock and faults)

    std::vector<uint16_t> subsystems();
    bool load(uint16_t number, Subsystem& out);
    // The state load would give, without a copy: valid until the next save, clear, rollback or
    // load of this store. A caller that edits it must save it (or roll back).
    Subsystem* loadShared(uint16_t number);
    // Writes the subsystem: only the rows that differ from the state kept for it when that is
    // still what the file holds, else every row. What was written is kept for the next load.
    void save(const Subsystem& s);

    // Array clock: wall clock plus an offset shared by every process.
    int64_t now();
    void advance(int64_t ms);

    std::vector<Fault> faults();
    void setFault(const Fault& f);
    void clearFault(const std::string& call);   // empty: all
    // Consumes the fault of `call` if it fires now; returns its status.
    bool takeFault(const std::string& call, uint32_t* status);

    // Library lock of one subsystem: token and expiry on the array clock.
    struct LockState {
        uint64_t token = 0;
        int64_t expiry = 0;
        int64_t pid = 0;
    };
    LockState lockState(uint16_t sub);
    void setLockState(uint16_t sub, const LockState& l);

private:
    void exec(const char* sql);
    static void createFresh(const std::string& path, bool replaceEmpty);
    void check();
    std::string metaGet(const std::string& key, const std::string& dflt);
    void metaSet(const std::string& key, const std::string& value);

    struct Cached;
    bool loadFromFile(uint16_t number, Subsystem& out);
    // The kept state of `number` while the file still holds it, else null.
    Cached* kept(uint16_t number);
    // After a write of ours that left every subsystem's rows as they were (`before`: the change
    // count ahead of it): what was kept and still good stays so.
    void keepAcross(int64_t before);
    int64_t changeCount() const;
    // PRAGMA data_version, asked once per transaction (a transaction reads one snapshot).
    int64_t dataVersion();
    void forgetKept() noexcept;
    // The connection's prepared statement of `sql`, made once (finalized with the store).
    sqlite3_stmt* prepared(const std::string& sql);

    struct Cached {
        Subsystem state;
        int64_t version;  // PRAGMA data_version when it was read
        int64_t changes;  // this connection's change count then
    };
    sqlite3* db_ = nullptr;
    std::string path_;
    bool readOnly_ = false;
    std::map<uint16_t, Cached> cache_;
    // Beside the subsystems, what every call asks: whether any fault is set, and the clock's
    // offset; good while the stamps are (as a kept subsystem's).
    struct Stamp {
        int64_t version = -1, changes = -1;
    };
    Stamp noFaults_, clock_;
    int64_t clockOffset_ = 0;
    bool good(const Stamp& st);
    void stamp(Stamp& st);
    bool inTx_ = false;
    int64_t txVersion_ = -1;
    std::map<std::string, sqlite3_stmt*> statements_;
};

// Where the array lives: MVSIM_DB, else <prefix>/array.db.
std::string default_db_path();

// RAII transaction: commits on commit(), rolls back otherwise.
class Tx {
public:
    explicit Tx(Store& s, TxMode mode = TxMode::Write) : s_(s) { s_.begin(mode); }
    ~Tx() {
        if (!done_) s_.rollback();
    }
    void commit() {
        s_.commit();
        done_ = true;
    }

private:
    Store& s_;
    bool done_ = false;
};

}  // namespace mvsim
