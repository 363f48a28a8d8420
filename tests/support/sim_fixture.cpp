// SPDX-License-Identifier: MIT
#include "sim_fixture.h"

#include <regex>

namespace sim_fixture {

// Each violation becomes its own non-fatal failure, so one check reports all of them and the case
// goes on. Nothing here looks at a skip reason.
void expect_run_invariants(const RunResult &run) {
    SCOPED_TRACE("run invariants");
    for (const std::string &violation : run_invariants::run_violations(run))
        ADD_FAILURE() << violation;
}

camera::DeviceSpec camera_spec(const std::string &script, camera::After after) {
    camera::DeviceSpec device_spec;
    std::string error;
    EXPECT_TRUE(camera::parse_stream(script, device_spec.stream, error)) << script << ": " << error;
    device_spec.after = after;
    return device_spec;
}

// regex_match needs the whole line to fit the pattern, so a line with anything before or after it
// is not counted. "saved f03 cnt=17 type=1" gives 17, and counters come out in output order.
std::vector<uint32_t> saved_counters(const std::string &out) {
    static const std::regex saved(R"(saved f\d\d cnt=(\d+) type=\d+)");
    std::vector<uint32_t> cnts;
    std::smatch m;
    for (const std::string &line : lines(out))
        if (std::regex_match(line, m, saved))
            cnts.push_back(static_cast<uint32_t>(std::stoul(m[1])));
    return cnts;
}

// An empty reads_were adds nothing, not empty brackets: run_summary(3, 5, 0, "2 short") is
// summary_start(3, 5) + " (2 short)" + summary_end(0).
std::string run_summary(int frames, int reads, int commands_failed, const std::string &reads_were) {
    return run_invariants::summary_start(static_cast<size_t>(frames), static_cast<size_t>(reads)) +
           (reads_were.empty() ? "" : " (" + reads_were + ")") +
           run_invariants::summary_end(static_cast<size_t>(commands_failed));
}

namespace {

// The violations of each run of the SimRunTest case in progress; null outside one.
std::vector<std::vector<std::string>> *case_runs = nullptr;
// Holds the violations while case_runs points at it. A run_tool() call made while case_runs is
// null records nothing.
std::vector<std::vector<std::string>> runs_of_the_case;

} // namespace

RunResult run_tool(const std::vector<std::string> &args) {
    RunResult run = run_invariants::run_tool(args);
    if (case_runs != nullptr)
        case_runs->push_back(run_invariants::run_violations(run));
    return run;
}

void SimRunTest::SetUp() {
    sim::reset();
    fresh_output_dir();
    runs_of_the_case.clear();
    case_runs = &runs_of_the_case;
}

// Unhooked first, so a later run no longer feeds the list. A case that gave a skip reason records
// it as a test property, and none of its gathered violations are reported.
void SimRunTest::TearDown() {
    case_runs = nullptr;
    if (!skip_reason_.empty()) {
        RecordProperty("run_invariants_skipped", skip_reason_);
        return;
    }
    for (size_t i = 0; i < runs_of_the_case.size(); i++) {
        SCOPED_TRACE("run invariants of run " + std::to_string(i + 1) + " of " +
                     std::to_string(runs_of_the_case.size()));
        for (const std::string &violation : runs_of_the_case[i])
            ADD_FAILURE() << violation;
    }
}

void SimRunTest::skip_run_invariants(const std::string &reason) {
    // On an empty reason ASSERT_FALSE returns from this method before skip_reason_ is set, so the
    // invariants are still reported.
    ASSERT_FALSE(reason.empty()) << "a case that skips the run invariants says why";
    skip_reason_ = reason;
}

} // namespace sim_fixture
