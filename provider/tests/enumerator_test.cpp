/*
 * Checks the enumerator's position and its reference counting against objects that count but never
 * delete themselves. The fixture fills a list of a, b, c, and each test moves through it with
 * Next, Skip, Reset or Clone, then compares the pointers handed out and the counts left behind.
 * The list holds one reference per element and every fetched pointer carries another, so a count
 * that is off shows a leak or a reference released too often. A last test lets several threads
 * draw from one enumerator while another clones it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "counting_object.h"
#include "enumerator.h"

namespace {

// An enumerator holding the three objects a, b, c, reset; the test holds its one reference.
class EnumeratorTest : public ::testing::Test {
protected:
    void SetUp() override {
        CComObject<CMorvaneEnumerator>* created = nullptr;
        ASSERT_EQ(CComObject<CMorvaneEnumerator>::CreateInstance(&created), S_OK);
        created->AddRef();
        e = created;
    }
    // A test that has released the enumerator itself sets e to nullptr. Otherwise the result 0
    // shows that the test's reference was the last one, with nothing leaked by QueryInterface or
    // Clone.
    void TearDown() override {
        if (e != nullptr) {
            EXPECT_EQ(e->Release(), 0u);
        }
    }
    // Reset puts the position on a, wherever the appends left it.
    void Fill() {
        for (auto& o : objects) ASSERT_EQ(e->Append(&o), S_OK);
        ASSERT_EQ(e->Reset(), S_OK);
    }
    // Next(celt) into a fresh array; the fetched references are given back at once.
    std::vector<IUnknown*> Next(IEnumVdsObject* from, ULONG celt, HRESULT expected) {
        // One slot more than asked for keeps data() non-null when celt is 0, since Next answers a
        // null array with E_POINTER.
        std::vector<IUnknown*> out(celt + 1, nullptr);
        // A count that Next failed to write would stand out as 99 instead of passing for 0.
        ULONG fetched = 99;
        EXPECT_EQ(from->Next(celt, out.data(), &fetched), expected);
        out.resize(fetched);
        // The pointers stay valid for comparison after this, because the objects belong to the
        // fixture and do not delete themselves.
        for (IUnknown* p : out) p->Release();
        return out;
    }
    IUnknown* at(int i) { return &objects[i]; }
    std::vector<long> Refs() const { return {objects[0].refs(), objects[1].refs(), objects[2].refs()}; }

    CComObject<CMorvaneEnumerator>* e = nullptr;
    CountingObject objects[3];
};

TEST_F(EnumeratorTest, EmptyEnumeratorIsAtItsEnd) {
    IUnknown* slot = nullptr;
    ULONG fetched = 7;
    EXPECT_EQ(e->Next(1, &slot, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(e->Skip(1), S_FALSE);
    EXPECT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(e->size(), 0u);
}

TEST_F(EnumeratorTest, NextHandsOutNewReferencesInOrder) {
    Fill();
    EXPECT_EQ(Refs(), (std::vector<long>{1, 1, 1}));
    IUnknown* out[2] = {};
    ULONG fetched = 0;
    ASSERT_EQ(e->Next(2, out, &fetched), S_OK);
    ASSERT_EQ(fetched, 2u);
    EXPECT_EQ(out[0], at(0));
    EXPECT_EQ(out[1], at(1));
    // a and b now have the list's reference and the caller's, 1 + 1 = 2. c has not been fetched
    // and stays at 1.
    EXPECT_EQ(Refs(), (std::vector<long>{2, 2, 1}));
    out[0]->Release();
    out[1]->Release();

    // Only c is left, so a request for two gives one element and S_FALSE. The next request gives
    // none.
    EXPECT_EQ(Next(e, 2, S_FALSE), (std::vector<IUnknown*>{at(2)}));
    EXPECT_EQ(Next(e, 2, S_FALSE), (std::vector<IUnknown*>{}));
    EXPECT_EQ(e->Next(1, nullptr, &fetched), E_POINTER);
    EXPECT_EQ(e->Next(1, out, nullptr), E_POINTER);
    EXPECT_EQ(Refs(), (std::vector<long>{1, 1, 1}));

    // Destroying the enumerator must give back the list's references, taking each count from 1 to
    // 0. TearDown then has nothing left to release.
    e->Release();
    e = nullptr;
    EXPECT_EQ(Refs(), (std::vector<long>{0, 0, 0}));
}

// A request for no elements is met in full while the position stands on an element, so it is S_OK
// and not S_FALSE.
TEST_F(EnumeratorTest, NextOfZeroAtAnElementIsOk) {
    Fill();
    EXPECT_EQ(Next(e, 0, S_OK), (std::vector<IUnknown*>{}));
}

// Skipping exactly three of three elements is a full success even though it ends behind c.
// Skipping four gives S_FALSE but still moves to the end, as the empty Next after it shows. After
// Skip(2) only c remains.
TEST_F(EnumeratorTest, SkipReportsWhetherAllElementsWereThere) {
    Fill();
    EXPECT_EQ(e->Skip(0), S_OK);
    EXPECT_EQ(e->Skip(3), S_OK);
    EXPECT_EQ(Next(e, 1, S_FALSE), (std::vector<IUnknown*>{}));
    EXPECT_EQ(e->Skip(1), S_FALSE);
    e->Reset();
    EXPECT_EQ(e->Skip(4), S_FALSE);
    EXPECT_EQ(Next(e, 1, S_FALSE), (std::vector<IUnknown*>{}));
    e->Reset();
    EXPECT_EQ(e->Skip(2), S_OK);
    EXPECT_EQ(Next(e, 3, S_FALSE), (std::vector<IUnknown*>{at(2)}));
}

TEST_F(EnumeratorTest, CloneStandsAtTheSameElement) {
    Fill();
    // Moving on to b first makes a clone that copies the position differ from one that starts
    // over.
    Next(e, 1, S_OK);
    IEnumVdsObject* copy = nullptr;
    ASSERT_EQ(e->Clone(&copy), S_OK);
    // The clone holds its own reference to every element, including a, which lies behind its
    // position: 1 + 1 = 2 for each.
    EXPECT_EQ(Refs(), (std::vector<long>{2, 2, 2}));
    EXPECT_EQ(Next(copy, 5, S_FALSE), (std::vector<IUnknown*>{at(1), at(2)}));
    EXPECT_EQ(Next(e, 5, S_FALSE), (std::vector<IUnknown*>{at(1), at(2)}));  // the original did not move

    // Both enumerators are at their end here. The new clone starts exhausted too, yet Reset shows
    // that it holds the full list and not only the elements that were still to come.
    IEnumVdsObject* exhausted = nullptr;
    ASSERT_EQ(e->Clone(&exhausted), S_OK);
    EXPECT_EQ(Next(exhausted, 1, S_FALSE), (std::vector<IUnknown*>{}));
    ASSERT_EQ(exhausted->Reset(), S_OK);
    EXPECT_EQ(Next(exhausted, 3, S_OK), (std::vector<IUnknown*>{at(0), at(1), at(2)}));

    EXPECT_EQ(copy->Release(), 0u);
    EXPECT_EQ(exhausted->Release(), 0u);
    EXPECT_EQ(Refs(), (std::vector<long>{1, 1, 1}));
    EXPECT_EQ(e->Clone(nullptr), E_POINTER);
}

TEST_F(EnumeratorTest, QueryInterfaceAnswersTheEnumeratorAndIUnknownOnly) {
    void* p = nullptr;
    ASSERT_EQ(e->QueryInterface(IID_IEnumVdsObject, &p), S_OK);
    // The cast picks the same interface pointer that QueryInterface returns. Each successful query
    // adds a reference, which is released at once so that TearDown still sees 0.
    EXPECT_EQ(p, static_cast<IEnumVdsObject*>(e));
    static_cast<IUnknown*>(p)->Release();
    ASSERT_EQ(e->QueryInterface(IID_IUnknown, &p), S_OK);
    EXPECT_EQ(p, static_cast<IEnumVdsObject*>(e));
    static_cast<IUnknown*>(p)->Release();
    // p still holds the enumerator's address from the query before, so the null below shows that a
    // refused query clears it.
    EXPECT_EQ(e->QueryInterface(IID_IVdsAsync, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
}

TEST_F(EnumeratorTest, RemoveTakesOutEveryOccurrenceAndResets) {
    Fill();
    ASSERT_EQ(e->Append(at(1)), S_OK);  // b occurs twice: a b c b
    // The position now stands on c. Had Remove kept it there, the last Next would not give a
    // again. It gives a and c, so the removal starts the enumeration over.
    Next(e, 2, S_OK);
    // The two references are those of b's two places in the list, since the fetched ones are
    // already given back. Remove drops both, and the size goes from 4 to 2.
    EXPECT_EQ(objects[1].refs(), 2);
    e->Remove(at(1));
    e->Remove(nullptr);
    EXPECT_EQ(e->size(), 2u);
    EXPECT_EQ(objects[1].refs(), 0);
    EXPECT_EQ(Next(e, 3, S_FALSE), (std::vector<IUnknown*>{at(0), at(2)}));
}

TEST_F(EnumeratorTest, RemoveLastHandsTheReferenceToTheCaller) {
    Fill();
    // c leaves the list without a Release, so its count stays at 1 and the caller owes the
    // Release. On an empty list the same call changes nothing.
    e->RemoveLast();
    EXPECT_EQ(e->size(), 2u);
    EXPECT_EQ(objects[2].refs(), 1);  // now the caller's
    objects[2].Release();
    EXPECT_EQ(Next(e, 3, S_FALSE), (std::vector<IUnknown*>{at(0), at(1)}));
    e->Clear();
    e->RemoveLast();
    EXPECT_EQ(e->size(), 0u);
    EXPECT_EQ(Refs(), (std::vector<long>{0, 0, 0}));
}

TEST_F(EnumeratorTest, AppendAndPositionEdges) {
    EXPECT_EQ(e->Append(nullptr), E_POINTER);
    e->SetPositionToLast();  // empty: stays at the end
    EXPECT_EQ(Next(e, 1, S_FALSE), (std::vector<IUnknown*>{}));
    Fill();
    // The position goes onto the last element and not behind it, so a request for two still gives
    // c.
    e->SetPositionToLast();
    EXPECT_EQ(Next(e, 2, S_FALSE), (std::vector<IUnknown*>{at(2)}));
    // Clear gives back the references while the enumerator itself lives on.
    e->Clear();
    EXPECT_EQ(e->size(), 0u);
    EXPECT_EQ(Refs(), (std::vector<long>{0, 0, 0}));
}

TEST(EnumeratorThreads, ThreadsSharingOneEnumeratorGetEachElementOnce) {
    // The disk service may hand one enumerator to several of its threads: their Next calls
    // take turns on the position, and a Clone taken meanwhile stands at a place of the list.
    constexpr int kCount = 3000;
    // The vector has its full size from the start, because the enumerator keeps pointers into it.
    // It is declared before the enumerator and so outlives it.
    std::vector<CountingObject> objects(kCount);
    CComObject<CMorvaneEnumerator>* e = nullptr;
    ASSERT_EQ(CComObject<CMorvaneEnumerator>::CreateInstance(&e), S_OK);
    e->AddRef();
    for (auto& o : objects) ASSERT_EQ(e->Append(&o), S_OK);
    ASSERT_EQ(e->Reset(), S_OK);
    std::vector<std::atomic<int>> seen(kCount);
    std::atomic<bool> cloneOk{true};
    auto take = [&] {
        for (;;) {
            IUnknown* got[3] = {};
            ULONG fetched = 0;
            const HRESULT hr = e->Next(3, got, &fetched);
            // The fetched elements are handled before the result is looked at, since S_FALSE can
            // come with a partly filled array.
            for (ULONG i = 0; i < fetched; ++i) {
                // The cast leads from the IUnknown base back to the whole object. The distance
                // from the start of the vector is then the element's index.
                ++seen[static_cast<CountingObject*>(got[i]) - objects.data()];
                got[i]->Release();
            }
            if (hr != S_OK) return;
        }
    };
    std::thread a(take), b(take);
    std::thread c([&] {
        for (int i = 0; i < 50; ++i) {
            IEnumVdsObject* copy = nullptr;
            // A failed clone is noted in a flag for the main thread to check after the joins.
            if (e->Clone(&copy) != S_OK || copy == nullptr) {
                cloneOk = false;
                return;
            }
            copy->Release();
        }
    });
    a.join();
    b.join();
    c.join();
    EXPECT_TRUE(cloneOk.load());
    int wrong = 0;
    // A count of 0 is a lost element and a count of 2 or more a repeated one. Both add 1 to the
    // total.
    for (auto& n : seen) wrong += n.load() != 1;
    EXPECT_EQ(0, wrong) << "elements handed out twice or not at all";
    EXPECT_EQ(e->Release(), 0u);
    for (auto& o : objects) EXPECT_EQ(0, o.refs());
}

}  // namespace
