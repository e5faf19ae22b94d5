// Settings read from the environment: each gives its default unless the
// variable holds a value of the setting's form.
#include <gtest/gtest.h>

#include "Settings.h"
#include "scoped_env.h"

using namespace ferrox;
using ferrox::test::ScopedEnv;

// Each case sets FERROX_FLASH_RECONNECT_STEP_MS to its value, with a null value labelled
// "(unset)", and expects the parsed number or the default 5000. "4294967295" is UINT32_MAX and is
// taken as given, while "4294967296", one past it, falls back. A sign, a unit suffix, a leading
// space and exponent form all fall back as well, so only plain decimal digits count.
TEST(Settings, MillisecondsTakeOnlyWholeNumbersWithinRange) {
    struct Case {
        const char *value;
        uint32_t expected;
    };
    const Case cases[] = {
        {nullptr, 5000},
        {"", 5000},
        {"0", 0},
        {"250", 250},
        {"4294967295", UINT32_MAX},
        {"4294967296", 5000},
        {"-1", 5000},
        {"12ms", 5000},
        {" 12", 5000},
        {"1e3", 5000},
    };
    for (const Case &c : cases) {
        // The ScopedEnv is declared inside the loop, so its lifetime ends before the next case
        // sets the variable again.
        ScopedEnv env("FERROX_FLASH_RECONNECT_STEP_MS", c.value);
        EXPECT_EQ(FlashReconnectStepMs(), c.expected) << (c.value ? c.value : "(unset)");
    }
}

// Each of the three restore windows has its own default: index 1 gives 9000, index 2 gives 13000
// and index 3 gives 15000.
TEST(Settings, EachTimeHasItsDefault) {
    EXPECT_EQ(FlashReconnectLimitMs(), 300000u);
    EXPECT_EQ(UsbKeepAliveMs(), 9000u);
    EXPECT_EQ(UsbRestoreWindowMs(1), 9000u);
    EXPECT_EQ(UsbRestoreWindowMs(2), 13000u);
    EXPECT_EQ(UsbRestoreWindowMs(3), 15000u);
    // This is declared after the default checks so they still see the variables untouched. It
    // changes index 2 only, as the unchanged 15000 for index 3 shows.
    ScopedEnv env("FERROX_USB_RESTORE2_MS", "40");
    EXPECT_EQ(UsbRestoreWindowMs(2), 40u);
    EXPECT_EQ(UsbRestoreWindowMs(3), 15000u);
}

TEST(Settings, TextSettings) {
    {
        // The lock scope, and its former name FERROX_LOCK_DIR.
        const struct {
            const char *scope, *dir, *want;
        } cases[] = {
            {nullptr, nullptr, ""},
            {"", "", ""},
            {"lab-a", nullptr, "lab-a"},
            {nullptr, "/tmp/some-locks", "/tmp/some-locks"},
            {"lab-a", "/tmp/some-locks", "lab-a"},
            {nullptr, "/dev/shm/ferrox-locks", ""},  // the former defaults
            {nullptr, "/tmp/ferrox-locks", ""},
        };
        // FERROX_LOCK_SCOPE wins whenever it is non-empty, and FERROX_LOCK_DIR is used only
        // otherwise. The two former default directories give the empty result, exactly as if
        // nothing were set.
        for (const auto &c : cases) {
            ScopedEnv scope("FERROX_LOCK_SCOPE", c.scope);
            ScopedEnv dir("FERROX_LOCK_DIR", c.dir);
            EXPECT_EQ(LockScopeSetting(), c.want)
                << (c.scope ? c.scope : "(unset)") << " " << (c.dir ? c.dir : "(unset)");
        }
    }
    {
        // A five-character key is not taken and gives kDefaultTechniqueKey, while the
        // sixteen-character key below is returned as given.
        ScopedEnv env("FERROX_TECHNIQUE_KEY", "short");
        EXPECT_EQ(TechniqueKey(), kDefaultTechniqueKey);
    }
    {
        ScopedEnv env("FERROX_TECHNIQUE_KEY", "abcdefgh12345678");
        EXPECT_EQ(TechniqueKey(), "abcdefgh12345678");
    }
    // With FERROX_LIBUSB given a null value, the library name "libusb-1.0.so.0" comes back.
    ScopedEnv env("FERROX_LIBUSB", nullptr);
    EXPECT_EQ(LibUsbSetting(), "libusb-1.0.so.0");
}
