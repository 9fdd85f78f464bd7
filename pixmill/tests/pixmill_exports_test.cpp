/*
 * The library as a host loads it: every export found by name with C linkage, the two pairs
 * of names that are one routine each, the life-cycle exports returning 0 whatever they are
 * given, and the version 1.0.0.2 both in the file name and as a queryable string.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "Pixmill.h"

namespace {

class PixmillLibrary : public testing::Test {
protected:
    void SetUp() override {
        handle_ = dlopen(PIXMILL_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
    }
    void TearDown() override {
        if (handle_) dlclose(handle_);
    }
    void* sym(const char* name) { return dlsym(handle_, name); }
    void* handle_ = nullptr;
};

TEST_F(PixmillLibrary, EveryExportIsFoundByName) {
    for (const char* name :
         {"Pixmill_QueryMemSize", "Pixmill_Initial", "Pixmill_OneFrame", "Pixmill_Release",
          "Pixmill_CheckParam", "Pixmill_GetVersionInfo", "Pixmill_GetFileVersion"}) {
        EXPECT_NE(sym(name), nullptr) << name;
    }
    // Internals stay hidden.
    EXPECT_EQ(sym("ippiYCbCr420ToBGR_8u_P3C3R"), nullptr);
}

TEST_F(PixmillLibrary, PairedNamesAreOneRoutine) {
    EXPECT_EQ(sym("Pixmill_QueryMemSize"), sym("Pixmill_Release"));
    EXPECT_EQ(sym("Pixmill_Initial"), sym("Pixmill_CheckParam"));
    EXPECT_NE(sym("Pixmill_QueryMemSize"), sym("Pixmill_Initial"));
}

TEST_F(PixmillLibrary, LifeCycleExportsReturnZeroForAnyArguments) {
    using One = int32_t (*)(uintptr_t);
    using Two = int32_t (*)(uintptr_t, uintptr_t);
    using Four = int32_t (*)(uintptr_t, uintptr_t, uintptr_t, uintptr_t);
    const uintptr_t values[] = {0, 1, 0xFFFFFFFFu, UINTPTR_MAX};
    for (uintptr_t a : values) {
        EXPECT_EQ(reinterpret_cast<One>(sym("Pixmill_QueryMemSize"))(a), 0);
        EXPECT_EQ(reinterpret_cast<One>(sym("Pixmill_Release"))(a), 0);
        EXPECT_EQ(reinterpret_cast<Two>(sym("Pixmill_Initial"))(a, ~a), 0);
        EXPECT_EQ(reinterpret_cast<Two>(sym("Pixmill_CheckParam"))(~a, a), 0);
        EXPECT_EQ(reinterpret_cast<Four>(sym("Pixmill_GetVersionInfo"))(a, a, a, a), 0);
    }
}

TEST_F(PixmillLibrary, VersionIsOnePointZeroPointZeroPointTwo) {
    using Version = const char* (*)();
    EXPECT_STREQ(reinterpret_cast<Version>(sym("Pixmill_GetFileVersion"))(), "1.0.0.2");
    EXPECT_STREQ(Pixmill_GetFileVersion(), PIXMILL_VERSION_STRING);

    char real[PATH_MAX];
    ASSERT_NE(realpath(PIXMILL_LIBRARY_FILE, real), nullptr);
    const std::string file(real);
    const std::string tail = "libPixmill.so.1.0.0.2";
    ASSERT_GE(file.size(), tail.size());
    EXPECT_EQ(file.substr(file.size() - tail.size()), tail);
}

TEST(PixmillRecord, FieldsInDescribedOrder) {
    // Nine 32-bit counts, then six pointers, each pointer-sized.
    EXPECT_EQ(offsetof(TPixmillFrameParam, dwOutFormat), 32u);
    EXPECT_EQ(sizeof(TPixmillFrameParam::pInY), sizeof(void*));
    EXPECT_LT(offsetof(TPixmillFrameParam, dwOutFormat), offsetof(TPixmillFrameParam, pInY));
    EXPECT_EQ(offsetof(TPixmillFrameParam, pOutV) - offsetof(TPixmillFrameParam, pInY),
              5 * sizeof(void*));
    EXPECT_EQ(sizeof(TPixmillFrameParam), offsetof(TPixmillFrameParam, pOutV) + sizeof(void*));
}

}  // namespace
