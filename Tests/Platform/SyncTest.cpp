// Synchronisation: the file-system lock and the other critical sections, the
// busy counter, the read worker's events and thread, the instance guard's
// named events.
#include "PlatformTest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace platform_test;

namespace {

// ---- Critical sections and interlocked operations ---------------------------

struct Counted {
    // The test initialises the section before it starts a thread and deletes it after the last one
    // has ended.
    CRITICAL_SECTION lock;
    // A plain variable on purpose: only `lock` protects it, so a failure to exclude shows as lost
    // increments in the total.
    long value = 0;
    HANDLE probeDone = nullptr;
    BOOL probeResult = FALSE;
};

// Adds 20000 to the shared value, entering twice for each step. The section becomes free only
// after as many leaves as enters, so both are needed before another thread gets in.
DWORD WINAPI AddUnderLock(LPVOID parameter) {
    Counted* counted = static_cast<Counted*>(parameter);
    for (int i = 0; i < 20000; ++i) {
        EnterCriticalSection(&counted->lock);
        EnterCriticalSection(&counted->lock);  // recursion, as nested library calls do
        ++counted->value;
        LeaveCriticalSection(&counted->lock);
        LeaveCriticalSection(&counted->lock);
    }
    return 0;
}

// Runs on a thread of its own because the owner of a section can enter it again at will. When the
// attempt succeeds, the same thread has to leave again: a section is left by the thread that
// entered it.
DWORD WINAPI TryFromOtherThread(LPVOID parameter) {
    Counted* counted = static_cast<Counted*>(parameter);
    counted->probeResult = TryEnterCriticalSection(&counted->lock);
    if (counted->probeResult) LeaveCriticalSection(&counted->lock);
    return 0;
}

// Waits for the probe to end before it reads `probeResult`, so that field needs no lock of its
// own.
BOOL TryOnOtherThread(Counted* counted) {
    Handle thread(CreateThread(nullptr, 0, TryFromOtherThread, counted, 0, nullptr));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread.get(), 10000));
    return counted->probeResult;
}

TEST(PlatformSync, CriticalSectionIsRecursiveAndExclusive) {
    Counted counted;
    InitializeCriticalSection(&counted.lock);
    EnterCriticalSection(&counted.lock);
    EXPECT_TRUE(TryEnterCriticalSection(&counted.lock));  // the owner enters again
    // One entry from EnterCriticalSection and one from the successful try.
    EXPECT_EQ(2, counted.lock.RecursionCount);
    // The field has the type HANDLE but holds the owner's thread id, so the id is widened to
    // pointer size before the cast.
    EXPECT_EQ(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentThreadId())), counted.lock.OwningThread);
    EXPECT_FALSE(TryOnOtherThread(&counted));
    LeaveCriticalSection(&counted.lock);
    EXPECT_FALSE(TryOnOtherThread(&counted));  // entered twice, left once
    LeaveCriticalSection(&counted.lock);
    EXPECT_EQ(nullptr, counted.lock.OwningThread);
    EXPECT_TRUE(TryOnOtherThread(&counted));

    const int kThreads = 4;
    HANDLE threads[kThreads];
    for (HANDLE& thread : threads) thread = CreateThread(nullptr, 0, AddUnderLock, &counted, 0, nullptr);
    for (HANDLE thread : threads) {
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 60000));
        CloseHandle(thread);
    }
    // 4 threads with 20000 steps make 80000; a smaller total means two threads were inside at
    // once.
    EXPECT_EQ(kThreads * 20000L, counted.value);
    DeleteCriticalSection(&counted.lock);
}

// Each thread adds 100000 and takes away 50000, a net of 50000, so four threads leave 200000 if no
// update is lost.
DWORD WINAPI IncrementMany(LPVOID parameter) {
    LONG volatile* value = static_cast<LONG volatile*>(parameter);
    for (int i = 0; i < 100000; ++i) InterlockedIncrement(value);
    for (int i = 0; i < 50000; ++i) InterlockedDecrement(value);
    return 0;
}

TEST(PlatformSync, InterlockedOperations) {
    LONG volatile value = 5;
    // Increment and decrement return the new value; the exchange calls below return the old one.
    // Thus the exchange gives 5 and leaves 9, and adding -4 gives 9 and leaves 5.
    EXPECT_EQ(6, InterlockedIncrement(&value));
    EXPECT_EQ(5, InterlockedDecrement(&value));
    EXPECT_EQ(5, InterlockedExchange(&value, 9));
    EXPECT_EQ(9, InterlockedExchangeAdd(&value, -4));
    EXPECT_EQ(5, value);
    // The comparand is the last argument: 4 is not the current 5, so the 7 is not stored, and the
    // result 5 tells the caller so.
    EXPECT_EQ(5, InterlockedCompareExchange(&value, 7, 4));  // no match: unchanged
    EXPECT_EQ(5, value);
    EXPECT_EQ(5, InterlockedCompareExchange(&value, 7, 5));
    EXPECT_EQ(7, value);
    value = 0x7FFFFFFF;
    EXPECT_EQ((LONG)0x80000000, InterlockedIncrement(&value));  // wraps as a 32-bit LONG

    // The error report's busy counter: only the caller that makes it 1 writes.
    LONG volatile busy = 0;
    EXPECT_EQ(1, InterlockedIncrement(&busy));
    // A second caller gets 2 and knows that a report is already being written. Its decrement
    // brings the counter back to 1, which still belongs to the first.
    EXPECT_EQ(2, InterlockedIncrement(&busy));
    EXPECT_EQ(1, InterlockedDecrement(&busy));

    LONG volatile shared = 0;
    HANDLE threads[4];
    // A thread parameter cannot be volatile, so the cast drops the qualifier and IncrementMany
    // puts it back.
    for (HANDLE& thread : threads) thread = CreateThread(nullptr, 0, IncrementMany, (LPVOID)&shared, 0, nullptr);
    for (HANDLE thread : threads) {
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 60000));
        CloseHandle(thread);
    }
    EXPECT_EQ(4 * 50000, shared);
}

// ---- Unnamed events -----------------------------------------------------------

DWORD WINAPI ReturnZero(LPVOID) { return 0; }

TEST(PlatformSync, AutoAndManualResetEvents) {
    // The second argument selects manual reset, the third the initial state: this event resets
    // itself and starts unset.
    Handle automatic(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    ASSERT_NE(nullptr, automatic.get());
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(automatic.get(), 0));
    EXPECT_TRUE(SetEvent(automatic.get()));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(automatic.get(), 0));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(automatic.get(), 0));  // the wait reset it
    // No one waits between the set and the reset, so the signal is simply taken back and the next
    // wait times out.
    EXPECT_TRUE(SetEvent(automatic.get()));
    EXPECT_TRUE(ResetEvent(automatic.get()));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(automatic.get(), 0));

    Handle manual(CreateEventA(nullptr, TRUE, TRUE, nullptr));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(manual.get(), 0));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(manual.get(), 0));  // stays set
    EXPECT_TRUE(ResetEvent(manual.get()));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(manual.get(), 0));

    // The time-out is real: a wait that times out has waited.
    DWORD start = GetTickCount();
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(manual.get(), 120));
    // The unsigned difference stays right even when the tick counter wraps between the two
    // readings.
    EXPECT_GE(GetTickCount() - start, 100u);  // with room for the tick's granularity

    // A thread handle is valid but of the wrong kind, and SetEvent must refuse it with code 6
    // whether or not the thread has ended.
    Handle thread(CreateThread(nullptr, 0, ReturnZero, nullptr, 0, nullptr));
    SetLastError(kUntouched);
    EXPECT_FALSE(SetEvent(thread.get()));
    EXPECT_EQ(kInvalidHandle, (DWORD)GetLastError());
}

struct Waiters {
    // Has no default: the test stores the event before it starts a thread that waits on it.
    HANDLE event;
    LONG volatile woken = 0;
};

// The limit of 20 seconds lets the thread end even if its signal never comes. Only a real wake is
// counted, and the result of the wait becomes the exit code.
DWORD WINAPI WaitAndCount(LPVOID parameter) {
    Waiters* waiters = static_cast<Waiters*>(parameter);
    DWORD result = WaitForSingleObject(waiters->event, 20000);
    if (result == WAIT_OBJECT_0) InterlockedIncrement(&waiters->woken);
    return result;
}

// An interlocked read: the counters are written by interlocked operations.
LONG Read(LONG volatile* value) { return InterlockedCompareExchange(value, 0, 0); }

// Polls for at most 2000 times 5 ms, about 10 seconds, which is less than the waiters' own limit.
// It wants the exact value: if both waiters wake where one was wanted, the count can pass 1 and
// the answer is false.
bool WaitUntil(LONG volatile* value, LONG wanted) {
    for (int i = 0; i < 2000 && Read(value) != wanted; ++i) Sleep(5);
    return Read(value) == wanted;
}

TEST(PlatformSync, SetEventWakesWaiters) {
    // An auto-reset event lets one waiter through per signal.
    Waiters automatic;
    automatic.event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE first = CreateThread(nullptr, 0, WaitAndCount, &automatic, 0, nullptr);
    HANDLE second = CreateThread(nullptr, 0, WaitAndCount, &automatic, 0, nullptr);
    // Gives both threads time to reach their wait, so that the signal meets two waiters.
    Sleep(50);
    EXPECT_EQ(0, Read(&automatic.woken));
    SetEvent(automatic.event);
    EXPECT_TRUE(WaitUntil(&automatic.woken, 1));
    // A second waiter released by mistake gets time to show itself before the count is read again.
    Sleep(100);
    EXPECT_EQ(1, Read(&automatic.woken));
    // Sent only after the first signal has been used up. An auto-reset event holds at most one, so
    // two sets in a row could merge and release a single waiter.
    SetEvent(automatic.event);
    EXPECT_TRUE(WaitUntil(&automatic.woken, 2));
    for (HANDLE thread : {first, second}) {
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 20000));
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(thread, &code));
        EXPECT_EQ(WAIT_OBJECT_0, code);
        CloseHandle(thread);
    }
    // Closed last, when neither thread can still be waiting on it.
    CloseHandle(automatic.event);

    // A manual-reset event lets them all through.
    Waiters manual;
    manual.event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::vector<HANDLE> threads;
    for (int i = 0; i < 3; ++i) threads.push_back(CreateThread(nullptr, 0, WaitAndCount, &manual, 0, nullptr));
    Sleep(50);
    // One signal has to release all three. The event stays set, so a thread that reaches its wait
    // late passes as well.
    SetEvent(manual.event);
    EXPECT_TRUE(WaitUntil(&manual.woken, 3));
    for (HANDLE thread : threads) {
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 20000));
        CloseHandle(thread);
    }
    CloseHandle(manual.event);
}

// ---- Threads --------------------------------------------------------------------

struct Gate {
    // The worker sets this after it has filled in the fields below. The test waits for it before
    // reading them, and that order takes the place of a lock.
    HANDLE started;
    HANDLE go;
    DWORD threadId = 0;
    int priority = 0;
};

// Records its id and priority, reports, and then holds until `go` is set, so the test can examine
// a thread that is certain to be running. The 42 is the exit code read at the end.
DWORD WINAPI GatedWorker(LPVOID parameter) {
    Gate* gate = static_cast<Gate*>(parameter);
    gate->threadId = GetCurrentThreadId();
    gate->priority = GetThreadPriority(GetCurrentThread());
    SetEvent(gate->started);
    WaitForSingleObject(gate->go, INFINITE);
    return 42;
}

TEST(PlatformSync, ThreadLifecycle) {
    Gate gate;
    gate.started = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    gate.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD id = 0;
    Handle thread(CreateThread(nullptr, 0, GatedWorker, &gate, 0, &id));
    ASSERT_NE(nullptr, thread.get());
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(gate.started, 10000));
    // The id handed out by CreateThread has to be the one the thread sees for itself.
    EXPECT_EQ(gate.threadId, id);
    EXPECT_NE(GetCurrentThreadId(), id);
    EXPECT_EQ(THREAD_PRIORITY_NORMAL, gate.priority);

    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread.get(), &code));
    // For a running thread the query succeeds and gives this placeholder, so the exit code is
    // final only after a wait.
    EXPECT_EQ(STILL_ACTIVE, code);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(thread.get(), 50));

    // The read worker runs above normal.
    EXPECT_TRUE(SetThreadPriority(thread.get(), THREAD_PRIORITY_ABOVE_NORMAL));
    EXPECT_EQ(THREAD_PRIORITY_ABOVE_NORMAL, GetThreadPriority(thread.get()));
    SetLastError(kUntouched);
    // 5 lies between THREAD_PRIORITY_HIGHEST (2) and THREAD_PRIORITY_TIME_CRITICAL (15) and is no
    // level an ordinary process can set.
    EXPECT_FALSE(SetThreadPriority(thread.get(), 5));
    EXPECT_EQ(kInvalidParameter, (DWORD)GetLastError());
    // The call before left 87, so the 6 expected here has to be new.
    EXPECT_FALSE(SetThreadPriority(nullptr, THREAD_PRIORITY_NORMAL));
    EXPECT_EQ(kInvalidHandle, (DWORD)GetLastError());

    SetEvent(gate.go);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread.get(), 10000));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread.get(), 0));  // stays signalled
    // The exit code outlives the thread and can be read as long as the handle is open.
    EXPECT_TRUE(GetExitCodeThread(thread.get(), &code));
    EXPECT_EQ(42u, code);
    SetLastError(kUntouched);
    EXPECT_FALSE(GetExitCodeThread(nullptr, &code));
    EXPECT_EQ(kInvalidHandle, (DWORD)GetLastError());
    CloseHandle(gate.started);
    CloseHandle(gate.go);
}

DWORD WINAPI SetFlagAndEvent(LPVOID parameter) {
    Gate* gate = static_cast<Gate*>(parameter);
    // Stored before the event is set, so whoever has waited on the event sees the id. SetEvent is
    // the last use of `gate`.
    gate->threadId = GetCurrentThreadId();
    SetEvent(gate->started);
    return 7;
}

TEST(PlatformSync, ThreadOutlivesItsHandleAndStartsSuspended) {
    Gate gate;
    gate.started = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Closing the handle does not stop the thread.
    HANDLE thread = CreateThread(nullptr, 0, SetFlagAndEvent, &gate, 0, nullptr);
    ASSERT_NE(nullptr, thread);
    EXPECT_TRUE(CloseHandle(thread));
    // The thread has no handle left to wait on, so the event shows that it ran. The wait also
    // keeps `gate` alive while the thread uses it.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(gate.started, 10000));

    // Clears the traces of the first thread: the time-out and the zero id below then prove that
    // the suspended one has not run.
    ResetEvent(gate.started);
    gate.threadId = 0;
    Handle suspended(CreateThread(nullptr, 0, SetFlagAndEvent, &gate, CREATE_SUSPENDED, nullptr));
    ASSERT_NE(nullptr, suspended.get());
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(gate.started, 100));
    EXPECT_EQ(0u, gate.threadId);
    // The result is the suspend count before the call: 1 means this call set the thread running.
    EXPECT_EQ(1u, ResumeThread(suspended.get()));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(suspended.get(), 10000));
    EXPECT_NE(0u, gate.threadId);
    // The thread has ended but its handle is open, so the call still answers, with a count of 0.
    EXPECT_EQ(0u, ResumeThread(suspended.get()));
    CloseHandle(gate.started);
}

// GetCurrentThread gives a pseudo handle that means the calling thread, so the check has to run on
// the thread itself. Each step that fails returns a number of its own, and the exit code then
// names the step.
DWORD WINAPI OwnPriority(LPVOID) {
    if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST)) return 1;
    if (GetThreadPriority(GetCurrentThread()) != THREAD_PRIORITY_LOWEST) return 2;
    if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE)) return 3;
    if (GetThreadPriority(GetCurrentThread()) != THREAD_PRIORITY_IDLE) return 4;
    return 0;
}

TEST(PlatformSync, ThreadSetsItsOwnPriority) {
    Handle thread(CreateThread(nullptr, 0, OwnPriority, nullptr, 0, nullptr));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread.get(), 10000));
    // Starts at a value OwnPriority never returns, so a failed query cannot pass as success.
    DWORD code = 99;
    EXPECT_TRUE(GetExitCodeThread(thread.get(), &code));
    EXPECT_EQ(0u, code);
}

TEST(PlatformSync, SleepSleeps) {
    // Lower bounds only, with room for the tick's granularity (Wine advances
    // GetTickCount in steps).
    DWORD start = GetTickCount();
    Sleep(60);
    EXPECT_GE(GetTickCount() - start, 40u);
    // A zero sleep only gives up the rest of the time slice; there is nothing to measure, it just
    // has to return.
    Sleep(0);
}

// ---- Named events ------------------------------------------------------------------

std::string UniqueName(const char* what) {
    // Event names are shared between processes, so the process id keeps concurrent test runs apart
    // and the counter keeps the names within one run apart. In process 1234 the first call with
    // "guard" gives `Quarry Test guard 1234-1`.
    static int counter = 0;
    char name[128];
#if defined(_WIN32)
    unsigned long process = GetCurrentProcessId();
#else
    unsigned long process = static_cast<unsigned long>(getpid());
#endif
    std::snprintf(name, sizeof name, "Quarry Test %s %lu-%d", what, process, ++counter);
    return name;
}

class PlatformNamedEvents : public ::testing::Test {
protected:
#if !defined(_WIN32)
    // A private directory for the names of the test's own, as the user's
    // runtime directory is.
    void SetUp() override {
        // The value is copied before `setenv`, which may invalidate the pointer, and the flag lets
        // TearDown tell an unset variable from an empty one.
        const char* previous = std::getenv("QUARRY_EVENT_DIR");
        hadRuntime_ = previous != nullptr;
        if (previous) previousRuntime_ = previous;
        // The mode matters: a directory that others can write is passed over for the session
        // directory, and NameFiles would then find nothing here.
        chmod(runtime_.path().c_str(), 0700);
        setenv("QUARRY_EVENT_DIR", runtime_.path().c_str(), 1);
    }
    void TearDown() override {
        if (hadRuntime_)
            setenv("QUARRY_EVENT_DIR", previousRuntime_.c_str(), 1);
        else
            unsetenv("QUARRY_EVENT_DIR");
    }
    // Counts the files that stand for live names. The `corvane` subdirectory may not exist before
    // the first named event, which counts as none.
    size_t NameFiles() const {
        size_t count = 0;
        if (!std::filesystem::exists(runtime_ / "corvane")) return 0;
        for (const auto& entry : std::filesystem::directory_iterator(runtime_ / "corvane"))
            if (entry.path().filename().string().rfind("event-", 0) == 0) ++count;
        return count;
    }
    // GoogleTest builds a new fixture object for each test, so each one starts with an empty
    // directory and its file counts begin at 0.
    test::TempDir runtime_;
    std::string previousRuntime_;
    bool hadRuntime_ = false;
#endif
};

TEST_F(PlatformNamedEvents, SecondCreateFindsTheFirst) {
    const std::string name = UniqueName("guard");
    SetLastError(kUntouched);
    Handle first(CreateEventA(nullptr, FALSE, FALSE, name.c_str()));
    ASSERT_NE(nullptr, first.get());
    EXPECT_EQ(0u, (DWORD)GetLastError());
    // Asks for manual reset and an initial signal, the opposite of the first call, so the waits
    // below show whose arguments hold.
    Handle second(CreateEventA(nullptr, TRUE, TRUE, name.c_str()));
    ASSERT_NE(nullptr, second.get());
    EXPECT_EQ(kAlreadyExists, (DWORD)GetLastError());
    // One event: the first creator's arguments stand (auto-reset, not set).
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(second.get(), 0));
    // Set through one handle and used up through the other, after which the second handle times
    // out too: both share one auto-reset state.
    EXPECT_TRUE(SetEvent(second.get()));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(first.get(), 0));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(second.get(), 0));

    Handle opened(OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str()));
    EXPECT_NE(nullptr, opened.get());
    // `Local\` names the session's own namespace, which is also where a name without a prefix
    // goes, so this finds the same event.
    Handle local(CreateEventA(nullptr, FALSE, FALSE, ("Local\\" + name).c_str()));
    EXPECT_EQ(kAlreadyExists, (DWORD)GetLastError());

    // Names are case-sensitive.
    std::string upper = name;
    for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    Handle other(CreateEventA(nullptr, FALSE, FALSE, upper.c_str()));
    // A 0 after the 183 of the previous create shows that the upper-case spelling made a new
    // event.
    EXPECT_EQ(0u, (DWORD)GetLastError());

    // The name lasts while any handle to it is open.
    first.reset();
    second.reset();
    local.reset();
    // Only `opened` is left by now, so a handle that merely opened the event keeps the name alive
    // as well as one that created it.
    Handle again(CreateEventA(nullptr, FALSE, FALSE, name.c_str()));
    EXPECT_EQ(kAlreadyExists, (DWORD)GetLastError());
    again.reset();
    // This was the last handle. `other` is still open, but under its own spelling, so the name is
    // free and opening it fails with 2.
    opened.reset();
    SetLastError(kUntouched);
    EXPECT_EQ(nullptr, OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str()));
    EXPECT_EQ(kFileNotFound, (DWORD)GetLastError());
    Handle fresh(CreateEventA(nullptr, FALSE, FALSE, name.c_str()));
    EXPECT_EQ(0u, (DWORD)GetLastError());
}

TEST_F(PlatformNamedEvents, NamesWindowsRefuses) {
    SetLastError(kUntouched);
    // A backslash separates a namespace prefix from the name, and `Quarry` is no known prefix,
    // hence the path error.
    EXPECT_EQ(nullptr, CreateEventA(nullptr, FALSE, FALSE, "Quarry\\Test"));
    EXPECT_EQ(kPathNotFound, (DWORD)GetLastError());
    // Creating without a name is allowed, but opening needs one to look for.
    EXPECT_EQ(nullptr, OpenEventA(EVENT_ALL_ACCESS, FALSE, nullptr));
    EXPECT_EQ(kInvalidParameter, (DWORD)GetLastError());
    // An empty name is no name: every create makes a new event.
    Handle a(CreateEventA(nullptr, FALSE, FALSE, ""));
    EXPECT_EQ(0u, (DWORD)GetLastError());
    Handle b(CreateEventA(nullptr, FALSE, FALSE, ""));
    EXPECT_EQ(0u, (DWORD)GetLastError());
    SetEvent(a.get());
    // Setting the first event leaves the second alone, so the two do not share a state.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(b.get(), 0));
}

#if defined(_WIN32)
// The holder of the named event in the cross-process test below: started as a
// child process, it creates the event and waits to be ended.
TEST(PlatformNamedEventChild, DISABLED_HoldName) {
    // Only the parent test sets this variable. When disabled tests are run by hand it is missing,
    // and the test skips itself.
    const char* name = std::getenv("QUARRY_TEST_EVENT_NAME");
    if (!name) GTEST_SKIP();
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, name);
    ASSERT_NE(nullptr, event);
    // The parent normally kills the process long before this. The limit ends a child whose parent
    // failed early.
    Sleep(60000);
}
#endif

// The instance guard across processes: a name another live process holds
// answers 183, and the name goes with its holder, also when it is killed.
TEST_F(PlatformNamedEvents, NameOfAnotherProcessGoesWithIt) {
    const std::string name = UniqueName("cross");
#if defined(_WIN32)
    char exe[MAX_PATH];
    ASSERT_NE(0u, GetModuleFileNameA(nullptr, exe, sizeof exe));
    // The child inherits the variable because CreateProcessA gets a null environment. It is
    // removed again right after the start.
    SetEnvironmentVariableA("QUARRY_TEST_EVENT_NAME", name.c_str());
    std::string command = std::string("\"") + exe +
                          "\" --gtest_also_run_disabled_tests --gtest_filter=PlatformNamedEventChild.DISABLED_HoldName";
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child;
    ASSERT_TRUE(CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child));
    SetEnvironmentVariableA("QUARRY_TEST_EVENT_NAME", nullptr);
    CloseHandle(child.hThread);
    HANDLE seen = nullptr;
    // Gives the child up to 400 times 50 ms, 20 seconds, to start and create the event.
    for (int i = 0; i < 400 && !seen; ++i) {
        seen = OpenEventA(SYNCHRONIZE, FALSE, name.c_str());
        if (!seen) Sleep(50);
    }
    ASSERT_NE(nullptr, seen);
    // Has to be closed: an open handle in this process would keep the name alive after the child
    // is gone.
    CloseHandle(seen);
#else
    // The child reports through this pipe once it holds the name, so the parent never looks too
    // early.
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        HANDLE event = CreateEventA(nullptr, FALSE, FALSE, name.c_str());
        // 'y' needs a new event: a last error of 183 would mean that someone already held the
        // name.
        char byte = event && GetLastError() == 0 ? 'y' : 'n';
        if (write(ready[1], &byte, 1) != 1) _exit(2);
        for (;;) pause();
    }
    // With the parent's copy of the write end closed, a child that dies early makes `read` return
    // 0 instead of blocking for good.
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(1, read(ready[0], &byte, 1));
    close(ready[0]);
    ASSERT_EQ('y', byte);
    EXPECT_EQ(1u, NameFiles());
#endif
    {
        SetLastError(kUntouched);
        Handle mine(CreateEventA(nullptr, FALSE, FALSE, name.c_str()));
        ASSERT_NE(nullptr, mine.get());
        EXPECT_EQ(kAlreadyExists, (DWORD)GetLastError());
        Handle opened(OpenEventA(SYNCHRONIZE, FALSE, name.c_str()));
        EXPECT_NE(nullptr, opened.get());
    }
    {
        // Our handles are closed; the child still holds the name.
        Handle again(CreateEventA(nullptr, FALSE, FALSE, name.c_str()));
        EXPECT_EQ(kAlreadyExists, (DWORD)GetLastError());
    }
#if defined(_WIN32)
    // The child gets no chance to close its event, so the system has to drop the name along with
    // the process.
    TerminateProcess(child.hProcess, 9);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(child.hProcess, 20000));
    CloseHandle(child.hProcess);
#else
    // SIGKILL cannot be caught, so no code in the child can tidy up. The name has to be seen as
    // free although its holder never closed it.
    kill(child, SIGKILL);
    int status = 0;
    // Reaps the child, so it is certain to have ended before the name is looked up.
    EXPECT_EQ(child, waitpid(child, &status, 0));
#endif
    SetLastError(kUntouched);
    EXPECT_EQ(nullptr, OpenEventA(SYNCHRONIZE, FALSE, name.c_str()));
    EXPECT_EQ(kFileNotFound, (DWORD)GetLastError());
    Handle after(CreateEventA(nullptr, FALSE, FALSE, name.c_str()));
    ASSERT_NE(nullptr, after.get());
    EXPECT_EQ(0u, (DWORD)GetLastError());
#if !defined(_WIN32)
    after.reset();
    EXPECT_EQ(0u, NameFiles());  // the last holder's close removes the name's file
#endif
}

#if !defined(_WIN32)
// The user's session directory for names: the user's runtime directory when
// it is private, else the private directory in /tmp.
std::string SessionNameDirectory() {
    char runtime[64], fallback[64];
    // For user 1000 the candidates are `/run/user/1000`, with `corvane` below it, and
    // `/tmp/corvane-1000`.
    std::snprintf(runtime, sizeof runtime, "/run/user/%u", static_cast<unsigned>(geteuid()));
    std::snprintf(fallback, sizeof fallback, "/tmp/corvane-%u", static_cast<unsigned>(geteuid()));
    struct stat st;
    // `lstat` does not follow a link, so a link in that place is not accepted as a directory. The
    // directory must also belong to the user and grant nothing to group or others.
    const bool usable =
        lstat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
    return usable ? std::string(runtime) + "/corvane" : std::string(fallback);
}

// A directory that others can write is not trusted with names: the layer
// uses the user's session directory instead.
TEST_F(PlatformNamedEvents, UntrustedDirectoryIsNotUsed) {
    test::TempDir open;
    chmod(open.path().c_str(), 0777);
    // Replaces the directory chosen in SetUp; TearDown still restores the value from before the
    // test.
    setenv("QUARRY_EVENT_DIR", open.path().c_str(), 1);
    const std::string name = UniqueName("untrusted");
    Handle first(CreateEventA(nullptr, FALSE, FALSE, name.c_str()));
    ASSERT_NE(nullptr, first.get());
    Handle second(CreateEventA(nullptr, FALSE, FALSE, name.c_str()));
    // The names must go on working: the second create finds the first although the directory asked
    // for was passed over.
    EXPECT_EQ(kAlreadyExists, (DWORD)GetLastError());
    EXPECT_TRUE(std::filesystem::is_empty(open.path()));
    struct stat st;
    ASSERT_EQ(0, stat(SessionNameDirectory().c_str(), &st));
    EXPECT_EQ(0u, st.st_mode & 077u);
    EXPECT_EQ(geteuid(), st.st_uid);
}

// Two runners of one user meet the same names whatever XDG_RUNTIME_DIR each
// was given (su, sudo, ssh and sandboxes set it differently).
TEST_F(PlatformNamedEvents, RuntimeDirectoryVariableDoesNotSplitTheGuard) {
    // While this is set, both processes would share the directory it names, and XDG_RUNTIME_DIR
    // would not be put to the test.
    unsetenv("QUARRY_EVENT_DIR");
    const char* previous = std::getenv("XDG_RUNTIME_DIR");
    const std::string previousRuntime = previous ? previous : "";
    test::TempDir theirs, mine;
    // Both directories get the private mode, so they cannot be passed over merely for their
    // permissions.
    chmod(theirs.path().c_str(), 0700);
    chmod(mine.path().c_str(), 0700);
    const std::string name = UniqueName("session");
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        // Set after the fork, so it changes the child only; the parent sets its own, different
        // value further down.
        setenv("XDG_RUNTIME_DIR", theirs.path().c_str(), 1);
        HANDLE event = CreateEventA(nullptr, FALSE, FALSE, name.c_str());
        char byte = event && GetLastError() == 0 ? 'y' : 'n';
        if (write(ready[1], &byte, 1) != 1) _exit(2);
        for (;;) pause();
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(1, read(ready[0], &byte, 1));
    close(ready[0]);
    EXPECT_EQ('y', byte);

    setenv("XDG_RUNTIME_DIR", mine.path().c_str(), 1);
    SetLastError(kUntouched);
    Handle second(CreateEventA(nullptr, FALSE, FALSE, name.c_str()));
    EXPECT_NE(nullptr, second.get());
    // The parent meets the child's event although the two variables differ, and the empty
    // directories show that neither was used.
    EXPECT_EQ(kAlreadyExists, (DWORD)GetLastError());
    EXPECT_TRUE(std::filesystem::is_empty(theirs.path()));
    EXPECT_TRUE(std::filesystem::is_empty(mine.path()));
    second.reset();
    kill(child, SIGKILL);
    int status = 0;
    EXPECT_EQ(child, waitpid(child, &status, 0));
    if (previous)
        setenv("XDG_RUNTIME_DIR", previousRuntime.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(PlatformNamedEvents, NameFileLivesInThePrivateDirectory) {
    const std::string name = UniqueName("file");
    Handle event(CreateEventA(nullptr, FALSE, FALSE, name.c_str()));
    ASSERT_NE(nullptr, event.get());
    EXPECT_EQ(1u, NameFiles());
    struct stat st;
    ASSERT_EQ(0, stat((runtime_ / "corvane").c_str(), &st));
    // The layer creates this subdirectory itself and has to give it to the owner alone.
    EXPECT_EQ(0700u, st.st_mode & 0777u);
    event.reset();
    // The name had one holder, so closing that handle removes the file at once.
    EXPECT_EQ(0u, NameFiles());
}
#endif

}  // namespace
