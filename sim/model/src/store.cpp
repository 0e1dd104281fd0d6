#include "mvsim/store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>
#include <variant>

namespace mvsim {

namespace {

const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS subsystem(num INTEGER PRIMARY KEY, vendor TEXT, model TEXT, alias TEXT, wwn BLOB,
  buses INTEGER, lmm_enabled INTEGER, migration_rate REAL, rebuild_rate REAL, next_serial INTEGER,
  lock_token INTEGER DEFAULT 0, lock_expiry INTEGER DEFAULT 0, lock_pid INTEGER DEFAULT 0);
CREATE TABLE IF NOT EXISTS controller(sub INTEGER, id INTEGER, wwn BLOB, alias TEXT, rev_a INTEGER, rev_b INTEGER,
  kind INTEGER, PRIMARY KEY(sub, id));
CREATE TABLE IF NOT EXISTS port(sub INTEGER, number INTEGER, wwn BLOB, state INTEGER, name TEXT,
  PRIMARY KEY(sub, number));
CREATE TABLE IF NOT EXISTS login(sub INTEGER, port INTEGER, pos INTEGER, wwn BLOB, PRIMARY KEY(sub, port, pos));
CREATE TABLE IF NOT EXISTS drive(sub INTEGER, id INTEGER, bus INTEGER, slot INTEGER, model TEXT, serial TEXT,
  alias TEXT, capacity INTEGER, configurable INTEGER, state TEXT, PRIMARY KEY(sub, id));
CREATE TABLE IF NOT EXISTS disk_array(sub INTEGER, id INTEGER, PRIMARY KEY(sub, id));
CREATE TABLE IF NOT EXISTS member(sub INTEGER, array_id INTEGER, seq INTEGER, drive INTEGER,
  PRIMARY KEY(sub, array_id, seq), UNIQUE(sub, drive));
CREATE TABLE IF NOT EXISTS ld(sub INTEGER, id INTEGER, array_id INTEGER, pos INTEGER, raid INTEGER, axles INTEGER,
  capacity INTEGER, per_drive INTEGER, offset INTEGER, stripe INTEGER, write_through INTEGER,
  cache_policy INTEGER, alias TEXT, serial TEXT, wwn BLOB, state TEXT, PRIMARY KEY(sub, id));
CREATE TABLE IF NOT EXISTS spare(sub INTEGER, id INTEGER, drive INTEGER, PRIMARY KEY(sub, id), UNIQUE(sub, drive));
CREATE TABLE IF NOT EXISTS lmm_entry(sub INTEGER, idx INTEGER, initiator BLOB, PRIMARY KEY(sub, idx));
CREATE TABLE IF NOT EXISTS lmm_map(sub INTEGER, idx INTEGER, pos INTEGER, ld INTEGER, lun INTEGER,
  PRIMARY KEY(sub, idx, pos));
CREATE TABLE IF NOT EXISTS task(sub INTEGER, array_id INTEGER, kind INTEGER, start_ms INTEGER, rate REAL,
  seq INTEGER, new_drive INTEGER, old_drive INTEGER, add_drives TEXT, targets TEXT, PRIMARY KEY(sub, array_id));
CREATE TABLE IF NOT EXISTS fault(call TEXT PRIMARY KEY, status INTEGER, mode TEXT, count INTEGER);
)SQL";

const char* kPerSubsystemTables[] = {"controller", "port", "login", "drive", "disk_array", "member",
                                     "ld", "spare", "lmm_entry", "lmm_map", "task"};

}  // namespace

StoreError store_error(sqlite3* db, int rc, const std::string& doing);

namespace {

// A busy database is told apart: a read transaction that cannot write runs its call again.
[[noreturn]] void fail(sqlite3* db, int rc, const char* doing) {
    if ((rc & 0xFF) == SQLITE_BUSY) throw StoreBusy(store_error(db, rc, doing).what());
    throw store_error(db, rc, doing);
}

class Stmt {
public:
    Stmt(sqlite3* db, const char* sql) : db_(db) {
        const int rc = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr);
        if (rc != SQLITE_OK) throw store_error(db, rc, "read");
    }
    // A statement the store keeps: reset for its next use instead of finalized.
    Stmt(sqlite3* db, sqlite3_stmt* kept) : db_(db), st_(kept), kept_(true) {}
    ~Stmt() {
        if (kept_) {
            sqlite3_reset(st_);
            sqlite3_clear_bindings(st_);
        } else {
            sqlite3_finalize(st_);
        }
    }
    Stmt& bind(int i, int64_t v) {
        sqlite3_bind_int64(st_, i, v);
        return *this;
    }
    Stmt& bind(int i, double v) {
        sqlite3_bind_double(st_, i, v);
        return *this;
    }
    Stmt& bind(int i, const std::string& v) {
        sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& bind(int i, const Wwn& w) {
        sqlite3_bind_blob(st_, i, w.data(), 8, SQLITE_TRANSIENT);
        return *this;
    }
    bool step() {
        int rc = sqlite3_step(st_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        fail(db_, rc, "used");
    }
    void run() {
        step();
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
    }
    int64_t i(int c) { return sqlite3_column_int64(st_, c); }
    int type(int c) { return sqlite3_column_type(st_, c); }  // before any other read of the column
    int bytes(int c) { return sqlite3_column_bytes(st_, c); }
    std::string_view text(int c) {
        auto* p = sqlite3_column_text(st_, c);
        return p ? std::string_view(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st_, c)) : std::string_view();
    }
    double d(int c) { return sqlite3_column_double(st_, c); }
    std::string s(int c) {
        auto* p = sqlite3_column_text(st_, c);
        return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st_, c)) : std::string();
    }
    Wwn w(int c) {
        Wwn r{};
        if (sqlite3_column_bytes(st_, c) == 8) std::memcpy(r.data(), sqlite3_column_blob(st_, c), 8);
        return r;
    }

private:
    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
    bool kept_ = false;
};

int64_t wall_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

const char* to_string(FaultMode m) {
    switch (m) {
    case FaultMode::Next: return "next";
    case FaultMode::After: return "after";
    case FaultMode::Always: return "always";
    }
    return "next";
}

std::string default_db_path() {
    if (const char* p = std::getenv("MVSIM_DB"); p && *p) return p;
    std::string prefix;
    if (const char* p = std::getenv("VDS_PREFIX"); p && *p) prefix = p;
    else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) home = std::getenv("LOCALAPPDATA");
        prefix = std::string(home && *home ? home : ".") + "/.local/share/vdsraid";
    }
    return prefix + "/array.db";
}

namespace {

namespace fs = std::filesystem;

// 0 when this process may write the file or folder, else -1 with errno set.
int may_write(const char* path) {
#ifdef _WIN32
    return _access(path, 2);
#else
    return access(path, W_OK);
#endif
}

long long process_id() {
#ifdef _WIN32
    return _getpid();
#else
    return getpid();
#endif
}

// Puts the new file `tmp` at `path`: a missing file by a link, which fails for all but the first
// of several processes at once (they then use the first one's); an empty one by a rename, done
// under a lock of the empty file by the first that still finds it empty.
std::error_code place_new(const std::string& tmp, const std::string& path, bool replaceEmpty) {
    std::error_code ec;
    if (!replaceEmpty) {
        fs::create_hard_link(tmp, path, ec);
        if (ec && ec != std::errc::file_exists && !fs::exists(path)) {
            ec.clear();  // no links on this file system: a rename, the first of several wins less surely
            fs::rename(tmp, path, ec);
        }
        return ec == std::errc::file_exists ? std::error_code() : ec;
    }
#ifdef _WIN32
    if (fs::file_size(path, ec) == 0 && !ec) fs::rename(tmp, path, ec);
#else
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};  // gone meanwhile: the next open makes it
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat mine, now;
    if (fstat(fd, &mine) == 0 && stat(path.c_str(), &now) == 0 && mine.st_ino == now.st_ino &&
        mine.st_dev == now.st_dev && now.st_size == 0)
        fs::rename(tmp, path, ec);
    close(fd);
#endif
    return ec;
}

std::string quoted_uri(const std::string& path, const char* query) {
    // A file URI of the path: the characters that would end or escape the path are encoded.
    std::string uri = "file:";
    for (unsigned char c : path) {
        if (c == '%' || c == '?' || c == '#' || c < 0x20 || c >= 0x7F) {
            char b[4];
            std::snprintf(b, sizeof b, "%%%02X", c);
            uri += b;
        } else {
            uri += static_cast<char>(c);
        }
    }
    return uri + "?" + query;
}

// Every text we write is UTF-8; a damaged page makes bytes that no UTF-8 text has.
bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 99;
        if (n == 99 || (n > 0 && c < 0xC2) || i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
        i += n + 1;
    }
    return true;
}

bool is_write_failure(int rc) {
    switch (rc & 0xFF) {
    case SQLITE_READONLY:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM: return true;
    }
    return false;
}

// The system's reason for a failed write, in its own words when it gave one.
std::string system_reason(sqlite3* db, int rc) {
    const int err = db ? sqlite3_system_errno(db) : 0;
    if (err != 0) return std::strerror(err);
    if ((rc & 0xFF) == SQLITE_READONLY && db) {
        // SQLite refused by itself (a connection opened read-only): the system's reason for that.
        const char* file = sqlite3_db_filename(db, "main");
        std::string dir = file && *file ? std::filesystem::path(file).parent_path().string() : std::string();
        if (file && *file && may_write(file) != 0) return std::strerror(errno);
        if (!dir.empty() && may_write(dir.c_str()) != 0) return std::strerror(errno);
        return "the file or its folder is read-only";
    }
    return db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
}

void close_quietly(sqlite3*& db) {
    if (db) sqlite3_close(db);
    db = nullptr;
}

const char* kStartOver = "; it was left unchanged: start over with \"arraysim init\" (which keeps it as ";

}  // namespace

StoreError store_error(sqlite3* db, int rc, const std::string& doing) {
    const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
    const std::string name = file && *file ? file : "(memory)";
    if ((rc & 0xFF) == SQLITE_CORRUPT || (rc & 0xFF) == SQLITE_NOTADB)
        return DamagedStore("array database " + name + " is damaged (" + sqlite3_errstr(rc) + ")" + kStartOver +
                            name + ".damaged)");
    if (is_write_failure(rc)) {
        const bool writing = (rc & 0xFF) == SQLITE_READONLY || (rc & 0xFF) == SQLITE_FULL;
        return StoreError("array database " + name + " cannot be " + (writing ? std::string("written") : doing) +
                          ": " + system_reason(db, rc));
    }
    return StoreError("array database " + name + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

// A new database is made beside the file and put in its place whole, so that the file is never
// seen half-made (a kill in between leaves only the temporary file): a missing file by a link,
// which only the first of several processes at once makes; an empty one by a rename under a
// lock of it, done by the first that finds it still empty.
void Store::createFresh(const std::string& path, bool replaceEmpty) {
    const std::string tmp = path + ".new." + std::to_string(process_id());
    std::error_code ec;
    for (const char* ext : {"", "-wal", "-shm", "-journal"}) fs::remove(tmp + ext, ec);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(tmp.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    char* err = nullptr;
    if (rc == SQLITE_OK) sqlite3_busy_timeout(db, 15000);
    auto run = [&](const std::string& sql) {
        if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    };
    run("PRAGMA journal_mode=WAL");
    run("BEGIN");
    run(kSchema);
    run("PRAGMA application_id=" + std::to_string(kApplicationId));
    run("PRAGMA user_version=" + std::to_string(kSchemaVersion));
    run("COMMIT");
    sqlite3_free(err);
    if (rc != SQLITE_OK) {
        StoreError e = store_error(db, rc, "created");
        close_quietly(db);
        for (const char* ext : {"", "-wal", "-shm", "-journal"}) fs::remove(tmp + ext, ec);
        // The temporary file's name says nothing to the reader: name the file asked for.
        std::string m = e.what();
        if (auto at = m.find(tmp); at != std::string::npos) m.replace(at, tmp.size(), path);
        throw StoreError(m);
    }
    close_quietly(db);  // the last connection: the journal is folded into the file and removed
    const std::error_code placed = place_new(tmp, path, replaceEmpty);
    fs::remove(tmp, ec);
    if (placed) throw StoreError("array database " + path + " cannot be created: " + placed.message());
}

// Everything that is not a whole database of ours is refused with the reason, and the file is
// not touched: the checks run on a read-only connection, and only a file that passes them is
// opened for writing.
void Store::check() {
    auto fail = [&](const std::string& why) {
        throw DamagedStore("array database " + path_ + " is damaged (" + why + ")" + kStartOver + path_ +
                           ".damaged)");
    };
    int32_t appId = 0, version = 0;
    int tables = 0;
    {
        Stmt q(db_, "PRAGMA application_id");
        if (q.step()) appId = static_cast<int32_t>(q.i(0));
    }
    {
        Stmt q(db_, "PRAGMA user_version");
        if (q.step()) version = static_cast<int32_t>(q.i(0));
    }
    {
        Stmt q(db_, "SELECT count(*) FROM sqlite_master");
        if (q.step()) tables = static_cast<int>(q.i(0));
    }
    if (appId != kApplicationId)
        throw DamagedStore("array database " + path_ + " is not a simulated array (" +
                           (tables ? "an SQLite file of another program" : "an SQLite file without our tables") + ")" +
                           kStartOver + path_ + ".damaged)");
    if (version != kSchemaVersion)
        throw DamagedStore("array database " + path_ + " has schema version " + std::to_string(version) +
                           ", this library reads version " + std::to_string(kSchemaVersion) + kStartOver + path_ +
                           ".damaged)");
    {
        Stmt q(db_, "PRAGMA quick_check");
        std::string first;
        if (q.step()) first = q.s(0);
        if (first != "ok") fail("quick_check: " + first);
    }
    // The schema's own promises, read from the rows themselves (not through an index, which is
    // what a damaged page may have changed): every table there, every value of its declared type,
    // WWNs of 8 bytes, and each primary key once.
    for (const char* t : {"meta", "subsystem", "controller", "port", "login", "drive", "disk_array", "member", "ld",
                          "spare", "lmm_entry", "lmm_map", "task", "fault"}) {
        // The declared type of each typed column (as typeof names it), and the primary key.
        struct Column {
            std::string name;
            int type;
            bool wwn;  // 8 bytes
        };
        std::vector<Column> columns;
        std::vector<std::string> key;
        {
            Stmt q(db_, (std::string("PRAGMA table_info(") + t + ")").c_str());
            while (q.step()) {
                const std::string col = q.s(1), type = q.s(2);
                const int want = type == "INTEGER" ? SQLITE_INTEGER : type == "TEXT" ? SQLITE_TEXT
                               : type == "REAL" ? SQLITE_FLOAT : type == "BLOB" ? SQLITE_BLOB : 0;
                if (want != 0) columns.push_back({col, want, want == SQLITE_BLOB && (col == "wwn" || col == "initiator")});
                if (q.i(5) > 0) key.push_back(col);
            }
        }
        if (columns.empty()) fail(std::string("table ") + t + " is missing");
        // One pass over the rows: the kind of every value, the texts' UTF-8, each key once, and
        // the count of rows that the index must agree with.
        std::vector<int> keyAt;
        for (auto& k : key)
            for (int c = 0; c < static_cast<int>(columns.size()); ++c)
                if (columns[c].name == k) keyAt.push_back(c);
        const bool keysRead = !key.empty() && keyAt.size() == key.size();
        std::vector<std::string> keys;
        int64_t rows = 0;
        {
            std::string list;
            for (auto& c : columns) list += (list.empty() ? "" : ", ") + c.name;
            Stmt q(db_, ("SELECT " + list + " FROM " + t + " NOT INDEXED").c_str());
            while (q.step()) {
                ++rows;
                for (int c = 0; c < static_cast<int>(columns.size()); ++c) {
                    if (q.type(c) != columns[c].type || (columns[c].wwn && q.bytes(c) != 8))
                        fail(std::string("values of the wrong kind in table ") + t);
                    if (columns[c].type == SQLITE_TEXT && !valid_utf8(q.text(c)))
                        fail(std::string("a text that is not UTF-8 in table ") + t);
                }
                if (!keysRead) continue;
                std::string k;
                for (int c : keyAt) {
                    if (columns[c].type == SQLITE_INTEGER) {
                        const int64_t v = q.i(c);
                        k.append(reinterpret_cast<const char*>(&v), sizeof v);
                    } else {
                        const std::string_view v = q.text(c);
                        const uint32_t n = static_cast<uint32_t>(v.size());
                        k.append(reinterpret_cast<const char*>(&n), sizeof n).append(v);
                    }
                }
                keys.push_back(std::move(k));
            }
        }
        std::sort(keys.begin(), keys.end());
        if (std::adjacent_find(keys.begin(), keys.end()) != keys.end())
            fail(std::string("a key given twice in table ") + t);
        if (!key.empty()) {
            std::string cols;
            for (auto& k : key) cols += (cols.empty() ? "" : ", ") + k;
            if (!keysRead) {
                Stmt q(db_, (std::string("SELECT count(*) FROM (SELECT 1 FROM ") + t + " NOT INDEXED GROUP BY " +
                             cols + " HAVING count(*) > 1)").c_str());
                if (q.step() && q.i(0) != 0) fail(std::string("a key given twice in table ") + t);
            }
            // And the index agrees with the rows: as many entries as rows.
            Stmt viaKey(db_, (std::string("SELECT count(*) FROM (SELECT ") + cols + " FROM " + t + " ORDER BY " +
                              cols + ")").c_str());
            if (viaKey.step() && rows != viaKey.i(0))
                fail(std::string("the index of table ") + t + " does not match its rows");
        }
    }
}

Store::Store(const std::string& path) : path_(path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            throw StoreError("array database " + path + " cannot be opened: " + std::strerror(errno));
        createFresh(path, false);
    } else if (st.st_size == 0 && S_ISREG(st.st_mode)) {
        createFresh(path, true);
    }
    std::string dir = std::filesystem::path(path).parent_path().string();
    if (dir.empty()) dir = ".";
    // Where nothing may be written (a read-only file system, no right to the file or to its
    // folder, which the journal needs), the array is still there to read.
    readOnly_ = may_write(path.c_str()) != 0 || may_write(dir.c_str()) != 0;
    const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
    int rc = sqlite3_open_v2(quoted_uri(path, "mode=ro").c_str(), &db_, flags, nullptr);
    if (rc == SQLITE_OK) sqlite3_busy_timeout(db_, 15000);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db_, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK && readOnly_ && (rc & 0xFF) == SQLITE_CANTOPEN) {
        // A journal that cannot be made beside the file: read it as a file nobody changes.
        close_quietly(db_);
        rc = sqlite3_open_v2(quoted_uri(path, "immutable=1").c_str(), &db_, flags, nullptr);
        if (rc == SQLITE_OK) sqlite3_busy_timeout(db_, 15000);
        if (rc == SQLITE_OK) rc = sqlite3_exec(db_, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    }
    try {
        if (rc != SQLITE_OK) throw store_error(db_, rc, "opened");
        sqlite3_busy_timeout(db_, 15000);
        // One snapshot for every check: another process may commit meanwhile, and the count
        // of a table's rows is held against its index's in a later statement.
        exec("BEGIN");
        try {
            check();
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
        exec("COMMIT");
        if (!readOnly_) {
            close_quietly(db_);
            rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
            if (rc != SQLITE_OK) throw store_error(db_, rc, "opened");
            sqlite3_busy_timeout(db_, 15000);
        }
        exec("PRAGMA foreign_keys=OFF");
    } catch (StoreError& e) {
        close_quietly(db_);
        std::string m = e.what();
        if (m.find(path) == std::string::npos) m = "array database " + path + " is unreadable: " + m;
        if (dynamic_cast<DamagedStore*>(&e)) throw DamagedStore(m);
        throw StoreError(m);
    }
}

Store::~Store() {
    for (auto& kv : statements_) sqlite3_finalize(kv.second);
    if (db_) sqlite3_close(db_);
}

sqlite3_stmt* Store::prepared(const std::string& sql) {
    auto it = statements_.find(sql);
    if (it != statements_.end()) return it->second;
    sqlite3_stmt* st = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr);
    if (rc != SQLITE_OK) throw store_error(db_, rc, "read");
    try {
        statements_.emplace(sql, st);
    } catch (...) {
        sqlite3_finalize(st);
        throw;
    }
    return st;
}

void Store::exec(const char* sql) {
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(db_, rc, "used");
}

// A read-only database has no writer to wait for: its transactions only read. A read
// transaction neither waits for another connection's writer nor keeps it waiting; its first
// write takes the write lock if nobody has it and nothing was committed since it read, and
// otherwise fails at once (StoreBusy), without the busy timeout: SQLite waits only where no
// read is under way, since a reader on an older snapshot could never get the lock.
void Store::begin(TxMode mode) {
    txVersion_ = -1;
    Stmt(db_, prepared(readOnly_ || mode == TxMode::Read ? "BEGIN" : "BEGIN IMMEDIATE")).run();
    inTx_ = true;
}
void Store::commit() {
    txVersion_ = -1;
    inTx_ = false;
    Stmt(db_, prepared("COMMIT")).run();
}
void Store::rollback() noexcept {
    // What was read inside the transaction may hold its changes.
    forgetKept();
    txVersion_ = -1;
    inTx_ = false;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Store::forgetKept() noexcept {
    cache_.clear();
    noFaults_ = {};
    clock_ = {};
}

int64_t Store::dataVersion() {
    if (inTx_ && txVersion_ >= 0) return txVersion_;
    int64_t version = -1;
    {
        Stmt q(db_, prepared("PRAGMA data_version"));
        if (q.step()) version = q.i(0);
    }
    if (inTx_) txVersion_ = version;
    return version;
}

bool Store::good(const Stamp& st) { return st.changes == changeCount() && st.version >= 0 && st.version == dataVersion(); }

void Store::stamp(Stamp& st) {
    st.version = dataVersion();
    st.changes = changeCount();
}

std::string Store::metaGet(const std::string& key, const std::string& dflt) {
    Stmt q(db_, prepared("SELECT value FROM meta WHERE key=?"));
    q.bind(1, key);
    return q.step() ? q.s(0) : dflt;
}

void Store::metaSet(const std::string& key, const std::string& value) {
    const int64_t before = changeCount();
    Stmt q(db_, prepared("INSERT INTO meta(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value=excluded.value"));
    q.bind(1, key).bind(2, value).run();
    keepAcross(before);
    if (key == "clock_offset_ms") clock_ = {};
}

bool Store::seeded() { return metaGet("seeded", "0") == "1"; }
void Store::markSeeded() { metaSet("seeded", "1"); }

void Store::clear() {
    forgetKept();
    exec("DELETE FROM subsystem");
    for (auto* t : kPerSubsystemTables) exec((std::string("DELETE FROM ") + t).c_str());
}

std::vector<uint16_t> Store::subsystems() {
    std::vector<uint16_t> v;
    Stmt q(db_, prepared("SELECT num FROM subsystem ORDER BY num"));
    while (q.step()) v.push_back(static_cast<uint16_t>(q.i(0)));
    return v;
}

// Most library calls read one subsystem and change nothing; reading all its tables for each
// of them made the rows' decoding the cost of every call. The last state read is kept and
// served again while the file holds the same: no other connection has committed since
// (data_version) and this one has changed nothing (its change count; saving, clearing and a
// rollback also drop what is kept).
bool Store::load(uint16_t n, Subsystem& s) {
    const Subsystem* shared = loadShared(n);
    if (shared == nullptr) return false;
    s = *shared;
    return true;
}

int64_t Store::changeCount() const { return static_cast<int64_t>(sqlite3_total_changes64(db_)); }

Store::Cached* Store::kept(uint16_t n) {
    auto it = cache_.find(n);
    if (it == cache_.end() || it->second.changes != changeCount()) return nullptr;
    const int64_t version = dataVersion();
    return version >= 0 && it->second.version == version ? &it->second : nullptr;
}

// Our own writes do not change PRAGMA data_version, only the change count: one that touched
// no subsystem's rows (the clock, a fault, a lock) leaves every kept state as good as it was.
void Store::keepAcross(int64_t before) {
    const int64_t now = changeCount();
    for (auto& kv : cache_)
        if (kv.second.changes == before) kv.second.changes = now;
    for (Stamp* st : {&noFaults_, &clock_})
        if (st->changes == before) st->changes = now;
}

Subsystem* Store::loadShared(uint16_t n) {
    if (Cached* c = kept(n)) return &c->state;
    cache_.erase(n);
    const int64_t version = dataVersion();
    const int64_t changes = changeCount();
    Cached fresh{Subsystem{}, version, changes};
    if (!loadFromFile(n, fresh.state)) return nullptr;
    // Without a version it is never served again: the next load reads the file.
    if (version < 0) fresh.changes = -1;
    return &(cache_[n] = std::move(fresh)).state;
}

bool Store::loadFromFile(uint16_t n, Subsystem& s) {
    s = Subsystem{};
    {
        Stmt q(db_, prepared("SELECT vendor, model, alias, wwn, buses, lmm_enabled, migration_rate, rebuild_rate, next_serial "
                    "FROM subsystem WHERE num=?"));
        q.bind(1, int64_t{n});
        if (!q.step()) return false;
        s.number = n;
        s.vendor = q.s(0);
        s.model = q.s(1);
        s.alias = q.s(2);
        s.wwn = q.w(3);
        s.buses = static_cast<uint16_t>(q.i(4));
        s.lmmEnabled = q.i(5) != 0;
        s.migrationRate = q.d(6);
        s.rebuildRate = q.d(7);
        s.nextSerial = static_cast<uint64_t>(q.i(8));
    }
    {
        Stmt q(db_, prepared("SELECT id, wwn, alias, rev_a, rev_b, kind FROM controller WHERE sub=? ORDER BY id"));
        q.bind(1, int64_t{n});
        while (q.step()) {
            Controller c;
            c.id = static_cast<uint16_t>(q.i(0));
            c.wwn = q.w(1);
            c.alias = q.s(2);
            c.revA = static_cast<uint8_t>(q.i(3));
            c.revB = static_cast<uint8_t>(q.i(4));
            c.kind = static_cast<uint8_t>(q.i(5));
            s.controllers.push_back(c);
        }
    }
    {
        Stmt q(db_, prepared("SELECT number, wwn, state, name FROM port WHERE sub=? ORDER BY number"));
        q.bind(1, int64_t{n});
        while (q.step()) {
            Port p;
            p.number = static_cast<uint8_t>(q.i(0));
            p.wwn = q.w(1);
            p.state = static_cast<uint8_t>(q.i(2));
            p.name = q.s(3);
            s.ports.push_back(p);
        }
        Stmt l(db_, prepared("SELECT port, wwn FROM login WHERE sub=? ORDER BY port, pos"));
        l.bind(1, int64_t{n});
        while (l.step())
            for (auto& p : s.ports)
                if (p.number == l.i(0)) p.loggedIn.push_back(l.w(1));
    }
    {
        Stmt q(db_, prepared("SELECT id, bus, slot, model, serial, alias, capacity, configurable, state FROM drive "
                    "WHERE sub=? ORDER BY id"));
        q.bind(1, int64_t{n});
        while (q.step()) {
            Drive d;
            d.id = static_cast<uint16_t>(q.i(0));
            d.bus = static_cast<uint16_t>(q.i(1));
            d.slot = static_cast<uint16_t>(q.i(2));
            d.model = q.s(3);
            d.serial = q.s(4);
            d.alias = q.s(5);
            d.capacity = static_cast<uint64_t>(q.i(6));
            d.configurable = static_cast<uint64_t>(q.i(7));
            d.state = drive_state_from(q.s(8)).value_or(DriveState::Online);
            s.drives.push_back(d);
        }
    }
    {
        Stmt q(db_, prepared("SELECT id FROM disk_array WHERE sub=? ORDER BY id"));
        q.bind(1, int64_t{n});
        while (q.step()) {
            DiskArray a;
            a.id = static_cast<uint16_t>(q.i(0));
            s.arrays.push_back(a);
        }
        Stmt m(db_, prepared("SELECT array_id, drive FROM member WHERE sub=? ORDER BY array_id, seq"));
        m.bind(1, int64_t{n});
        while (m.step())
            if (auto* a = s.array(static_cast<uint16_t>(m.i(0)))) a->members.push_back(static_cast<uint16_t>(m.i(1)));
        Stmt l(db_, prepared("SELECT id, array_id, raid, axles, capacity, per_drive, offset, stripe, write_through, "
                    "cache_policy, alias, serial, wwn, state FROM ld WHERE sub=? ORDER BY array_id, pos"));
        l.bind(1, int64_t{n});
        while (l.step()) {
            LogDrv d;
            d.id = static_cast<uint16_t>(l.i(0));
            d.raid = static_cast<uint8_t>(l.i(2));
            d.axles = static_cast<uint16_t>(l.i(3));
            d.capacity = static_cast<uint64_t>(l.i(4));
            d.perDrive = static_cast<uint64_t>(l.i(5));
            d.offset = static_cast<uint64_t>(l.i(6));
            d.stripe = static_cast<uint32_t>(l.i(7));
            d.writeThrough = l.i(8) != 0;
            d.cachePolicy = static_cast<uint32_t>(l.i(9));
            d.alias = l.s(10);
            d.serial = l.s(11);
            d.wwn = l.w(12);
            d.state = ld_state_from(l.s(13)).value_or(LdState::Online);
            if (auto* a = s.array(static_cast<uint16_t>(l.i(1)))) a->lds.push_back(d);
        }
    }
    {
        Stmt q(db_, prepared("SELECT id, drive FROM spare WHERE sub=? ORDER BY id"));
        q.bind(1, int64_t{n});
        while (q.step()) s.spares.push_back({static_cast<uint16_t>(q.i(0)), static_cast<uint16_t>(q.i(1))});
    }
    {
        Stmt q(db_, prepared("SELECT idx, initiator FROM lmm_entry WHERE sub=? ORDER BY idx"));
        q.bind(1, int64_t{n});
        while (q.step()) {
            LmmEntry e;
            e.index = static_cast<uint16_t>(q.i(0));
            e.initiator = q.w(1);
            s.lmm.push_back(e);
        }
        Stmt m(db_, prepared("SELECT idx, ld, lun FROM lmm_map WHERE sub=? ORDER BY idx, pos"));
        m.bind(1, int64_t{n});
        while (m.step())
            if (auto* e = s.lmmEntry(static_cast<uint16_t>(m.i(0))))
                e->maps.push_back({static_cast<uint16_t>(m.i(1)), static_cast<uint16_t>(m.i(2))});
    }
    {
        Stmt q(db_, prepared("SELECT array_id, kind, start_ms, rate, seq, new_drive, old_drive, add_drives, targets FROM task "
                    "WHERE sub=? ORDER BY array_id"));
        q.bind(1, int64_t{n});
        while (q.step()) {
            Task t;
            t.array = static_cast<uint16_t>(q.i(0));
            t.kind = q.i(1) == 1 ? Task::Rebuild : Task::Migration;
            t.startMs = q.i(2);
            t.rate = q.d(3);
            t.seq = static_cast<uint16_t>(q.i(4));
            t.newDrive = static_cast<uint16_t>(q.i(5));
            t.oldDrive = static_cast<uint16_t>(q.i(6));
            auto add = nlohmann::json::parse(q.s(7), nullptr, false);
            if (add.is_array())
                for (auto& v : add) t.addDrives.push_back(v.get<uint16_t>());
            auto tg = nlohmann::json::parse(q.s(8), nullptr, false);
            if (tg.is_array())
                for (auto& v : tg)
                    t.targets.push_back({v.at(0).get<uint16_t>(), v.at(1).get<uint64_t>(), v.at(2).get<uint8_t>(),
                                         v.at(3).get<uint16_t>()});
            s.tasks.push_back(t);
        }
    }
    return true;
}

namespace {

// One row of a subsystem's table: its key after `sub`, and every column after `sub` in the
// table's order.
using Value = std::variant<int64_t, double, std::string, Wwn>;
struct Row {
    std::array<int64_t, 2> key{};
    std::vector<Value> cols;
};

int64_t v(uint64_t x) { return static_cast<int64_t>(x); }
int64_t pos(size_t i) { return static_cast<int64_t>(i); }

void controller_rows(const Subsystem& s, std::vector<Row>& out) {
    for (auto& c : s.controllers)
        out.push_back({{c.id}, {int64_t{c.id}, c.wwn, c.alias, int64_t{c.revA}, int64_t{c.revB}, int64_t{c.kind}}});
}
void port_rows(const Subsystem& s, std::vector<Row>& out) {
    for (auto& p : s.ports) out.push_back({{p.number}, {int64_t{p.number}, p.wwn, int64_t{p.state}, p.name}});
}
void login_rows(const Subsystem& s, std::vector<Row>& out) {
    for (auto& p : s.ports)
        for (size_t i = 0; i < p.loggedIn.size(); ++i)
            out.push_back({{p.number, pos(i)}, {int64_t{p.number}, pos(i), p.loggedIn[i]}});
}
void drive_rows(const Subsystem& s, std::vector<Row>& out) {
    for (auto& d : s.drives)
        out.push_back({{d.id},
                       {int64_t{d.id}, int64_t{d.bus}, int64_t{d.slot}, d.model, d.serial, d.alias, v(d.capacity),
                        v(d.configurable), std::string(to_string(d.state))}});
}
void disk_array_rows(const Subsystem& s, std::vector<Row>& out) {
    for (auto& a : s.arrays) out.push_back({{a.id}, {int64_t{a.id}}});
}
void member_rows(const Subsystem& s, std::vector<Row>& out) {
    for (auto& a : s.arrays)
        for (size_t i = 0; i < a.members.size(); ++i)
            out.push_back({{a.id, pos(i)}, {int64_t{a.id}, pos(i), int64_t{a.members[i]}}});
}
void ld_rows(const Subsystem& s, std::vector<Row>& out) {
    for (auto& a : s.arrays)
        for (size_t i = 0; i < a.lds.size(); ++i) {
            auto& d = a.lds[i];
            out.push_back({{d.id},
                           {int64_t{d.id}, int64_t{a.id}, pos(i), int64_t{d.raid}, int64_t{d.axles}, v(d.capacity),
                            v(d.perDrive), v(d.offset), int64_t{d.stripe}, int64_t{d.writeThrough},
                            int64_t{d.cachePolicy}, d.alias, d.serial, d.wwn, std::string(to_string(d.state))}});
        }
}
void spare_rows(const Subsystem& s, std::vector<Row>& out) {
    for (auto& sp : s.spares) out.push_back({{sp.id}, {int64_t{sp.id}, int64_t{sp.drive}}});
}
void lmm_entry_rows(const Subsystem& s, std::vector<Row>& out) {
    for (auto& e : s.lmm) out.push_back({{e.index}, {int64_t{e.index}, e.initiator}});
}
void lmm_map_rows(const Subsystem& s, std::vector<Row>& out) {
    for (auto& e : s.lmm)
        for (size_t i = 0; i < e.maps.size(); ++i)
            out.push_back({{e.index, pos(i)},
                           {int64_t{e.index}, pos(i), int64_t{e.maps[i].ld}, int64_t{e.maps[i].lun}}});
}
void task_rows(const Subsystem& s, std::vector<Row>& out) {
    for (auto& t : s.tasks) {
        nlohmann::json add = t.addDrives, tg = nlohmann::json::array();
        for (auto& x : t.targets) tg.push_back({x.ld, x.capacity, x.raid, x.axles});
        out.push_back({{t.array},
                       {int64_t{t.array}, int64_t{t.kind == Task::Rebuild ? 1 : 0}, t.startMs, t.rate, int64_t{t.seq},
                        int64_t{t.newDrive}, int64_t{t.oldDrive}, add.dump(), tg.dump()}});
    }
}

// The tables of a subsystem, with what each is made of: a table whose parts are the same in
// both states is not looked at further.
struct Table {
    const char* name;
    const char* keyColumns[2];
    int keys;
    int columns;  // after sub
    bool (*same)(const Subsystem&, const Subsystem&);
    void (*rows)(const Subsystem&, std::vector<Row>&);
};

const Table kTables[] = {
    {"controller", {"id"}, 1, 6, [](auto& a, auto& b) { return a.controllers == b.controllers; }, controller_rows},
    {"port", {"number"}, 1, 4, [](auto& a, auto& b) { return a.ports == b.ports; }, port_rows},
    {"login", {"port", "pos"}, 2, 3, [](auto& a, auto& b) { return a.ports == b.ports; }, login_rows},
    {"drive", {"id"}, 1, 9, [](auto& a, auto& b) { return a.drives == b.drives; }, drive_rows},
    {"disk_array", {"id"}, 1, 1, [](auto& a, auto& b) { return a.arrays == b.arrays; }, disk_array_rows},
    {"member", {"array_id", "seq"}, 2, 3, [](auto& a, auto& b) { return a.arrays == b.arrays; }, member_rows},
    {"ld", {"id"}, 1, 15, [](auto& a, auto& b) { return a.arrays == b.arrays; }, ld_rows},
    {"spare", {"id"}, 1, 2, [](auto& a, auto& b) { return a.spares == b.spares; }, spare_rows},
    {"lmm_entry", {"idx"}, 1, 2, [](auto& a, auto& b) { return a.lmm == b.lmm; }, lmm_entry_rows},
    {"lmm_map", {"idx", "pos"}, 2, 4, [](auto& a, auto& b) { return a.lmm == b.lmm; }, lmm_map_rows},
    {"task", {"array_id"}, 1, 9, [](auto& a, auto& b) { return a.tasks == b.tasks; }, task_rows},
};

bool same_scalars(const Subsystem& a, const Subsystem& b) {
    return a.vendor == b.vendor && a.model == b.model && a.alias == b.alias && a.wwn == b.wwn && a.buses == b.buses &&
           a.lmmEnabled == b.lmmEnabled && a.migrationRate == b.migrationRate && a.rebuildRate == b.rebuildRate &&
           a.nextSerial == b.nextSerial;
}

bool key_less(const Row& a, const Row& b) { return a.key < b.key; }

}  // namespace

// A change writes only the rows it changed: on a large array a whole rewrite was most of the
// time of every change. Without a kept state of what the file holds (or when the state given
// is the kept one, edited in place), every row of the subsystem is written anew.
void Store::save(const Subsystem& s) {
    const int64_t n = s.number;
    const int64_t countBefore = changeCount();
    Cached* was = kept(s.number);
    const Subsystem* before = was && &was->state != &s ? &was->state : nullptr;
    try {
        if (!before)
            for (auto& t : kTables) {
                Stmt d(db_, prepared(std::string("DELETE FROM ") + t.name + " WHERE sub=?"));
                d.bind(1, n).run();
            }
        if (!before || !same_scalars(*before, s)) {
            Stmt q(db_, prepared("INSERT INTO subsystem(num, vendor, model, alias, wwn, buses, lmm_enabled, migration_rate, "
                        "rebuild_rate, next_serial) VALUES(?,?,?,?,?,?,?,?,?,?) ON CONFLICT(num) DO UPDATE SET "
                        "vendor=excluded.vendor, model=excluded.model, alias=excluded.alias, wwn=excluded.wwn, "
                        "buses=excluded.buses, lmm_enabled=excluded.lmm_enabled, migration_rate=excluded.migration_rate, "
                        "rebuild_rate=excluded.rebuild_rate, next_serial=excluded.next_serial"));
            q.bind(1, n).bind(2, s.vendor).bind(3, s.model).bind(4, s.alias).bind(5, s.wwn).bind(6, int64_t{s.buses});
            q.bind(7, int64_t{s.lmmEnabled}).bind(8, s.migrationRate).bind(9, s.rebuildRate);
            q.bind(10, static_cast<int64_t>(s.nextSerial)).run();
        }
        std::vector<Row> old, now;
        std::vector<const Row*> gone, made;
        for (auto& t : kTables) {
            if (before && t.same(*before, s)) continue;
            old.clear();
            now.clear();
            gone.clear();
            made.clear();
            if (before) t.rows(*before, old);
            t.rows(s, now);
            std::stable_sort(old.begin(), old.end(), key_less);
            std::stable_sort(now.begin(), now.end(), key_less);
            // A row whose key went or whose columns changed is deleted, and a new or changed one
            // inserted after every deletion: the table's unique columns meet no row that goes.
            size_t i = 0, j = 0;
            while (i < old.size() || j < now.size()) {
                if (j == now.size() || (i < old.size() && old[i].key < now[j].key)) {
                    gone.push_back(&old[i++]);
                } else if (i == old.size() || now[j].key < old[i].key) {
                    made.push_back(&now[j++]);
                } else {
                    if (old[i].cols != now[j].cols) {
                        gone.push_back(&old[i]);
                        made.push_back(&now[j]);
                    }
                    ++i;
                    ++j;
                }
            }
            if (!gone.empty()) {
                std::string sql = std::string("DELETE FROM ") + t.name + " WHERE sub=?";
                for (int k = 0; k < t.keys; ++k) sql += std::string(" AND ") + t.keyColumns[k] + "=?";
                Stmt d(db_, prepared(sql));
                for (auto* r : gone) {
                    d.bind(1, n);
                    for (int k = 0; k < t.keys; ++k) d.bind(2 + k, r->key[k]);
                    d.run();
                }
            }
            if (!made.empty()) {
                std::string sql = std::string("INSERT INTO ") + t.name + " VALUES(?";
                for (int k = 0; k < t.columns; ++k) sql += ",?";
                Stmt q(db_, prepared(sql + ")"));
                for (auto* r : made) {
                    q.bind(1, n);
                    for (size_t k = 0; k < r->cols.size(); ++k)
                        std::visit([&](auto& x) { q.bind(static_cast<int>(2 + k), x); }, r->cols[k]);
                    q.run();
                }
            }
        }
    } catch (...) {
        cache_.erase(s.number);
        throw;
    }
    // The file now holds s for this subsystem, and the other subsystems' rows as they were.
    const int64_t version = was ? was->version : -1;
    keepAcross(countBefore);
    Cached& entry = cache_[s.number];
    if (&entry.state != &s) entry.state = s;
    entry.changes = changeCount();
    entry.version = was ? version : dataVersion();
    if (entry.version < 0) cache_.erase(s.number);
}

int64_t Store::now() {
    if (!good(clock_)) {
        clockOffset_ = std::stoll(metaGet("clock_offset_ms", "0"));
        stamp(clock_);
    }
    return wall_ms() + clockOffset_;
}

void Store::advance(int64_t ms) {
    metaSet("clock_offset_ms", std::to_string(std::stoll(metaGet("clock_offset_ms", "0")) + ms));
}

std::vector<Fault> Store::faults() {
    std::vector<Fault> v;
    Stmt q(db_, prepared("SELECT call, status, mode, count FROM fault ORDER BY call"));
    while (q.step()) {
        Fault f;
        f.call = q.s(0);
        f.status = static_cast<uint32_t>(q.i(1));
        std::string m = q.s(2);
        f.mode = m == "always" ? FaultMode::Always : m == "after" ? FaultMode::After : FaultMode::Next;
        f.count = static_cast<uint32_t>(q.i(3));
        v.push_back(f);
    }
    return v;
}

void Store::setFault(const Fault& f) {
    const int64_t before = changeCount();
    Stmt q(db_, prepared("INSERT INTO fault VALUES(?,?,?,?) ON CONFLICT(call) DO UPDATE SET status=excluded.status, "
                "mode=excluded.mode, count=excluded.count"));
    q.bind(1, f.call).bind(2, int64_t{f.status}).bind(3, std::string(to_string(f.mode))).bind(4, int64_t{f.count}).run();
    keepAcross(before);
    noFaults_ = {};
}

void Store::clearFault(const std::string& call) {
    const int64_t before = changeCount();
    if (call.empty()) {
        exec("DELETE FROM fault");
    } else {
        Stmt q(db_, prepared("DELETE FROM fault WHERE call=?"));
        q.bind(1, call).run();
    }
    keepAcross(before);
    noFaults_ = {};
}

// Every call asks for its fault; nearly always there is none at all, which is known without
// a query while nothing was committed or changed since that was read.
bool Store::takeFault(const std::string& call, uint32_t* status) {
    if (good(noFaults_)) return false;
    {
        Stmt any(db_, prepared("SELECT 1 FROM fault LIMIT 1"));
        if (!any.step()) {
            stamp(noFaults_);
            return false;
        }
    }
    Fault f;
    {
        Stmt q(db_, prepared("SELECT status, mode, count FROM fault WHERE call=?"));
        q.bind(1, call);
        if (!q.step()) return false;
        f.call = call;
        f.status = static_cast<uint32_t>(q.i(0));
        std::string m = q.s(1);
        f.mode = m == "always" ? FaultMode::Always : m == "after" ? FaultMode::After : FaultMode::Next;
        f.count = static_cast<uint32_t>(q.i(2));
    }
    if (f.mode == FaultMode::Always) {
        *status = f.status;
        return true;
    }
    if (f.mode == FaultMode::After && f.count > 0) {
        f.count--;
        setFault(f);
        return false;
    }
    clearFault(call);
    *status = f.status;
    return true;
}

Store::LockState Store::lockState(uint16_t sub) {
    LockState l;
    Stmt q(db_, prepared("SELECT lock_token, lock_expiry, lock_pid FROM subsystem WHERE num=?"));
    q.bind(1, int64_t{sub});
    if (q.step()) {
        l.token = static_cast<uint64_t>(q.i(0));
        l.expiry = q.i(1);
        l.pid = q.i(2);
    }
    return l;
}

void Store::setLockState(uint16_t sub, const LockState& l) {
    // The lock is no part of the subsystem's state (load leaves it out).
    const int64_t before = changeCount();
    Stmt q(db_, prepared("UPDATE subsystem SET lock_token=?, lock_expiry=?, lock_pid=? WHERE num=?"));
    q.bind(1, static_cast<int64_t>(l.token)).bind(2, l.expiry).bind(3, l.pid).bind(4, int64_t{sub}).run();
    keepAcross(before);
}

}  // namespace mvsim
