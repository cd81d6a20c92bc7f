#pragma once
// A parameterised fixture that runs each test once on the portable code
// (parameter false) and once on the processor's own instructions (true),
// skipping the second where the processor lacks them.

#include <string>

#include <gtest/gtest.h>

#include "foundation/cpuFeatures.h"

class cpuPath : public ::testing::TestWithParam<bool> {
protected:
    // has_hw: whether the processor has the instructions; what: their name.
    cpuPath(bool (*has_hw)(), const char *what) : _has_hw(has_hw), _what(what) {}

    void SetUp() override
    {
        if (GetParam() && !_has_hw())
            GTEST_SKIP() << "no " << _what << " instructions on this processor";
        cpu_features::force_portable(!GetParam());
    }
    void TearDown() override { cpu_features::force_portable(false); }

private:
    bool (*_has_hw)();
    const char *_what;
};

// Names the two instances "portable" and "hardware".
inline std::string cpu_path_name(const ::testing::TestParamInfo<bool> &info)
{
    return info.param ? "hardware" : "portable";
}
