// SPDX-License-Identifier: MIT
// Names each case of a parameterised test after its `name` field; what GoogleTest does not take in
// a name (a '-', a space) becomes '_'.
#pragma once

#include <cctype>
#include <string>

#include <gtest/gtest.h>

namespace test_files {

struct CaseName {
    template <typename Case>
    std::string operator()(const testing::TestParamInfo<Case> &info) const {
        std::string name = info.param.name;
        for (char &c : name)
            c = isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    }
};

} // namespace test_files
