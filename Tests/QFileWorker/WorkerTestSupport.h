// Helpers of the read worker's tests: a record of the requests the worker
// takes, a gate that holds the worker at a request until a test lets it go,
// and events with bounded waits (a broken worker fails a test, it does not
// hang it).
#pragma once

#include "QFileTestSupport.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace workertest {

using qfiletest::Bytes;

// What the worker took, in order.
struct Taken {
    uint32_t position;
    uint32_t length;
    const uint8_t* destination;
    const uint8_t* base;
    bool waitedOn;
    bool freeWhenDone;
    bool hasEvent;
};

// Installs itself as the worker's take hook for its lifetime. While closed,
// the worker stops at the next request it takes (before reading it) until
// Open(); every request taken is recorded.
class WorkerWatch {
public:
    explicit WorkerWatch(bool closed = false);
    ~WorkerWatch();
    WorkerWatch(const WorkerWatch&) = delete;
    WorkerWatch& operator=(const WorkerWatch&) = delete;

    void Open();
    // Waits until the worker stands at the gate (true) or 20 s have passed.
    bool WaitUntilHeld();
    // A pause the worker makes before each read (slow reads).
    void SetPauseMs(unsigned ms);
    // Called on the worker's thread with each request taken, before its read.
    void SetOnTake(std::function<void(REQUEST*)> onTake);
    std::vector<Taken> Recorded() const;

private:
    static void Hook(REQUEST* request);
    void OnTake(REQUEST* request);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_;
    bool held_ = false;
    unsigned pauseMs_ = 0;
    std::function<void(REQUEST*)> onTake_;
    std::vector<Taken> taken_;
    static WorkerWatch* current_;
};

// A manual-reset event, closed on destruction.
class Event {
public:
    Event();
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    HANDLE get() const { return handle_; }
    bool IsSet() const;
    // True when it is set within 30 s.
    bool Wait() const;

private:
    HANDLE handle_;
};

// The number of requests pending in the worker's list (takes the lock).
size_t PendingCount();
// Waits until at least n requests are pending (true) or 20 s have passed.
bool WaitForPending(size_t n);

}  // namespace workertest
