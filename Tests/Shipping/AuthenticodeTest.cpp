// The PE certificate-table module on PE files built here: headers only, a
// body that stands for the image and an appended archive, and a table laid out
// as signing tools lay it out (8-byte aligned, at the end of the file).
#include "Authenticode.h"
#include "PeFixture.h"

#include <gtest/gtest.h>

namespace {

using namespace pefixture;

TEST(Authenticode, ReadsTheCertificateTableOfPe32AndPe32Plus) {
    for (bool plus : {false, true}) {
        SCOPED_TRACE(plus ? "PE32+" : "PE32");
        PeShape shape{.plus = plus, .tableBytes = 1200};
        Bytes pe = MakePe(shape);
        kxa::PeLayout layout;
        std::string error;
        ASSERT_TRUE(kxa::ReadPeLayout(pe, layout, &error)) << error;
        EXPECT_TRUE(layout.isPe);
        EXPECT_EQ(layout.checksumOffset, OptionalHeader() + 64);
        EXPECT_EQ(layout.securityEntryOffset, SecurityEntry(shape));
        ASSERT_TRUE(layout.HasCertificateTable());
        EXPECT_EQ(layout.certificateOffset + layout.certificateSize, pe.size());
        EXPECT_EQ(layout.certificateOffset % 8, 0u);

        // An archive appended after the image and before the table is
        // covered; anything reaching into the table or the header's two
        // excluded fields is not.
        EXPECT_TRUE(kxa::CoveredByAuthenticode(layout, 1024, layout.certificateOffset));
        EXPECT_FALSE(kxa::CoveredByAuthenticode(layout, 1024, layout.certificateOffset + 1));
        EXPECT_FALSE(kxa::CoveredByAuthenticode(layout, 0, 0x100));
        EXPECT_FALSE(kxa::CoveredByAuthenticode(layout, layout.securityEntryOffset + 7, 1024));
    }
}

TEST(Authenticode, FilesWithoutATableOrNotPe) {
    struct Case {
        const char* what;
        Bytes file;
        bool isPe;
    };
    Bytes noSignature = MakePe({});
    Bytes fewDirectories = MakePe({.directories = 4});
    Bytes notPe = MakePe({});
    notPe[kPeOffset] = 'X';
    Bytes lfanewOutside = MakePe({});
    Put32(lfanewOutside, 0x3C, 0x7FFFFFF0);
    const Case cases[] = {
        {"a PE without a signature", noSignature, true},
        {"a PE without a security directory", fewDirectories, true},
        {"MZ without a PE header", notPe, false},
        {"e_lfanew outside the file", lfanewOutside, false},
        {"an ELF file", Bytes{0x7F, 'E', 'L', 'F', 2, 1, 1, 0}, false},
        {"an empty file", Bytes{}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kxa::PeLayout layout;
        std::string error;
        ASSERT_TRUE(kxa::ReadPeLayout(c.file, layout, &error)) << error;
        EXPECT_EQ(layout.isPe, c.isPe);
        EXPECT_FALSE(layout.HasCertificateTable());
        EXPECT_EQ(kxa::CoveredByAuthenticode(layout, 1024, 2048), c.isPe);
        Bytes copy = c.file;
        EXPECT_EQ(kxa::StripCertificateTable(copy, &error), c.isPe) << error;
        EXPECT_EQ(copy, c.file);
    }
}

TEST(Authenticode, DamagedHeadersAreErrors) {
    Bytes tableOutside = MakePe({.tableBytes = 64});
    Put32(tableOutside, SecurityEntry({}) + 4, 0x10000);
    Bytes optionalOutside = MakePe({.body = 0});
    Put16(optionalOutside, kPeOffset + 4 + 16, 0x4000);
    Bytes unknownMagic = MakePe({});
    Put16(unknownMagic, OptionalHeader(), 0x107);
    Bytes tableAtZero = MakePe({.tableBytes = 64});
    Put32(tableAtZero, SecurityEntry({}), 0);
    for (const Bytes* file : {&tableOutside, &optionalOutside, &unknownMagic, &tableAtZero}) {
        kxa::PeLayout layout;
        std::string error;
        EXPECT_FALSE(kxa::ReadPeLayout(*file, layout, &error));
        EXPECT_FALSE(error.empty());
        Bytes copy = *file;
        EXPECT_FALSE(kxa::StripCertificateTable(copy));
        EXPECT_EQ(copy, *file);
    }
}

TEST(Authenticode, StrippingRestoresTheUnsignedFile) {
    for (uint32_t checksum : {0u, 0x1234u}) {
        SCOPED_TRACE(checksum);
        // Bodies of both parities: the table's alignment pads the odd one,
        // and the padding stays with the file.
        for (uint32_t body : {3000u, 3001u}) {
            Bytes unsigned_ = MakePe({.body = body, .checksum = checksum});
            Bytes pe = MakePe({.body = body, .checksum = checksum, .tableBytes = 900});
            uint32_t tableAt = Get32(pe, SecurityEntry({}));
            std::string error;
            ASSERT_TRUE(kxa::StripCertificateTable(pe, &error)) << error;
            ASSERT_EQ(pe.size(), tableAt);
            EXPECT_EQ(Get32(pe, SecurityEntry({})), 0u);
            EXPECT_EQ(Get32(pe, SecurityEntry({}) + 4), 0u);
            uint32_t expected = checksum ? kxa::PeChecksum(pe, (uint32_t)OptionalHeader() + 64) : 0;
            EXPECT_EQ(Get32(pe, OptionalHeader() + 64), expected);
            // Apart from the checksum and the alignment padding, the file is
            // what it was before signing.
            unsigned_.resize(pe.size(), 0);
            Put32(unsigned_, OptionalHeader() + 64, expected);
            EXPECT_EQ(pe, unsigned_);

            kxa::PeLayout layout;
            ASSERT_TRUE(kxa::ReadPeLayout(pe, layout));
            EXPECT_FALSE(layout.HasCertificateTable());
        }
    }
}

TEST(Authenticode, BytesAddedAfterTheTableAreNeverCutOff) {
    Bytes pe = MakePe({.tableBytes = 904});
    pe.resize(pe.size() + 512, 0x77);  // an archive appended after signing
    Bytes before = pe;
    std::string error;
    EXPECT_FALSE(kxa::StripCertificateTable(pe, &error));
    EXPECT_NE(error.find("after signing"), std::string::npos) << error;
    EXPECT_EQ(pe, before);
}

TEST(Authenticode, ChecksumFoldsCarriesAndAddsTheLength) {
    // Words 0xFFFF + 0x0002 = 0x10001, folded to 0x0002; the checksum field
    // (bytes 4 to 7) counts as zero; an odd last byte is a word of its own;
    // plus the length, 9.
    Bytes file = {0xFF, 0xFF, 0x02, 0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x03};
    EXPECT_EQ(kxa::PeChecksum(file, 4), 0x0002u + 0x0003u + 9u);
}

}  // namespace
