// Intrusive lists: order of insertion, moving, unlinking, clearing, walking with
// a link that is not the first member, and the ring's invariants after every
// change.
#include "Quarry.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace {

struct Item {
    QLink link;
    char id;
};

// An object whose link is not its first member.
struct OffsetItem {
    double payload;
    char id;
    QLink link;
};

QLink* LinkOf(const QList& list, void* object) {
    return reinterpret_cast<QLink*>(static_cast<char*>(object) + list.linkOffset);
}

// The owners' open-coded walk: the ids in order.
template <typename T>
std::string Walk(const QList& list) {
    std::string ids;
    for (intptr_t o = list.terminator.next; QLinkIsObject(o); o = LinkOf(list, reinterpret_cast<void*>(o))->next)
        ids += reinterpret_cast<T*>(o)->id;
    return ids;
}

// Checks the ring both ways: each link's prevLink designates the link before,
// the previous link's next designates the object, and the walk ends at the
// terminator, whose prevLink is the last link.
template <typename T>
void ExpectRing(QList& list) {
    QLink* previous = &list.terminator;
    intptr_t o = list.terminator.next;
    for (size_t steps = 0; QLinkIsObject(o); ++steps) {
        ASSERT_LT(steps, 1000u) << "ring does not close";
        QLink* link = LinkOf(list, reinterpret_cast<void*>(o));
        EXPECT_EQ(link->prevLink, previous);
        EXPECT_EQ(previous->next, o);
        previous = link;
        o = link->next;
    }
    EXPECT_EQ(o, ~reinterpret_cast<intptr_t>(&list.terminator)) << "end marker must be the terminator's complement";
    EXPECT_EQ(list.terminator.prevLink, previous);
}

void ExpectEmptyState(QList& list) {
    EXPECT_EQ(list.terminator.prevLink, &list.terminator);
    EXPECT_EQ(list.terminator.next, ~reinterpret_cast<intptr_t>(&list.terminator));
}

class QListTest : public ::testing::Test {
protected:
    void SetUp() override {
        QListInit(&list);
        for (int i = 0; i < 5; ++i) items[i] = Item{{nullptr, 0}, static_cast<char>('A' + i)};
    }
    void TearDown() override { QListClear(&list); }
    QList list;
    Item items[5];
    Item& A = items[0];
    Item& B = items[1];
    Item& C = items[2];
    Item& D = items[3];
};

}  // namespace

TEST_F(QListTest, ANewListIsEmptyAndClearingItZeroesTheTerminator) {
    EXPECT_EQ(list.linkOffset, 0);
    ExpectEmptyState(list);
    EXPECT_EQ(Walk<Item>(list), "");
    QListClear(&list);
    EXPECT_EQ(list.terminator.prevLink, nullptr);
    EXPECT_EQ(list.terminator.next, 0);
    EXPECT_EQ(Walk<Item>(list), "");
}

TEST_F(QListTest, InsertingAtTheEnds) {
    struct Case {
        int where;
        const char* order;
    };
    // 1 puts each object after the terminator (first); any other value before
    // it (last).
    const Case cases[] = {{1, "CBA"}, {2, "ABC"}, {0, "ABC"}, {-7, "ABC"}};
    for (const Case& c : cases) {
        QListInit(&list);
        QListInsert(&list, &A, c.where, nullptr);
        QListInsert(&list, &B, c.where, nullptr);
        QListInsert(&list, &C, c.where, nullptr);
        EXPECT_EQ(Walk<Item>(list), c.order) << "where " << c.where;
        ExpectRing<Item>(list);
        QListClear(&list);
    }
}

TEST_F(QListTest, InsertingBesideAReference) {
    QListInsert(&list, &A, QLIST_BEFORE, nullptr);
    QListInsert(&list, &C, QLIST_BEFORE, nullptr);
    QListInsert(&list, &B, QLIST_AFTER, &A);   // after A
    QListInsert(&list, &D, QLIST_BEFORE, &A);  // before A, so first
    EXPECT_EQ(Walk<Item>(list), "DABC");
    ExpectRing<Item>(list);
    QListInsert(&list, &items[4], QLIST_AFTER, &C);  // after the last one
    EXPECT_EQ(Walk<Item>(list), "DABCE");
    ExpectRing<Item>(list);
}

TEST_F(QListTest, InsertingALinkedObjectMovesIt) {
    QListInsert(&list, &A, QLIST_BEFORE, nullptr);
    QListInsert(&list, &B, QLIST_BEFORE, nullptr);
    QListInsert(&list, &C, QLIST_BEFORE, nullptr);
    QListInsert(&list, &A, QLIST_BEFORE, nullptr);
    EXPECT_EQ(Walk<Item>(list), "BCA");
    ExpectRing<Item>(list);
    QListInsert(&list, &C, QLIST_AFTER, nullptr);
    EXPECT_EQ(Walk<Item>(list), "CBA");
    ExpectRing<Item>(list);
    QListInsert(&list, &B, QLIST_AFTER, &A);
    EXPECT_EQ(Walk<Item>(list), "CAB");
    ExpectRing<Item>(list);

    // Into another list: it leaves the first.
    QList other;
    QListInit(&other);
    QListInsert(&other, &A, QLIST_BEFORE, nullptr);
    EXPECT_EQ(Walk<Item>(list), "CB");
    EXPECT_EQ(Walk<Item>(other), "A");
    ExpectRing<Item>(list);
    ExpectRing<Item>(other);
    QListClear(&other);
}

TEST_F(QListTest, InsertingAnObjectBesideItselfChangesNothing) {
    QListInsert(&list, &A, QLIST_BEFORE, nullptr);
    QListInsert(&list, &B, QLIST_BEFORE, nullptr);
    QListInsert(&list, &A, QLIST_AFTER, &A);
    QListInsert(&list, &B, QLIST_BEFORE, &B);
    EXPECT_EQ(Walk<Item>(list), "AB");
    ExpectRing<Item>(list);
}

TEST_F(QListTest, Unlinking) {
    // An object in no list: nothing changes.
    QLinkUnlink(&D.link);
    EXPECT_EQ(D.link.prevLink, nullptr);
    EXPECT_EQ(D.link.next, 0);

    QListInsert(&list, &A, QLIST_BEFORE, nullptr);
    QListInsert(&list, &B, QLIST_BEFORE, nullptr);
    QListInsert(&list, &C, QLIST_BEFORE, nullptr);
    struct Step {
        Item* item;
        const char* left;
    };
    const Step steps[] = {{&B, "AC"}, {&B, "AC"}, {&C, "A"}, {&A, ""}};
    for (const Step& s : steps) {
        QLinkUnlink(&s.item->link);
        EXPECT_EQ(s.item->link.prevLink, nullptr);
        EXPECT_EQ(s.item->link.next, 0);
        EXPECT_EQ(Walk<Item>(list), s.left);
        ExpectRing<Item>(list);
    }
    // The last one gone: the state QListInit makes.
    ExpectEmptyState(list);
}

TEST_F(QListTest, ClearingUnlinksEveryObject) {
    for (Item& item : items) QListInsert(&list, &item, QLIST_BEFORE, nullptr);
    QListClear(&list);
    for (Item& item : items) {
        EXPECT_EQ(item.link.prevLink, nullptr);
        EXPECT_EQ(item.link.next, 0);
    }
    EXPECT_EQ(list.terminator.prevLink, nullptr);
    EXPECT_EQ(list.terminator.next, 0);
    // A cleared list can be set up and used again.
    QListInit(&list);
    QListInsert(&list, &B, QLIST_BEFORE, nullptr);
    EXPECT_EQ(Walk<Item>(list), "B");
}

TEST(QList, ALinkInsideTheObjectWorksWithTheListsOffsetAndWithTheNeighbours) {
    QList list;
    QListInit(&list);
    list.linkOffset = static_cast<int32_t>(offsetof(OffsetItem, link));
    OffsetItem items[3] = {{1.0, 'x', {nullptr, 0}}, {2.0, 'y', {nullptr, 0}}, {3.0, 'z', {nullptr, 0}}};
    QListInsert(&list, &items[2], QLIST_AFTER, nullptr);
    QListInsert(&list, &items[0], QLIST_AFTER, nullptr);
    QListInsert(&list, &items[1], QLIST_AFTER, &items[0]);
    EXPECT_EQ(Walk<OffsetItem>(list), "xyz");
    ExpectRing<OffsetItem>(list);

    // NextLink with the list's offset, and with -1 (the offset found from the
    // previous link), walks the same links and ends at the terminator.
    for (int32_t offset : {list.linkOffset, -1}) {
        EXPECT_EQ(NextLink(&items[0].link, offset), &items[1].link) << offset;
        EXPECT_EQ(NextLink(&items[1].link, offset), &items[2].link) << offset;
        EXPECT_EQ(NextLink(&items[2].link, offset), &list.terminator) << offset;
    }
    EXPECT_EQ(NextLink(&list.terminator, list.linkOffset), &items[0].link);

    QLinkUnlink(&items[1].link);
    EXPECT_EQ(Walk<OffsetItem>(list), "xz");
    ExpectRing<OffsetItem>(list);
    QListClear(&list);
    for (OffsetItem& item : items) EXPECT_EQ(item.link.prevLink, nullptr);
    EXPECT_EQ(items[0].payload, 1.0);
    EXPECT_EQ(items[2].id, 'z');
}

TEST(QList, NextLinkOfAnEmptyListsTerminatorIsTheTerminator) {
    QList list;
    QListInit(&list);
    EXPECT_EQ(NextLink(&list.terminator, 0), &list.terminator);
    EXPECT_EQ(NextLink(&list.terminator, -1), &list.terminator);
}

// Objects and a terminator where the library keeps its own: in blocks of the
// memory manager, and beside them a process-wide terminator in the image. In
// the run with every address below 2 GB taken (test_qlist_high_addresses), a
// 32-bit program has them above 2 GB, negative as signed integers.
TEST(QList, ObjectsAndTerminatorsAnywhereInTheAddressSpace) {
    QList* list = static_cast<QList*>(QMemAlloc(sizeof(QList), "QListTest", __LINE__, 0));
    Item* items = static_cast<Item*>(QMemAlloc(3 * sizeof(Item), "QListTest", __LINE__, 0));
    for (int i = 0; i < 3; ++i) items[i] = Item{{nullptr, 0}, static_cast<char>('X' + i)};
    static QStaticList imageList;
    for (QList* l : {list, &imageList.list}) {
        SCOPED_TRACE(l == list ? "list in managed memory" : "list in the image");
        if (l == list) QListInit(l);
        EXPECT_FALSE(QLinkIsObject(l->terminator.next));
        QListInsert(l, &items[0], QLIST_BEFORE, nullptr);
        QListInsert(l, &items[2], QLIST_BEFORE, nullptr);
        QListInsert(l, &items[1], QLIST_AFTER, &items[0]);
        EXPECT_EQ(Walk<Item>(*l), "XYZ");
        ExpectRing<Item>(*l);
        QLinkUnlink(&items[1].link);
        EXPECT_EQ(Walk<Item>(*l), "XZ");
        QLinkUnlink(&items[2].link);
        QLinkUnlink(&items[0].link);
        ExpectEmptyState(*l);
    }
    QListInsert(list, &items[0], QLIST_BEFORE, nullptr);
    QListClear(list);
    EXPECT_EQ(items[0].link.next, 0);
    QMemFree(items, "QListTest", __LINE__, 0);
    QMemFree(list, "QListTest", __LINE__, 0);
}

namespace {
// A process-wide list: empty before any test runs.
QStaticList gStaticList;
}  // namespace

TEST(QStaticList, IsEmptyBeforeTheEntryFunctionAndUsable) {
    ExpectEmptyState(gStaticList.list);
    Item item{{nullptr, 0}, 'S'};
    QListInsert(&gStaticList.list, &item, QLIST_BEFORE, nullptr);
    EXPECT_EQ(Walk<Item>(gStaticList.list), "S");
    QLinkUnlink(&item.link);
    ExpectEmptyState(gStaticList.list);
}
