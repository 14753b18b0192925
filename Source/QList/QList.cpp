// Intrusive doubly linked rings.
//
// Each object carries a QLink at the list's link offset. The ring closes
// through the list's terminator, a QLink of its own. A link's `next` holds
// either the address of the next object, which is even, or the complement of
// the terminator's address, which is odd (links are pointer-aligned): so the
// end of a walk is seen without knowing the list. The sign would not do: in a
// large-address-aware 32-bit program objects above 2 GB are negative and the
// complement of a terminator there is positive. `prevLink` always holds the
// previous link (an object's or the terminator).
//
// Nothing here allocates or locks; the owner of a list serialises access.
#include "Quarry.h"

namespace {

// NextLink's offset for "find it from the neighbours": a link being unlinked
// does not know its list.
constexpr int32_t kOffsetFromNeighbours = -1;

inline QLink* LinkAt(void* object, int32_t linkOffset) {
    return reinterpret_cast<QLink*>(static_cast<char*>(object) + linkOffset);
}

inline QLink* Complemented(intptr_t next) { return reinterpret_cast<QLink*>(~next); }

}  // namespace

void QListInit(QList* list) {
    list->linkOffset = 0;
    list->terminator.prevLink = &list->terminator;
    list->terminator.next = ~reinterpret_cast<intptr_t>(&list->terminator);
}

// With a negative offset the link's place inside its object is found from the
// previous link, whose `next` designates this link's object. That works from
// any object's link; the next object is assumed to keep its link at the same
// offset.
QLink* NextLink(QLink* link, int32_t linkOffset) {
    if (!QLinkIsObject(link->next)) return Complemented(link->next);
    intptr_t offset = linkOffset;
    if (offset < 0) offset = reinterpret_cast<intptr_t>(link) - link->prevLink->next;
    return reinterpret_cast<QLink*>(link->next + offset);
}

void QLinkUnlink(QLink* link) {
    if (!link->prevLink) return;
    QLink* following = NextLink(link, kOffsetFromNeighbours);
    following->prevLink = link->prevLink;
    link->prevLink->next = link->next;
    link->prevLink = nullptr;
    link->next = 0;
}

// QLIST_AFTER links the object after the reference, any other value before it;
// a null reference stands for the terminator (after it: first; before it:
// last). The list's own offset locates the links, so it must not be negative.
void QListInsert(QList* list, void* object, int where, void* reference) {
    // An object placed relative to itself stays where it is.
    if (object == reference) return;
    QLink* link = LinkAt(object, list->linkOffset);
    if (link->prevLink) QLinkUnlink(link);
    QLink* ref = reference ? LinkAt(reference, list->linkOffset) : &list->terminator;
    if (where == QLIST_AFTER) {
        link->prevLink = ref;
        link->next = ref->next;
        NextLink(ref, list->linkOffset)->prevLink = link;
        ref->next = reinterpret_cast<intptr_t>(object);
    } else {
        QLink* previous = ref->prevLink;
        link->prevLink = previous;
        link->next = previous->next;
        previous->next = reinterpret_cast<intptr_t>(object);
        ref->prevLink = link;
    }
}

// The objects are only unlinked; their owners free them.
void QListClear(QList* list) {
    while (QLinkIsObject(list->terminator.next))
        QLinkUnlink(LinkAt(reinterpret_cast<void*>(list->terminator.next), list->linkOffset));
    QLinkUnlink(&list->terminator);
}
