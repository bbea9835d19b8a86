/*
 * Checks that an Error returns its domain, code and details unchanged, that its message is put
 * together from the parts present, and that assignError accepts a null target.
 */
#include "base/Error.h"

#include <gtest/gtest.h>

using brv::Error;

TEST(Error, CarriesDomainCodeAndDetailsAsGiven) {
    // The explicit length of 3 matters: built from the literal alone, the string would end at the
    // NUL and hold just "a".
    Error e("Brivaro", 87, {{"responsebodykey", std::string("a\0b", 3)}});
    EXPECT_EQ(e.domain(), "Brivaro");
    EXPECT_EQ(e.code(), 87);
    ASSERT_NE(e.detail("responsebodykey"), nullptr);
    EXPECT_EQ(e.detail("responsebodykey")->size(), 3u);  // raw bytes survive
    EXPECT_EQ(e.detail("missing"), nullptr);
}

TEST(Error, MessageJoinsDescriptionAndReason) {
    Error plain("X", 3);
    EXPECT_EQ(plain.localizedDescription(), "The operation couldn't be completed. (X error 3.)");
    EXPECT_EQ(plain.message(), plain.localizedDescription());

    Error described("Brivaro", 88, std::string("Webservice Failure"), std::string("Timeout waiting on SOAP call"));
    EXPECT_EQ(described.message(), "Webservice Failure: Timeout waiting on SOAP call");
}

TEST(Error, AssignErrorToleratesAbsentOut) {
    // Passing null must simply return.
    brv::assignError(nullptr, Error("X", 1));
    Error out;
    brv::assignError(&out, Error("X", 1));
    EXPECT_EQ(out.code(), 1);
}
