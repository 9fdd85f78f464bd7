/*
 * libRelayon.so as a host sees it: every export found by name with dlopen/dlsym.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

TEST(RelayonExports, EveryExportIsFoundByName) {
    void* library = dlopen(RELAYON_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    for (const char* name :
         {"SCHEAGENT_Initialize", "SCHEAGENT_Release", "SCHEAGENT_RemoveToken",
          "SMO_HttpRequest_SetConn", "STATOKEN_TouchToken", "SMO_HttpRequest_InitEx",
          "COMMON_TI_ReadData", "COMMON_TI_Release"})
        EXPECT_NE(dlsym(library, name), nullptr) << name;
    // Nothing of the implementation leaks out.
    EXPECT_EQ(dlsym(library, "_ZN7relayon5traceEPKcz"), nullptr);
    dlclose(library);
}
