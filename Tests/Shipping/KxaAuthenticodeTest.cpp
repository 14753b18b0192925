// kxa on hosts that carry an Authenticode signature, run end to end: a patch
// is made on a PE host and then given a certificate table as a signing tool
// appends one (PeFixture.h). kxa must refuse to write into it, say why, and
// leave it alone; --strip-authenticode must make it usable; info and verify
// must name the table.
#include "Authenticode.h"
#include "PeFixture.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/wait.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace pefixture;

struct KxaRun {
    int exitCode = -1;
    std::string out, err;
};

class KxaAuthenticode : public ::testing::Test {
protected:
    void SetUp() override {
        test::WriteAll(dir_ / "forerun.lst", "Extract readme.txt\r\n");
        test::WriteAll(dir_ / "readme.txt", "patched\r\n");
        Bytes host = MakePe({});
        test::WriteAll(dir_ / "host.exe", host.data(), host.size());
        ASSERT_EQ(Kxa("create patch.exe forerun.lst readme.txt --host host.exe --sign " + Key("pem")).exitCode, 0);
        unsigned_ = Read("patch.exe");
        signed_ = unsigned_;
        AppendCertificateTable(signed_, {.tableBytes = 1200});
        test::WriteAll(dir_ / "signed.exe", signed_.data(), signed_.size());
    }

    static std::string Key(const char* kind) { return std::string(SHIPPING_KEY_DIR) + "/studio." + kind; }
    Bytes Read(const std::string& name) {
        std::vector<unsigned char> bytes = test::ReadAll(dir_ / name);
        return Bytes(bytes.begin(), bytes.end());
    }

    // kxa with the arguments (none holds a blank), in the test's directory.
    KxaRun Kxa(const std::string& args) {
        KxaRun run;
        std::string kxa = SHIPPING_KXA;
        std::string out = (dir_ / "kxa.out").string(), err = (dir_ / "kxa.err").string();
#if defined(_WIN32)
        if (!kxa.empty() && kxa[0] == '/') kxa = "Z:" + kxa;
        std::string line = "cd /d \"" + dir_.path().string() + "\" && \"" + kxa + "\" " + args + " >\"" + out +
                           "\" 2>\"" + err + "\" <NUL";
        run.exitCode = std::system(line.c_str());
#else
        std::string line =
            "cd '" + dir_.path().string() + "' && '" + kxa + "' " + args + " >'" + out + "' 2>'" + err + "' </dev/null";
        int status = std::system(line.c_str());
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
        std::vector<unsigned char> o = test::ReadAll(out), e = test::ReadAll(err);
        run.out.assign(o.begin(), o.end());
        run.err.assign(e.begin(), e.end());
        return run;
    }

    test::TempDir dir_;
    Bytes unsigned_, signed_;
};

TEST_F(KxaAuthenticode, WritingIntoASignedHostIsRefused) {
    fs::create_directories(dir_ / "old");
    fs::create_directories(dir_ / "new");
    test::WriteAll(dir_ / "new" / "readme.txt", "patched\r\n");
    const char* commands[] = {
        "create again.exe forerun.lst --host signed.exe",
        "diff old new --host signed.exe -o again.exe --execute readme.txt",
        "sign signed.exe --key ",
    };
    for (std::string command : commands) {
        if (command.back() == ' ') command += Key("pem");
        SCOPED_TRACE(command);
        KxaRun run = Kxa(command);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find("signed.exe carries an Authenticode signature"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("--strip-authenticode"), std::string::npos) << run.err;
        EXPECT_EQ(Read("signed.exe"), signed_);
        EXPECT_FALSE(fs::exists(dir_ / "again.exe"));
    }
}

TEST_F(KxaAuthenticode, InfoAndVerifyNameTheTable) {
    KxaRun info = Kxa("info signed.exe");
    EXPECT_EQ(info.exitCode, 0);
    EXPECT_NE(info.out.find("authenticode     a certificate table of 1200 bytes at byte " +
                            std::to_string(signed_.size() - 1200)),
              std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("lies inside the range the signature covers"), std::string::npos) << info.out;
    EXPECT_NE(Kxa("info patch.exe").out.find("authenticode     none"), std::string::npos);

    KxaRun verify = Kxa("verify signed.exe --key " + Key("blob"));
    EXPECT_EQ(verify.exitCode, 0) << verify.err;
    EXPECT_NE(verify.out.find("(result code 5)"), std::string::npos) << verify.out;
    EXPECT_NE(verify.out.find("signed.exe: Authenticode: a certificate table of 1200 bytes"), std::string::npos)
        << verify.out;
}

TEST_F(KxaAuthenticode, StrippingMakesTheHostUsable) {
    KxaRun created =
        Kxa("create again.exe forerun.lst readme.txt --host signed.exe --strip-authenticode --sign " + Key("pem"));
    ASSERT_EQ(created.exitCode, 0) << created.err;
    kxa::PeLayout layout;
    Bytes again = Read("again.exe");
    ASSERT_TRUE(kxa::ReadPeLayout(again, layout));
    EXPECT_FALSE(layout.HasCertificateTable());
    EXPECT_EQ(Kxa("verify again.exe --key " + Key("blob")).exitCode, 0);
    // The same archive behind the same host: the patch that was signed.
    EXPECT_EQ(again, unsigned_);

    // sign strips in place; the archive's signature comes out the same, and
    // the alignment padding before the table stays.
    ASSERT_EQ(Kxa("sign signed.exe --strip-authenticode --key " + Key("pem")).exitCode, 0);
    Bytes resigned = Read("signed.exe");
    ASSERT_GE(resigned.size(), unsigned_.size());
    EXPECT_EQ(Bytes(resigned.begin(), resigned.begin() + unsigned_.size()), unsigned_);
    EXPECT_EQ(Bytes(resigned.begin() + unsigned_.size(), resigned.end()), Bytes(resigned.size() - unsigned_.size(), 0));
}

TEST_F(KxaAuthenticode, BytesAddedAfterSigningAreNeverCutOff) {
    Bytes appended = signed_;
    appended.resize(appended.size() + 512, 0x77);
    test::WriteAll(dir_ / "appended.exe", appended.data(), appended.size());
    KxaRun run = Kxa("sign appended.exe --strip-authenticode --key " + Key("pem"));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("after signing"), std::string::npos) << run.err;
    EXPECT_EQ(Read("appended.exe"), appended);
}

}  // namespace
