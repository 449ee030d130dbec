/*
 * Checks the utility containers and the member-function wrapper through observable results.
 * Function binds an object pointer to a member pointer, calls it on the object's current state,
 * and dispatches virtuals by dynamic type, even across multiple inheritance. SimpleVector
 * constructs all inline slots up front and releases a slot's contents on pop_back. RefVector keeps
 * references in order, and View sizes itself from bounds or from a count.
 */
#include "util/Function.h"
#include "UnixSocket/FileDescriptor.h"
#include "util/RefVector.h"
#include "util/SimpleVector.h"
#include "util/View.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

struct Base {
    virtual ~Base() = default;
    virtual int who(int x) { return 100 + x; }
    int plain(int x) { return x * 2 + tag; }
    int tag = 0;
};
struct Derived : Base {
    int who(int x) override { return 200 + x; }
};
// Multiple inheritance makes the member pointer carry a this-adjustment.
struct Other {
    virtual ~Other() = default;
    int pad = 7;
};
struct Mixed : Other, Base {
    int who(int x) override { return 300 + x + pad; }
};

TEST(Function, EmptyUntilBound) {
    Function<int(int)> f;
    EXPECT_FALSE(f);
    Base b;
    Function<int(int)> g(&b, &Base::plain);
    EXPECT_TRUE(g);
}

TEST(Function, CallsTheBoundMemberOnTheBoundObject) {
    Base a, b;
    a.tag = 1;
    b.tag = 2;
    Function<int(int)> fa(&a, &Base::plain), fb(&b, &Base::plain);
    // plain returns x*2+tag, so 10*2+1 gives 21 and 10*2+2 gives 22.
    EXPECT_EQ(fa(10), 21);
    EXPECT_EQ(fb(10), 22);
    Function<int(int)> copy = fb;
    b.tag = 5;
    EXPECT_EQ(copy(1), 7); // same object, not a snapshot of it
}

TEST(Function, VirtualMemberResolvesThroughDynamicType) {
    Derived d;
    Mixed m;
    Function<int(int)> fd(static_cast<Base*>(&d), &Base::who);
    Function<int(int)> fm(static_cast<Base*>(&m), &Base::who);
    EXPECT_EQ(fd(1), 201);
    // Mixed::who adds Other's pad of 7, giving 300+1+7 = 308, which needs the this pointer
    // adjusted from the Base subobject back to Mixed.
    EXPECT_EQ(fm(1), 308);
    static_assert(sizeof(Function<void(int)>) == 4 * sizeof(void*));
}

// Counts live instances, so a container that constructs or destroys the wrong
// number of elements shows up.
struct Counted {
    static inline int live = 0;
    Counted() { ++live; }
    Counted(const Counted&) { ++live; }
    Counted& operator=(const Counted&) = default;
    ~Counted() { --live; }
    int value = 0;
};

TEST(SimpleVector, SlotsExistInlineAndCountTracksUse) {
    {
        SimpleVector<Counted, 4> v;
        // All four inline slots are default-constructed before any push_back.
        EXPECT_EQ(Counted::live, 4);
        Counted c;
        c.value = 9;
        v.push_back(c);
        v.push_back(c);
        // Four slots plus c: push_back copy-assigns into an existing slot rather than constructing
        // a new object.
        EXPECT_EQ(Counted::live, 5);
        EXPECT_EQ(v.size(), 2u);
        EXPECT_EQ(v[1].value, 9);
        v.pop_back();
        int visited = 0;
        // Only the first size() slots are visited, which after pop_back is the single value 9.
        for (Counted& x : v) visited += x.value;
        EXPECT_EQ(visited, 9);
    }
    EXPECT_EQ(Counted::live, 0);
}

TEST(SimpleVector, RemovingTheLastReleasesWhatItHeld) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    SimpleVector<UnixSocket::FileDescriptor, 2> v;
    v.push_back(UnixSocket::FileDescriptor(ends[0]));
    v.push_back(UnixSocket::FileDescriptor(ends[1]));
    v.pop_back();
    EXPECT_EQ(fcntl(ends[1], F_GETFD), -1); // closed now, not when the slot is next used
    // The popped slot is left holding an invalid descriptor.
    EXPECT_FALSE(v[1].valid());
    EXPECT_NE(fcntl(ends[0], F_GETFD), -1);
}

TEST(RefVector, VisitsReferencesInTheGivenOrder) {
    int a = 1, b = 2, c = 3;
    RefVector<int, 4> v(b, a);
    v.push_back(c);
    int order = 0;
    for (int& x : v) order = order * 10 + x;
    // Constructor references come first, then pushed ones: b, a, c folds to 213.
    EXPECT_EQ(order, 213);
    v[0] = 20; // a reference, not a copy
    EXPECT_EQ(b, 20);
}

TEST(View, SizeFromBoundsAndFromCount) {
    const char text[] = "abcdef";
    // Equal bounds give a zero-length view.
    View<const char> empty(text, text);
    View<const char> three(text + 1, size_t{3});
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(three.size(), 3u);
    EXPECT_EQ(three[0], 'b');
}

} // namespace
