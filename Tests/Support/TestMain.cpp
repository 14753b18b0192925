// The main() of every test suite: isolates the process from the user's own
// settings before any test runs, takes the address space below 2 GB when asked
// to (Support/HighAddresses.h), then runs the tests.
#include "Support/HighAddresses.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {
class IsolationEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(test::RegistryDir(), ec);
    }
};
}  // namespace

int main(int argc, char** argv) {
    // First of all, so that what the tests allocate comes after it.
    const uint64_t lowReserved = test::HighAddressesWanted() ? test::TakeLowAddressSpace() : 0;
#if !defined(_WIN32)
    // The POSIX registry lives in two hive files; give this process empty ones.
    // (On Windows each test process runs in a throw-away Wine prefix.)
    setenv("QUARRY_REGISTRY_DIR", test::RegistryDir().c_str(), 1);
#endif
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new IsolationEnvironment);
    if (test::HighAddressesWanted()) test::ExpectHighAddresses(lowReserved);
    return RUN_ALL_TESTS();
}
