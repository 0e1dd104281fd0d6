/*
 * Exercises the provider's object registry, its enumerator and its lock, with counting objects in
 * place of real drives and LUNs. Tests register objects under their ids, look them up by id and
 * type, and read the counts to see how many references were handed out. Registering takes no
 * reference, so a registered object rests at 0 and a successful lookup raises it to 1, which the
 * caller must give back. GetObject relies on the mutex that SetUp installs and answers E_POINTER
 * without it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "counting_object.h"
#include "enumerator.h"
#include "provider.h"

namespace {

// A provider as the loaded one is, with its lock, but without the library underneath.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        CComObject<CMorvaneProvider>* created = nullptr;
        ASSERT_EQ(CComObject<CMorvaneProvider>::CreateInstance(&created), S_OK);
        // ATL's CreateInstance returns an object with a count of 0; this reference keeps it alive
        // until TearDown releases it.
        created->AddRef();
        provider = created;
        // Installed by hand because Initialize is not called here.
        provider->m_hMutex = std::make_unique<comrt::RecursiveMutex>();
    }
    void TearDown() override {
        provider->m_hMutex.reset();
        provider->GetVdsUnknown()->Release();
    }
    // The entry is a local that ends with this function, yet later lookups succeed, so the
    // provider keeps its own copy of the type and pointer. The object itself is not kept alive by
    // the registration and must outlive its use there.
    void Register(CountingObject& object) {
        ObjectTypeAndPtr entry{object.ObjectType(), {&object}};
        provider->AddObject(*object.GetObjectId(), &entry);
    }

    CMorvaneProvider* provider = nullptr;
    CountingObject lun{VDS_OT_LUN, MakeGuid(0x33)};
    CountingObject drive{VDS_OT_DRIVE, MakeGuid(0x32)};
};

TEST_F(RegistryTest, GetObjectChecksItsArgumentsAndTheType) {
    Register(lun);
    Register(drive);
    IUnknown* out = reinterpret_cast<IUnknown*>(0x1);
    EXPECT_EQ(provider->GetObject(*lun.GetObjectId(), VDS_OT_PORT, &out), E_INVALIDARG);
    EXPECT_EQ(provider->GetObject(*lun.GetObjectId(), VDS_OT_PROVIDER, &out), E_INVALIDARG);
    EXPECT_EQ(provider->GetObject(*lun.GetObjectId(), VDS_OT_LUN, nullptr), E_POINTER);
    // The id is known but belongs to a drive. A type mismatch is reported as not found, not as a
    // bad argument, and out no longer holds the 0x1 marker.
    EXPECT_EQ(provider->GetObject(*drive.GetObjectId(), VDS_OT_LUN, &out), VDS_E_OBJECT_NOT_FOUND);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(provider->GetObject(MakeGuid(0x99), VDS_OT_DRIVE, &out), VDS_E_OBJECT_NOT_FOUND);
    EXPECT_EQ(lun.refs(), 0);
    EXPECT_EQ(drive.refs(), 0);
}

TEST_F(RegistryTest, GetObjectHandsOutOneReferenceAndDescribesTheLun) {
    Register(lun);
    IUnknown* out = nullptr;
    ASSERT_EQ(provider->GetObject(*lun.GetObjectId(), VDS_OT_LUN, &out), S_OK);
    EXPECT_EQ(out, static_cast<IUnknown*>(&lun));
    EXPECT_EQ(lun.refs(), 1);
    EXPECT_EQ(lun.logged(), 1);
    out->Release();

    Register(drive);
    ASSERT_EQ(provider->GetObject(*drive.GetObjectId(), VDS_OT_DRIVE, &out), S_OK);
    EXPECT_EQ(drive.logged(), 0);  // drives and plexes are not described
    out->Release();
}

TEST_F(RegistryTest, AddKeepsTheFirstEntryAndRemoveForgetsIt) {
    Register(lun);
    // Shares the LUN's id, so the second Register finds the id taken. The first object stays, and
    // the lookup below must return lun, not this one.
    CountingObject impostor{VDS_OT_LUN, *lun.GetObjectId()};
    Register(impostor);
    CountingObject* typed = nullptr;
    ASSERT_EQ(provider->GetLun(*lun.GetObjectId(), &typed), S_OK);
    EXPECT_EQ(typed, &lun);
    EXPECT_EQ(lun.refs(), 1);
    lun.Release();

    provider->RemoveObject(*lun.GetObjectId());
    provider->RemoveObject(MakeGuid(0x12345));  // unknown: no error
    IUnknown* out = nullptr;
    EXPECT_EQ(provider->GetObject(*lun.GetObjectId(), VDS_OT_LUN, &out), VDS_E_OBJECT_NOT_FOUND);
    EXPECT_EQ(provider->GetLun(*lun.GetObjectId(), &typed), VDS_E_OBJECT_NOT_FOUND);
    // The pointer still held &lun from the earlier success; a failed lookup must clear it so that
    // no stale object is used.
    EXPECT_EQ(typed, nullptr);
}

TEST_F(RegistryTest, GetDriveAndGetLunAnswerOnlyTheirOwnType) {
    Register(lun);
    Register(drive);
    CountingObject* typed = nullptr;
    EXPECT_EQ(provider->GetDrive(*lun.GetObjectId(), &typed), VDS_E_OBJECT_NOT_FOUND);
    EXPECT_EQ(provider->GetLun(*drive.GetObjectId(), &typed), VDS_E_OBJECT_NOT_FOUND);
    EXPECT_EQ(provider->GetDrive(*drive.GetObjectId(), static_cast<CountingObject**>(nullptr)), E_POINTER);
    ASSERT_EQ(provider->GetDrive(*drive.GetObjectId(), &typed), S_OK);
    EXPECT_EQ(typed, &drive);
    EXPECT_EQ(drive.refs(), 1);
    drive.Release();
    EXPECT_EQ(lun.refs(), 0);
}

TEST_F(RegistryTest, QueryR7ObjectsEnumeratesInKeyOrderAndGivesTheReferencesBack) {
    IEnumVdsObject* e = nullptr;
    EXPECT_EQ(provider->QueryR7Objects(nullptr, nullptr), E_POINTER);

    CPrvR7ObjectMap empty;
    ASSERT_EQ(provider->QueryR7Objects(&empty, &e), S_OK);
    IUnknown* slot[3] = {};
    // Starts at 9 so that reading 0 below proves Next wrote the count even though it delivered
    // nothing.
    ULONG fetched = 9;
    EXPECT_EQ(e->Next(1, slot, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    // A result of 0 shows that the caller held the enumerator's only reference.
    EXPECT_EQ(e->Release(), 0u);

    CountingObject luns[3] = {CountingObject(VDS_OT_LUN), CountingObject(VDS_OT_LUN), CountingObject(VDS_OT_LUN)};
    CPrvR7ObjectMap map;
    // Inserted out of order on purpose: keys 3, 5 and 7 belong to luns[0], luns[1] and luns[2], so
    // enumeration in key order must match the array order.
    map.emplace(7, ObjectTypeAndPtr{VDS_OT_LUN, {&luns[2]}});
    map.emplace(3, ObjectTypeAndPtr{VDS_OT_LUN, {&luns[0]}});
    map.emplace(5, ObjectTypeAndPtr{VDS_OT_LUN, {&luns[1]}});
    for (auto& l : luns) l.AddRef();  // the map's references

    ASSERT_EQ(provider->QueryR7Objects(&map, &e), S_OK);
    // The enumerator holds its own reference beside the map's: 1 + 1 = 2.
    for (auto& l : luns) EXPECT_EQ(l.refs(), 2);
    ASSERT_EQ(e->Next(3, slot, &fetched), S_OK);
    ASSERT_EQ(fetched, 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(slot[i], static_cast<IUnknown*>(&luns[i]));
        // References delivered by Next belong to the caller. With these and the enumerator's given
        // back, only the map's own remains, hence the final count of 1.
        slot[i]->Release();
    }
    EXPECT_EQ(e->Release(), 0u);
    for (auto& l : luns) EXPECT_EQ(l.refs(), 1);
}

TEST_F(RegistryTest, QueryR7ObjectsFailsOnAnEntryThatIsNoObject) {
    CountingObject object{VDS_OT_LUN};
    CPrvR7ObjectMap map;
    map.emplace(1, ObjectTypeAndPtr{VDS_OT_LUN, {&object}});
    // Placed after a valid entry, so the failure can come when the first object has already been
    // referenced; its count must still end at 0.
    map.emplace(2, ObjectTypeAndPtr{VDS_OT_UNKNOWN, {nullptr}});
    IEnumVdsObject* e = reinterpret_cast<IEnumVdsObject*>(0x1);
    EXPECT_EQ(provider->QueryR7Objects(&map, &e), E_UNEXPECTED);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(object.refs(), 0);
}

TEST_F(RegistryTest, WithoutItsLockTheProviderAnswersEPointer) {
    provider->m_hMutex.reset();
    IUnknown* out = nullptr;
    EXPECT_EQ(provider->Lock(PROVIDER_LOCK_INFINITE), E_POINTER);
    EXPECT_EQ(provider->Unlock(), E_POINTER);
    EXPECT_EQ(provider->GetObject(MakeGuid(1), VDS_OT_LUN, &out), E_POINTER);
    VDS_PROVIDER_PROP prop;
    EXPECT_EQ(provider->GetProperties(&prop), E_POINTER);
}

TEST_F(RegistryTest, TheLockIsReentrantAndASecondThreadWaitsForTheOutermostUnlock) {
    ASSERT_EQ(provider->Lock(PROVIDER_LOCK_INFINITE), S_OK);
    ASSERT_EQ(provider->Lock(PROVIDER_LOCK_INFINITE), S_OK);

    // Lets the two threads follow each other: 0 is before the bounded try, 1 is after it failed, 2
    // is after the lock was obtained. It is atomic because both threads use it.
    std::atomic<int> stage{0};
    std::atomic<HRESULT> otherLock{E_UNEXPECTED};
    std::thread other([&] {
        // While this thread cannot have it, a bounded try fails with E_FAIL.
        EXPECT_EQ(provider->Lock(0), E_FAIL);
        stage = 1;
        // Blocks until the main thread has unlocked as often as it locked, here twice.
        otherLock = provider->Lock(PROVIDER_LOCK_INFINITE);
        stage = 2;
        EXPECT_EQ(provider->Unlock(), S_OK);
    });
    while (stage.load() < 1) std::this_thread::yield();
    EXPECT_EQ(provider->Unlock(), S_OK);  // inner: the lock is still ours
    // One of two levels is still held, so the other thread cannot have passed its infinite wait.
    EXPECT_NE(stage.load(), 2);
    EXPECT_EQ(provider->Unlock(), S_OK);  // outermost: now the other thread gets it
    // Joining first guarantees that otherLock has its final value and that the other thread has
    // released the lock.
    other.join();
    EXPECT_EQ(otherLock.load(), S_OK);
    EXPECT_EQ(provider->Unlock(), E_FAIL);  // not owned by this thread
}

}  // namespace
