// SPDX-License-Identifier: MIT
// Worlds that once broke a run or its checks (regression_worlds.h), run again: each must end as
// its row says and keep every run invariant, and (where the fuzzer runs) its named input in
// fuzz/corpus must still decode to it.
#include <gtest/gtest.h>

#include "case_name.h"
#include "regression_worlds.h"
#include "sim_fixture.h"

namespace regression_worlds {
void PrintTo(const Regression &r, std::ostream *os) {
    *os << r.name;
}
} // namespace regression_worlds

namespace {

using namespace sim_fixture;
using regression_worlds::Regression;

class Regressions : public SimRunTest, public testing::WithParamInterface<Regression> {};

TEST_P(Regressions, RunEndsAsItShouldAndItsCorpusInputStillMeansIt) {
    const Regression &r = GetParam();
    SCOPED_TRACE(std::string(r.name) + ": " + r.found);
    std::string error;
    sim_world::Scenario world = regression_worlds::world(r, error);
    ASSERT_FALSE(world.devices.empty()) << r.stream << ": " << error;

#ifdef FUZZ_CORPUS_DIR
    test_files::Bytes input =
        test_files::read_file(std::filesystem::path(FUZZ_CORPUS_DIR) / r.name);
    ASSERT_EQ(sim_world::format_of(input.data(), input.size()), sim_world::FORMAT)
        << "fuzz/corpus/" << r.name << " is missing or stale: scripts/fuzz --reseed";
    EXPECT_EQ(sim_world::describe(sim_world::decode(input.data(), input.size())),
              sim_world::describe(world));
#endif

    sim_world::apply(world);
    RunResult run = run_tool();
    sim_world::end_run();
    EXPECT_EQ(run.status, r.status) << run.err;
    EXPECT_EQ(saved_counters(run.out).size(), r.frames);
}

INSTANTIATE_TEST_SUITE_P(Found, Regressions, testing::ValuesIn(regression_worlds::regressions),
                         test_files::CaseName());

} // namespace
