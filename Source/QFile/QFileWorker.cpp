// The read worker: one background thread per process that performs the reads
// of archives opened for background reading and the asynchronous reads of
// plain disk files (those with a request record).
//
// A read is cut into pieces of QFILE_WORKER_PIECE bytes, each queued as a
// REQUEST in g_requestList. After every piece the worker chooses anew:
//  - a read whose caller waits counts as due within QFILE_WORKER_URGENT_MS,
//    and the most urgent request is taken when it is due within that time,
//    so a waited-on read waits for at most one piece of earlier work;
//  - otherwise the requests are taken in an order that sweeps forward through
//    the host file of the archive read last (a step back of one sector is
//    allowed), and moves to another archive only when that one has nothing.
// Only the first pending piece of a read is eligible, so pieces keep their
// order.
//
// Locks: the pending list, the current request, the worker's memory and the
// requests' bookkeeping are under the file-system lock. The worker reads
// without it; the I/O lock of the archive (or of the disk file) keeps its read
// apart from any other read of the same host file. A waiting caller leaves the
// file-system lock while it waits.
#include "QFile/QFileInternal.h"

WORKERSTATE g_worker;
void (*g_qfileWorkerTakeHook)(REQUEST* request) = nullptr;

// The count that a waiting caller keeps of its whole read, on its own stack:
// the bytes delivered without a gap from the read's start. A short piece ends
// the count; the pieces after it may still read bytes, but those do not join
// onto what came before.
struct READTALLY {
    uint32_t delivered;
    uint32_t broken;   // a piece came back short
    uint32_t corrupt;  // the KxaDamage of a damaged offset table that cut a piece short, or 0
};

namespace {

// Where a request's bytes lie in its host file, roughly: compressed data is
// taken to be half the size of what it decodes to.
uint32_t SortKey(const FILEREC* file, uint32_t position) {
    if (!file->archive) return position;
    return position / 2 + file->block->offset;
}

// Seek-order scores (ChooseRequest): the request with the smallest is taken,
// the later one on equal scores.
//
// A request of the archive read last scores its distance ahead of where the
// sweep stands, one sector before the last sort key. One behind that point
// waits for the next sweep: it scores its own sort key plus kBehindPenalty,
// which puts it after every request of the archive that lies less than
// 0x8000000 bytes (128 MiB) plus its own sort key ahead of the sweep: in
// practice after all of them, in an archive smaller than that.
constexpr uint32_t kBehindPenalty = 0x8000000u;
// A request of any other archive (a plain disk file counting as the archive
// "none") scores one below the largest score. The scores of the archive read
// last stay below it (a forward distance reaches 0xFFFFFFFF only for sort key
// 0xFFFFFFFF with the sweep at 0; a penalised one wraps round only for a sort
// key within 128 MiB of the top), so the worker moves to another archive only
// when the last one has nothing eligible, and among the other archives'
// requests, which all score alike, the one queued last is taken.
constexpr uint32_t kOtherArchiveScore = 0xFFFFFFFEu;

inline bool StopRequested(LONG generation) { return InterlockedExchangeAdd(&g_worker.generation, 0) != generation; }

// Takes the chosen request off the list; it becomes the current one and the
// reference point of the next seek-order choice. Under the lock.
void TakeRequest(REQUEST* request) {
    g_worker.current = request;
    g_worker.lastArchive = request->file->archive;
    g_worker.lastSortKey = request->sortKey;
    QLinkUnlink(&request->link);
}

// Completes a request after its read. Under the lock.
void FinishRequest(REQUEST* request, uint32_t corrupt) {
    if (READTALLY* tally = request->tally) {
        if (!tally->broken) {
            tally->delivered += request->result;
            if (request->result < request->length) tally->broken = 1;
        }
        if (corrupt) tally->corrupt = corrupt;
    }
    if (g_worker.current == request) g_worker.current = nullptr;
    if (request->freeWhenDone) ReleaseRequest(request);
}

DWORD WINAPI WorkerThread(LPVOID parameter) {
    const LONG generation = (LONG)(intptr_t)parameter;
    while (!StopRequested(generation)) {
        REQUEST* request;
        HANDLE wake;
        void (*hook)(REQUEST*);
        {
            QFileLockGuard lock;
            request = ChooseRequest(GetTickCount());
            if (request) TakeRequest(request);
            wake = g_worker.wakeEvent;
            hook = g_qfileWorkerTakeHook;
        }
        if (!request) {
            WaitForSingleObject(wake, QFILE_WORKER_IDLE_MS);
            continue;
        }
        if (hook) hook(request);

        uint32_t corrupt = 0;
        request->result = ReadFileAt(request->file, request->position, request->destination, request->length, &corrupt);

        // The waiting caller may free the request and close the event as soon
        // as it is signalled.
        HANDLE event = request->event;
        {
            QFileLockGuard lock;
            FinishRequest(request, corrupt);
        }
        if (event) SetEvent(event);
    }
    return 0;
}

// Releases every pending request without signalling it. Under the lock.
void ReleasePending() {
    while (QLinkIsObject(g_requestList.terminator.next))
        ReleaseRequest(reinterpret_cast<REQUEST*>(g_requestList.terminator.next));
}

// Tells the worker to stop, rouses it and waits up to the stop time for it to
// end; then forgets it. True when it ended.
bool StopThread() {
    HANDLE thread;
    HANDLE wake;
    {
        QFileLockGuard lock;
        thread = g_worker.thread;
        wake = g_worker.wakeEvent;
    }
    if (!thread) return true;
    InterlockedIncrement(&g_worker.generation);
    SetEvent(wake);
    bool ended = WaitForSingleObject(thread, QFILE_WORKER_STOP_MS) == WAIT_OBJECT_0;
    QFileLockGuard lock;
    CloseHandle(wake);
    CloseHandle(thread);
    g_worker.thread = nullptr;
    g_worker.wakeEvent = nullptr;
    return ended;
}

}  // namespace

void StartWorker(void) {
    if (g_worker.thread) return;
    if (!g_worker.wakeEvent) {
        g_worker.wakeEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (!g_worker.wakeEvent) return;
    }
    DWORD id = 0;
    LPVOID generation = (LPVOID)(intptr_t)InterlockedExchangeAdd(&g_worker.generation, 0);
    g_worker.thread = CreateThread(nullptr, 0, WorkerThread, generation, 0, &id);
    if (g_worker.thread) SetThreadPriority(g_worker.thread, THREAD_PRIORITY_ABOVE_NORMAL);
}

REQUEST* QueueRequest(const REQUESTARGS& args) {
    if (!args.destination) {
        QErrSetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    REQUEST* request;
    HANDLE wakeEvent;
    {
        QFileLockGuard lock;
        request = static_cast<REQUEST*>(QMemAlloc(sizeof(REQUEST), QFILE_REQUEST_TAG, QERR_KIND_OBJECT, QMEM_ZEROINIT));
        QListInsert(&g_requestList, request, QLIST_BEFORE, nullptr);
        request->event = args.event;
        request->file = args.file;
        request->position = args.position;
        request->sortKey = SortKey(args.file, args.position);
        request->dueTime = GetTickCount() + args.delay;
        request->waitedOn = args.waitedOn ? 1 : 0;
        request->destination = static_cast<uint8_t*>(args.destination);
        request->base = static_cast<uint8_t*>(args.base);
        request->length = args.length;
        request->freeWhenDone = args.freeWhenDone ? 1 : 0;
        request->tally = args.tally;
        ++args.file->refCount;
        wakeEvent = g_worker.wakeEvent;
    }
    if (args.wake && wakeEvent) SetEvent(wakeEvent);
    return request;
}

REQUEST* ChooseRequest(uint32_t now) {
    REQUEST* urgent = nullptr;
    int32_t urgency = 0;
    REQUEST* ordered = nullptr;
    uint32_t bestScore = 0;
    const uint8_t* previousBase = nullptr;
    bool first = true;
    for (intptr_t o = g_requestList.terminator.next; QLinkIsObject(o); o = reinterpret_cast<REQUEST*>(o)->link.next) {
        REQUEST* request = reinterpret_cast<REQUEST*>(o);
        const uint8_t* base = request->base;
        bool follows = !first && base && base == previousBase;
        previousBase = base;
        first = false;
        // A later piece of a read whose earlier piece is still pending.
        if (follows) continue;

        int32_t left = (int32_t)(request->dueTime - now);
        if (request->waitedOn && left > QFILE_WORKER_URGENT_MS) left = QFILE_WORKER_URGENT_MS;
        if (!urgent || left < urgency) {
            urgent = request;
            urgency = left;
        }

        // Forward from one sector before the last sort key of the same
        // archive; whatever lies further back waits for the next sweep, and
        // other archives come last.
        ARCHIVEREC* archive = request->file->archive;
        uint32_t score;
        if (archive != g_worker.lastArchive) {
            score = kOtherArchiveScore;
        } else {
            uint32_t from = 0;
            uint32_t last = g_worker.lastSortKey;
            if (archive && last > archive->sectorSize) from = last - archive->sectorSize;
            score = request->sortKey >= from ? request->sortKey - from : request->sortKey + kBehindPenalty;
        }
        if (!ordered || score <= bestScore) {
            ordered = request;
            bestScore = score;
        }
    }
    if (urgent && urgency <= QFILE_WORKER_URGENT_MS) return urgent;
    return ordered;
}

void ReleaseRequest(REQUEST* request) {
    FILEREC* file = request->file;
    QLinkUnlink(&request->link);
    QMemFree(request, QFILE_REQUEST_TAG, QERR_KIND_OBJECT, 0);
    ReleaseFile(file);
}

bool ReadThroughWorker(FILEREC* file, uint32_t position, void* target, uint32_t length, LPOVERLAPPED request,
                       uint32_t* got, uint32_t* corrupt) {
    *got = 0;
    *corrupt = 0;
    StartWorker();
    HANDLE done = request ? request->hEvent : nullptr;
    if (g_worker.thread && !request) done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!g_worker.thread || (!request && !done)) {
        // No worker (or no event to wait on) could be had: the read is done
        // here, on the caller's thread, as a waited-on read would be.
        *got = ReadFileAt(file, position, target, length, corrupt);
        if (done) SetEvent(done);
        if (!request) ++file->refCount;
        return true;
    }

    uint8_t* destination = static_cast<uint8_t*>(target);
    uint32_t pieces = length ? (length - 1) / QFILE_WORKER_PIECE + 1 : 1;
    READTALLY tally = {};
    REQUEST* last = nullptr;
    for (uint32_t i = 0; i < pieces; ++i) {
        uint32_t offset = i * QFILE_WORKER_PIECE;
        uint32_t size = length - offset < QFILE_WORKER_PIECE ? length - offset : QFILE_WORKER_PIECE;
        bool isLast = i + 1 == pieces;
        last = QueueRequest({
            .file = file,
            .position = position + offset,
            .destination = destination + offset,
            .base = destination,
            .length = size,
            .delay = QFILE_WORKER_DELAY,
            .waitedOn = !request,
            .event = isLast ? done : nullptr,
            .freeWhenDone = !isLast || request,  // the waiting caller frees the last piece of its read
            .wake = isLast,
            .tally = request ? nullptr : &tally,
        });
    }
    if (request) return true;

    QFileUnlock();
    WaitForSingleObject(done, INFINITE);
    QFileLock();
    CloseHandle(done);
    *got = tally.delivered;
    *corrupt = tally.corrupt;
    // The last piece's reference on the file passes to the caller.
    QLinkUnlink(&last->link);
    QMemFree(last, QFILE_REQUEST_TAG, QERR_KIND_OBJECT, 0);
    return true;
}

void DrainWorker(void) {
    for (;;) {
        HANDLE thread;
        {
            QFileLockGuard lock;
            thread = g_worker.thread;
            bool busy = g_worker.current || QLinkIsObject(g_requestList.terminator.next);
            if (!thread || !busy) return;
        }
        // The thread ending (or a failed wait) also ends the drain.
        if (WaitForSingleObject(thread, 10) != WAIT_TIMEOUT) return;
    }
}

void StopWorker(void) {
    bool ended = StopThread();
    QFileLockGuard lock;
    // A worker that outlived the stop wait is still reading its current
    // request: that one stays its own, and it completes and releases it as
    // after any read, then sees that it is to stop.
    if (ended && g_worker.current) {
        ReleaseRequest(g_worker.current);
        g_worker.current = nullptr;
    }
    ReleasePending();
}

void StopWorkerAtExit(void) { StopThread(); }
