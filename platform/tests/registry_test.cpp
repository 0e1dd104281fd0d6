/*
 * Runs the Windows registry calls against a store kept as a text file, and checks both what the
 * calls answer and what the file holds. The fixture's helpers go through the registry, while
 * ReadFile and WriteFile on RegFile() see or replace the bytes behind it, so a test can compare
 * the two views. Forked children and threads share that file with the test itself, which is how
 * lost writes, waiting and aborted transactions are made visible. Later tests put damaged, cut or
 * hand-written text in its place and then ask the same calls to read it.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <comrt/sync.h>

#include "fixture.h"

namespace {

class RegistryTest : public PrefixTest {
protected:
    // A failure is recorded with the path but does not stop the test, and the result is then
    // nullptr unless the call wrote a handle. The caller owns the handle and has to close it;
    // disp, when given, receives whether the key was created or opened.
    HKEY Create(HKEY root, const char* sub, REGSAM sam = KEY_ALL_ACCESS, DWORD* disp = nullptr) {
        HKEY h = nullptr;
        EXPECT_EQ(RegCreateKeyExA(root, sub, 0, nullptr, 0, sam, nullptr, &h, disp), ERROR_SUCCESS) << sub;
        return h;
    }
};

TEST_F(RegistryTest, CreatesOpensAndKeepsTheCaseOfKeys) {
    DWORD disp = 0;
    HKEY h = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Morvane\\Config", KEY_ALL_ACCESS, &disp);
    EXPECT_EQ(disp, (DWORD)REG_CREATED_NEW_KEY);
    RegCloseKey(h);
    // The same path in another case must reach the key made above, so the disposition changes from
    // created to opened.
    h = Create(HKEY_LOCAL_MACHINE, "software\\MORVANE\\config", KEY_ALL_ACCESS, &disp);
    EXPECT_EQ(disp, (DWORD)REG_OPENED_EXISTING_KEY);
    RegCloseKey(h);

    HKEY o = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\morvane", 0, KEY_READ, &o), ERROR_SUCCESS);
    char name[64];
    DWORD cch = sizeof name;
    // Enumeration gives back the spelling of the first creation, not that of the later "config".
    // cch goes in as the buffer size, 64, and comes out as 6, the length without the terminating
    // NUL.
    EXPECT_EQ(RegEnumKeyExA(o, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_STREQ(name, "Config");
    EXPECT_EQ(cch, 6u);
    RegCloseKey(o);

    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nope", 0, KEY_READ, &o), ERROR_FILE_NOT_FOUND);
    // o still held the handle closed above, so a null here shows that the failed open itself
    // cleared it.
    EXPECT_EQ(o, nullptr);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "\\SOFTWARE", 0, KEY_READ, &o), ERROR_BAD_PATHNAME);
    // The address of a local variable was never given out as a handle, and closing it must answer
    // with an error.
    EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(&disp)), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, SetsAndQueriesValuesOfEachType) {
    HKEY h = Create(HKEY_CLASSES_ROOT, "Thing");
    // Quotes and a backslash have to survive being stored. The text has 17 characters and sizeof
    // counts the NUL too, so 18 bytes are set, and 18 is the size the queries below expect.
    const char text[] = "Thing \"Class\" \\ 1";
    ASSERT_EQ(RegSetValueExA(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text), ERROR_SUCCESS);
    DWORD d = 0xDEADBEEF;
    ASSERT_EQ(RegSetValueExA(h, "Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d), 4), ERROR_SUCCESS);
    const BYTE blob[] = {0, 1, 2, 0xFF};
    ASSERT_EQ(RegSetValueExA(h, "Blob", 0, REG_BINARY, blob, sizeof blob), ERROR_SUCCESS);
    const wchar_t wide[] = L"w\u00e9ide";
    ASSERT_EQ(RegSetValueExW(h, L"Wide", 0, REG_SZ, reinterpret_cast<const BYTE*>(wide), sizeof wide), ERROR_SUCCESS);
    // A REG_DWORD is four bytes long; two are refused.
    EXPECT_EQ(RegSetValueExA(h, "Bad", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d), 2), ERROR_INVALID_PARAMETER);

    // Size only, too small, exact.
    DWORD type = 0, cb = 0;
    // The value was set under a null name and is asked for as "": both mean the key's default
    // value. With no data buffer the call succeeds and reports type and size.
    ASSERT_EQ(RegQueryValueExA(h, "", nullptr, &type, nullptr, &cb), ERROR_SUCCESS);
    EXPECT_EQ(type, (DWORD)REG_SZ);
    EXPECT_EQ(cb, sizeof text);
    char small[4];
    cb = sizeof small;
    // cb goes in as 4 and must come out as the 18 bytes needed, so that a caller can allocate and
    // ask again.
    EXPECT_EQ(RegQueryValueExA(h, "", nullptr, nullptr, reinterpret_cast<BYTE*>(small), &cb), ERROR_MORE_DATA);
    EXPECT_EQ(cb, sizeof text);
    EXPECT_EQ(QueryString(HKEY_CLASSES_ROOT, "Thing", nullptr), text);
    // Key and value names are both matched without regard to case.
    EXPECT_EQ(QueryDword(HKEY_CLASSES_ROOT, "thing", "count"), 0xDEADBEEFu);
    BYTE got[8];
    cb = sizeof got;
    ASSERT_EQ(RegQueryValueExA(h, "Blob", nullptr, &type, got, &cb), ERROR_SUCCESS);
    EXPECT_EQ(type, (DWORD)REG_BINARY);
    EXPECT_EQ(std::vector<BYTE>(got, got + cb), std::vector<BYTE>(blob, blob + sizeof blob));
    // Strings set in one form read back in the other.
    EXPECT_EQ(QueryString(HKEY_CLASSES_ROOT, "Thing", "Wide"), "w\xc3\xa9ide");
    wchar_t wbuf[32];
    cb = sizeof wbuf;
    ASSERT_EQ(RegQueryValueExW(h, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(wbuf), &cb), ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(wbuf), comrt::Widen(text));
    // Sizes are in bytes in the wide form as well. The text is plain ASCII, so its 18 characters
    // with the NUL become 18 wchar_t: 36 bytes where wchar_t has two, 72 where it has four.
    EXPECT_EQ(cb, sizeof(wchar_t) * sizeof text);
    EXPECT_EQ(RegQueryValueExA(h, "Missing", nullptr, nullptr, nullptr, &cb), ERROR_FILE_NOT_FOUND);
    RegCloseKey(h);
}

TEST_F(RegistryTest, EnumeratesKeysInOrderAndValuesAsSet) {
    HKEY h = Create(HKEY_LOCAL_MACHINE, "E");
    // Created out of order on purpose: keys must come back sorted by name, values in the order
    // they were set.
    for (const char* k : {"beta", "Alpha", "gamma"}) RegCloseKey(Create(h, k));
    for (const char* v : {"z", "a", "m"}) SetString(HKEY_LOCAL_MACHINE, "E", v, v);
    std::vector<std::string> keys, values;
    char name[16];
    DWORD cch;
    for (DWORD i = 0;; ++i) {
        // Each call replaces cch with the length of the name it found, so it is set again every
        // round. Left alone, it would be 4 after "beta", too small for "gamma" and its NUL.
        cch = sizeof name;
        LSTATUS st = RegEnumKeyExA(h, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
        if (st == ERROR_NO_MORE_ITEMS) break;
        // The loop has no upper bound, so any status other than the end marker must leave the test
        // here instead of going round for ever.
        ASSERT_EQ(st, ERROR_SUCCESS);
        keys.push_back(name);
    }
    for (DWORD i = 0;; ++i) {
        cch = sizeof name;
        LSTATUS st = RegEnumValueA(h, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
        if (st == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(st, ERROR_SUCCESS);
        values.push_back(name);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "beta", "gamma"}));
    EXPECT_EQ(values, (std::vector<std::string>{"z", "a", "m"}));
    char tiny[3];
    // Index 0 is "Alpha", which needs six characters with its NUL and cannot fit in three.
    cch = sizeof tiny;
    EXPECT_EQ(RegEnumKeyExA(h, 0, tiny, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    wchar_t wname[16];
    // The wide call counts characters, not bytes, so sizeof wname would claim more room than there
    // is.
    cch = 16;
    EXPECT_EQ(RegEnumKeyExW(h, 2, wname, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(wname), L"gamma");
    RegCloseKey(h);
}

TEST_F(RegistryTest, DeletesValuesKeysAndTrees) {
    // SetString makes the missing keys on the way: this one line creates T, a, b and c, and the
    // open of T\a\b below depends on it.
    SetString(HKEY_LOCAL_MACHINE, "T\\a\\b\\c", "v", "1");
    SetString(HKEY_LOCAL_MACHINE, "T\\a", "v", "2");
    SetString(HKEY_LOCAL_MACHINE, "T\\keep", "v", "3");
    HKEY deep = nullptr;
    // Taken before the delete, so that there is a handle whose key vanishes while it is open.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "T\\a\\b", 0, KEY_ALL_ACCESS, &deep), ERROR_SUCCESS);

    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "T\\a"), ERROR_ACCESS_DENIED);  // has subkeys
    EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "t\\A"), ERROR_SUCCESS);
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, "T\\a"));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, "T\\a\\b\\c"));
    EXPECT_EQ(QueryString(HKEY_LOCAL_MACHINE, "T\\keep", "v"), "3");
    // Deleting the tree a second time finds nothing, and says so instead of succeeding silently.
    EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "T\\a"), ERROR_FILE_NOT_FOUND);
    // A handle to a deleted key says so.
    EXPECT_EQ(RegSetValueExA(deep, "x", 0, REG_SZ, reinterpret_cast<const BYTE*>(""), 1), ERROR_KEY_DELETED);
    RegCloseKey(deep);

    // T still exists because T\keep was spared, so this opens it rather than making a new one.
    HKEY t = Create(HKEY_LOCAL_MACHINE, "T");
    EXPECT_EQ(RegDeleteValueA(t, "nope"), ERROR_FILE_NOT_FOUND);
    // A trailing backslash in the subkey name is accepted.
    EXPECT_EQ(RegDeleteKeyA(t, "keep\\"), ERROR_SUCCESS);
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, "T\\keep"));
    SetString(HKEY_LOCAL_MACHINE, "T\\x\\y", "v", "4");
    SetString(HKEY_LOCAL_MACHINE, "T", "top", "5");
    EXPECT_EQ(RegDeleteTreeA(t, nullptr), ERROR_SUCCESS);  // empties T, keeps it
    // A dump has one line for the key itself and further ones for what it holds, so a single "T"
    // means that the value "top" and the keys below are gone.
    EXPECT_EQ(DumpKey(HKEY_LOCAL_MACHINE, "T"), (std::vector<std::string>{"T"}));
    RegCloseKey(t);
}

TEST_F(RegistryTest, HonoursTheAccessAHandleWasOpenedWith) {
    RegCloseKey(Create(HKEY_LOCAL_MACHINE, "R"));
    HKEY ro = nullptr;
    // The rights belong to the handle, not the key: the same key was just created with full
    // access, and this second handle may only read.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "R", 0, KEY_READ, &ro), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(ro, "x", 0, REG_SZ, reinterpret_cast<const BYTE*>(""), 1), ERROR_ACCESS_DENIED);
    // No value "x" exists, as the set above was refused. The answer is still access denied and not
    // file not found, so the right is checked before the value is looked up.
    EXPECT_EQ(RegDeleteValueA(ro, "x"), ERROR_ACCESS_DENIED);
    HKEY sub = nullptr;
    // Asking for full access to the new subkey does not help: creating it needs a right on the
    // parent handle, which has only read access.
    EXPECT_EQ(RegCreateKeyExA(ro, "new", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr), ERROR_ACCESS_DENIED);
    RegCloseKey(ro);
}

TEST_F(RegistryTest, PersistsAcrossProcessesInRegFileForm) {
    // Each character here could break a line-based, quoted file format: a quote, a backslash, a
    // newline and a two-byte UTF-8 letter.
    const std::string tricky = "quote\" back\\slash\nnewline \xc3\xa9";
    // The writes happen in a child process, so what is read afterwards has come through the file.
    // A result of 1 or 2 tells which write failed.
    ASSERT_EQ(InChild([&] {
                  if (SetString(HKEY_CLASSES_ROOT, "CLSID\\{X}\\InprocServer32", nullptr, "/lib/x.so") != 0) return 1;
                  if (SetString(HKEY_CLASSES_ROOT, "CLSID\\{X}", "Tricky", tricky) != 0) return 2;
                  HKEY h = nullptr;
                  // A key without values must get a section of its own in the file, or it would be
                  // lost between processes.
                  RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Empty\\Key", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
                  RegCloseKey(h);
                  return 0;
              }),
              0);
    std::string text = ReadFile(RegFile());
    // rfind from position 0 can match nowhere but at the start, so this asks whether the file
    // begins with the header.
    EXPECT_EQ(text.rfind("REGEDIT4\n", 0), 0u);
    EXPECT_NE(text.find("[HKEY_CLASSES_ROOT\\CLSID\\{X}\\InprocServer32]\n@=\"/lib/x.so\"\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\Empty\\Key]"), std::string::npos);
    EXPECT_EQ(QueryString(HKEY_CLASSES_ROOT, "CLSID\\{X}\\InprocServer32", nullptr), "/lib/x.so");
    EXPECT_EQ(QueryString(HKEY_CLASSES_ROOT, "CLSID\\{X}", "Tricky"), tricky);
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, "Empty\\Key"));
    // And what this process writes, a new one reads.
    ASSERT_EQ(SetString(HKEY_CLASSES_ROOT, "CLSID\\{X}", "Second", "two"), ERROR_SUCCESS);
    EXPECT_EQ(InChild([&] {
                  return QueryString(HKEY_CLASSES_ROOT, "CLSID\\{X}", "Second") == "two" &&
                                 QueryString(HKEY_CLASSES_ROOT, "CLSID\\{X}", "Tricky") == tricky
                             ? 0
                             : 1;
              }),
              0);
}

TEST_F(RegistryTest, ConcurrentWriterInAnotherProcessLosesNothing) {
    constexpr int kEach = 40;
    // Output still in the stdio buffers would be copied into the child by fork and could then be
    // printed twice.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    auto writeAll = [](const char* tag) {
        for (int i = 0; i < kEach; ++i) {
            std::string name = std::string(tag) + std::to_string(i);
            if (SetString(HKEY_LOCAL_MACHINE, "Shared", name.c_str(), name) != ERROR_SUCCESS) return 1;
        }
        return 0;
    };
    // _exit ends the child here, without running the exit handlers or returning into the test
    // runner, which would otherwise go on with the remaining tests in two processes.
    if (pid == 0) _exit(writeAll("child"));
    // The parent writes before it waits for the child, so that the two loops can overlap.
    EXPECT_EQ(writeAll("parent"), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::vector<std::string> dump = DumpKey(HKEY_LOCAL_MACHINE, "Shared");
    // One line for the key and 40 values from each process: 81.
    EXPECT_EQ(dump.size(), 1u + 2 * kEach);
    // Every value holds its own name, so a missing entry and a mixed-up one both show.
    for (int i = 0; i < kEach; ++i) {
        for (const char* tag : {"child", "parent"}) {
            std::string name = tag + std::to_string(i);
            EXPECT_EQ(QueryString(HKEY_LOCAL_MACHINE, "Shared", name.c_str()), name);
        }
    }
}

// A transaction's changes stay in memory until its end: the file holds all of them after a commit
// and none after an abort (or a kill), a change that fails inside it leaves the earlier ones, and
// another process waits for the end instead of reading or writing around it.
TEST_F(RegistryTest, ATransactionReachesTheFileWholeOrNotAtAll) {
    ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, "Before", "v", "0"), ERROR_SUCCESS);
    const std::string before = ReadFile(RegFile());

    ASSERT_EQ(comrt_RegBeginTransaction(), ERROR_SUCCESS);
    // Transactions do not nest. The refused second call leaves the first one open, and the changes
    // below belong to it.
    EXPECT_EQ(comrt_RegBeginTransaction(), ERROR_BUSY);
    ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, "Tx\\A", "v", "1"), ERROR_SUCCESS);
    ASSERT_EQ(SetString(HKEY_CLASSES_ROOT, "Tx\\B", nullptr, "2"), ERROR_SUCCESS);
    EXPECT_EQ(QueryString(HKEY_LOCAL_MACHINE, "Tx\\A", "v"), "1");  // this process sees its changes
    // Deleting a key that still has subkeys fails: the changes before it stay.
    EXPECT_NE(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Tx"), ERROR_SUCCESS);
    EXPECT_EQ(QueryString(HKEY_LOCAL_MACHINE, "Tx\\A", "v"), "1");
    // None of the changes has reached the file yet: it is the same byte for byte.
    EXPECT_EQ(ReadFile(RegFile()), before);
    // Another process waits for the end of the transaction, then reads its changes.
    fflush(nullptr);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // The reader starts as a copy of this process in the middle of its transaction, yet it has to
    // count as another process and wait.
    const pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        close(ready[0]);
        (void)!write(ready[1], "r", 1);
        _exit(QueryString(HKEY_LOCAL_MACHINE, "Tx\\A", "v") == "1" ? 0 : 1);
    }
    // With the parent's own write end closed, the read below sees end of file if the reader dies
    // early, instead of blocking for ever.
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    int status = 0;
    // With WNOHANG, waitpid answers 0 while the child is still running. The byte read above makes
    // sure that the child had started by then.
    EXPECT_EQ(waitpid(reader, &status, WNOHANG), 0) << "the reader did not wait for the transaction";
    ASSERT_EQ(comrt_RegEndTransaction(TRUE), ERROR_SUCCESS);
    ASSERT_EQ(waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Serves as the reference for both the abort and the kill below, which must leave exactly this
    // text.
    const std::string committed = ReadFile(RegFile());
    EXPECT_NE(committed.find("[HKEY_LOCAL_MACHINE\\Tx\\A]"), std::string::npos) << committed;
    EXPECT_NE(committed.find("[HKEY_CLASSES_ROOT\\Tx\\B]"), std::string::npos) << committed;

    // Forgotten: neither the file nor this process keeps them.
    ASSERT_EQ(comrt_RegBeginTransaction(), ERROR_SUCCESS);
    // One change to an existing value and one new key: the abort has to restore the first and
    // remove the second.
    ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, "Tx\\A", "v", "changed"), ERROR_SUCCESS);
    ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, "Gone", "v", "x"), ERROR_SUCCESS);
    ASSERT_EQ(comrt_RegEndTransaction(FALSE), ERROR_SUCCESS);
    EXPECT_EQ(ReadFile(RegFile()), committed);
    EXPECT_EQ(QueryString(HKEY_LOCAL_MACHINE, "Tx\\A", "v"), "1");
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, "Gone"));
    // The abort has already closed the transaction, so there is nothing left to end.
    EXPECT_EQ(comrt_RegEndTransaction(TRUE), ERROR_INVALID_FUNCTION);

    // A process killed inside its transaction leaves the file as it was.
    fflush(nullptr);
    const pid_t killed = fork();
    ASSERT_GE(killed, 0);
    if (killed == 0) {
        comrt_RegBeginTransaction();
        SetString(HKEY_LOCAL_MACHINE, "Half", "v", "x");
        // SIGKILL cannot be caught, so no cleanup code runs in the child. The _exit is reached
        // only if raise fails, and WIFSIGNALED below would then be false.
        raise(SIGKILL);
        _exit(0);
    }
    ASSERT_EQ(waitpid(killed, &status, 0), killed);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(ReadFile(RegFile()), committed);
    // Also shows that the dead process does not keep others out, although it never ended its
    // transaction.
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, "Half"));
}

TEST_F(RegistryTest, ThreadsOfOneProcessWriteSafely) {
    constexpr int kEach = 20;
    comrt::Thread a, b;
    auto writer = [](const char* tag) {
        // tag is captured by value because the closure outlives the call to writer; it points to a
        // string literal, which stays valid.
        return [tag] {
            for (int i = 0; i < kEach; ++i) {
                std::string name = tag + std::to_string(i);
                EXPECT_EQ(SetString(HKEY_LOCAL_MACHINE, "Threads", name.c_str(), name), ERROR_SUCCESS);
                // Each thread reads its own value back while the other may be writing to the same
                // key.
                EXPECT_EQ(QueryString(HKEY_LOCAL_MACHINE, "Threads", name.c_str()), name);
            }
        };
    };
    ASSERT_TRUE(a.Start(writer("a")));
    ASSERT_TRUE(b.Start(writer("b")));
    a.Join();
    b.Join();
    EXPECT_EQ(DumpKey(HKEY_LOCAL_MACHINE, "Threads").size(), 1u + 2 * kEach);
}

TEST_F(RegistryTest, CorruptFileIsReportedWithItsLineAndLeftAlone) {
    const struct {
        const char* text;
        int line;
    } kCorrupt[] = {
        {"REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"unterminated\n", 4},
        {"REGEDIT4\n[HKEY_NOWHERE\\A]\n", 2},
        {"hello\n", 1},
        {"REGEDIT4\n\"v\"=\"outside\"\n", 2},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=dword:12\n", 3},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex:0g\n", 3},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A\\\\B]\n", 2},
    };
    for (const auto& c : kCorrupt) {
        WriteFile(RegFile(), c.text);
        // Only one capture can be active at a time, so each round ends its own before the next
        // begins.
        testing::internal::CaptureStderr();
        HKEY h = nullptr;
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "A", 0, KEY_READ, &h), ERROR_REGISTRY_CORRUPT) << c.text;
        // Writing is refused as well as reading; a write that went ahead would replace the damaged
        // file and lose what could still be repaired by hand.
        EXPECT_EQ(SetString(HKEY_LOCAL_MACHINE, "B", "v", "x"), ERROR_REGISTRY_CORRUPT);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(RegFile() + ":" + std::to_string(c.line) + ":"), std::string::npos) << err;
        EXPECT_EQ(ReadFile(RegFile()), c.text);
    }
    // Once repaired, the registry works again.
    WriteFile(RegFile(), "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"ok\"\n");
    // The same process recovers without a restart, so the earlier failure is not remembered once
    // the file has changed.
    EXPECT_EQ(QueryString(HKEY_LOCAL_MACHINE, "A", "v"), "ok");
}

TEST_F(RegistryTest, EveryTruncationOfAFileIsReadOrReportedWithoutHarm) {
    // The values need escapes in the file, so some of the cuts below fall in the middle of an
    // escape sequence.
    SetString(HKEY_LOCAL_MACHINE, "A\\B", "s", "text \"quoted\" \\ back");
    SetString(HKEY_LOCAL_MACHINE, "A\\B", "ctl", "line\nbreak");
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "A\\B", 0, KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
    DWORD d = 7;
    RegSetValueExA(h, "d", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d), 4);
    RegCloseKey(h);
    const std::string full = ReadFile(RegFile());
    // One capture spans the whole loop to keep the messages about the many cuts out of the test
    // output; its text is dropped.
    testing::internal::CaptureStderr();
    // Cuts the file after every byte, from empty to one byte short. Where the cut falls decides
    // the answer, so all three are accepted: the key is there, is not there yet, or the text is
    // damaged.
    for (size_t n = 0; n < full.size(); ++n) {
        WriteFile(RegFile(), full.substr(0, n));
        HKEY k = nullptr;
        LSTATUS st = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "A\\B", 0, KEY_READ, &k);
        EXPECT_TRUE(st == ERROR_SUCCESS || st == ERROR_FILE_NOT_FOUND || st == ERROR_REGISTRY_CORRUPT) << n;
        if (st == ERROR_SUCCESS) RegCloseKey(k);
    }
    testing::internal::GetCapturedStderr();
    WriteFile(RegFile(), full);
    EXPECT_EQ(QueryString(HKEY_LOCAL_MACHINE, "A\\B", "s"), "text \"quoted\" \\ back");
    EXPECT_EQ(QueryString(HKEY_LOCAL_MACHINE, "A\\B", "ctl"), "line\nbreak");
}

TEST_F(RegistryTest, ReadsHandWrittenFilesWithEveryValueForm) {
    // Uses the other header, CRLF line ends, a comment, a hex list continued after a backslash and
    // a value with an explicit type number.
    WriteFile(RegFile(),
              "Windows Registry Editor Version 5.00\r\n\r\n"
              "; a comment\r\n"
              "[HKEY_LOCAL_MACHINE\\H]\r\n"
              "@=\"default\"\r\n"
              "\"d\"=dword:0000002a\r\n"
              "\"b\"=hex:01,02,\\\r\n"
              "  03\r\n"
              "\"x\"=hex(2):25,00\r\n");
    EXPECT_EQ(QueryString(HKEY_LOCAL_MACHINE, "H", nullptr), "default");
    EXPECT_EQ(QueryDword(HKEY_LOCAL_MACHINE, "H", "d"), 42u);
    std::vector<std::string> dump = DumpKey(HKEY_LOCAL_MACHINE, "H");
    // The dump shows the type number and then the bytes in decimal: 3 is REG_BINARY, and below it
    // 2 is REG_EXPAND_SZ, with hex 25 shown as 37. Searching for the lines keeps the test
    // independent of their order.
    EXPECT_NE(std::find(dump.begin(), dump.end(), "H|b=3:1,2,3,"), dump.end());
    EXPECT_NE(std::find(dump.begin(), dump.end(), "H|x=2:37,0,"), dump.end());
}

}  // namespace
