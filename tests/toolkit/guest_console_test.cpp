// Native code prints the guest's console output through the runtime's export:
// a module compiled against the module header, as generated code is, binds to
// psx_guest_tty_putchar in the program that loads it.
#include <dlfcn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "runtime/bus/memory.h"

namespace {

namespace fs = std::filesystem;

TEST(GuestConsole, NativeCodeBindsToTheConsoleExportAndItsBytesReachTheRing)
{
    const fs::path dir = fs::path(testing::TempDir()) / ("guest_console_" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "printer.c") << "#include <stdint.h>\n"
                                        "#include \"lumivane_module.h\"\n"
                                        "void printer_say(const char* s) { while (*s) psx_guest_tty_putchar(*s++); }\n";
    const std::string so = (dir / "printer.so").string();
    const std::string cmd = "cc -shared -fPIC -O1 -I " SOURCE_DIR "/toolkit/runtime -o '" + so + "' '" +
                            (dir / "printer.c").string() + "' 2>&1";
    std::string log;
    FILE* p = popen(cmd.c_str(), "r");
    char line[512];
    while (p && std::fgets(line, sizeof line, p)) log += line;
    ASSERT_EQ(p ? WEXITSTATUS(pclose(p)) : -1, 0) << log;

    // Unresolved symbols fail here rather than at the first call.
    void* lib = dlopen(so.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto say = reinterpret_cast<void (*)(const char*)>(dlsym(lib, "printer_say"));
    ASSERT_NE(say, nullptr);

    psx_guest_tty_reset();
    testing::internal::CaptureStderr();
    say("boot ok\r\npartial");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "tty: boot ok\n") << "the carriage return is dropped, the unfinished line held";

    uint8_t bytes[64];
    uint64_t total = 0;
    const uint32_t n = psx_guest_tty_snapshot(bytes, sizeof bytes, &total);
    EXPECT_EQ(total, 16u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), n), "boot ok\r\npartial") << "the ring keeps every byte";
    psx_guest_tty_reset();
    dlclose(lib);
    fs::remove_all(dir);
}

}  // namespace
