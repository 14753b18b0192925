/*
 * Lets a test watch the read worker and hold it at a request. WorkerWatch publishes a static hook;
 * on the worker's thread OnTake records the request, waits while the gate is closed, then runs the
 * pause and the test's callback. mutex_ guards what both threads share, and changed_ announces
 * changes of held_ and closed_. The hook finds its watch through current_, so one watch may live
 * at a time. Event and WaitForPending bound the waits of a test.
 */
#include "WorkerTestSupport.h"

#include <chrono>
#include <thread>

namespace workertest {

WorkerWatch* WorkerWatch::current_ = nullptr;

WorkerWatch::WorkerWatch(bool closed) : closed_(closed) {
    // Must precede the hook's publication: Hook ignores a request while current_ is null.
    current_ = this;
    // Published under the file-system lock, which the worker takes before it
    // takes any request.
    QFileLock();
    g_qfileWorkerTakeHook = &WorkerWatch::Hook;
    QFileUnlock();
}

WorkerWatch::~WorkerWatch() {
    // Comes first, because a worker still stopped at the gate would keep its request current and
    // the loop below would never end.
    Open();
    QFileLock();
    g_qfileWorkerTakeHook = nullptr;
    QFileUnlock();
    // A request taken before the hook was cleared may still be inside it:
    // the worker is done with the hook once no request is current.
    for (;;) {
        {
            // The guard's scope closes before the sleep, so the worker can take the lock and
            // finish.
            QFileLockGuard lock;
            if (!g_worker.current) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    current_ = nullptr;
}

void WorkerWatch::Hook(REQUEST* request) {
    if (current_) current_->OnTake(request);
}

void WorkerWatch::OnTake(REQUEST* request) {
    std::unique_lock<std::mutex> lock(mutex_);
    taken_.push_back({request->position, request->length, request->destination, request->base, request->waitedOn != 0,
                      request->freeWhenDone != 0, request->event != nullptr});
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !closed_; });
    unsigned pause = pauseMs_;
    std::function<void(REQUEST*)> onTake = onTake_;
    // The pause and the callback run unlocked on copies, so either thread may call Recorded() or
    // the setters meanwhile without deadlock.
    lock.unlock();
    if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    if (onTake) onTake(request);
    lock.lock();
    held_ = false;
    changed_.notify_all();
}

void WorkerWatch::Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = false;
    changed_.notify_all();
}

bool WorkerWatch::WaitUntilHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return held_; });
}

void WorkerWatch::SetPauseMs(unsigned ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    pauseMs_ = ms;
}

void WorkerWatch::SetOnTake(std::function<void(REQUEST*)> onTake) {
    std::lock_guard<std::mutex> lock(mutex_);
    onTake_ = std::move(onTake);
}

std::vector<Taken> WorkerWatch::Recorded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return taken_;
}

Event::Event() : handle_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
Event::~Event() {
    if (handle_) CloseHandle(handle_);
}
bool Event::IsSet() const { return WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0; }
bool Event::Wait() const { return WaitForSingleObject(handle_, 30000) == WAIT_OBJECT_0; }

size_t PendingCount() {
    QFileLockGuard lock;
    size_t n = 0;
    for (intptr_t o = g_requestList.terminator.next; QLinkIsObject(o); o = reinterpret_cast<REQUEST*>(o)->link.next)
        ++n;
    return n;
}

bool WaitForPending(size_t n) {
    for (int i = 0; i < 20000; ++i) {
        if (PendingCount() >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace workertest
