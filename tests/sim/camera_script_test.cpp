// SPDX-License-Identifier: MIT
// The camera's stream scripts: every word of the vocabulary (camera::stream_words()) parses into
// the step it names, is written back as the same text, and survives the fuzz input's encoding. A
// new word is one row of `cases`; the last test fails until it has one.
#include <gtest/gtest.h>

#include <set>

#include <libusb.h>

#include "camera_model.h"
#include "sim_world.h"

namespace {

// One row per vocabulary word: `script` is parsed, its first step must match `first` field by
// field, and the whole parsed stream must format back to `written`.
struct ScriptCase {
    const char *script;
    const char *written; // format_stream() of what it parses to
    camera::StreamStep first;
};

// Builds the expected step for a word with no counter, error code or raw bytes; the length
// defaults to FRAME_SIZE because a bare word like "f" or "r" parses to that length.
camera::StreamStep step(camera::Step kind, uint32_t length = camera::FRAME_SIZE) {
    camera::StreamStep s;
    s.kind = kind;
    s.length = length;
    return s;
}

// Takes the step by value and returns the changed copy, so a row can nest it around step() in one
// expression; the bytes are moved in, not copied again.
camera::StreamStep with(camera::StreamStep s, bool has_cnt, uint32_t cnt, int error = 0,
                        std::vector<uint8_t> data = {}) {
    s.has_cnt = has_cnt;
    s.cnt = cnt;
    s.error = error;
    s.data = std::move(data);
    return s;
}

// The written column shows what formatting normalizes. "f:38456" comes back as plain "f", so a
// length equal to FRAME_SIZE is left out. "0x10" is written in decimal as 16. Equal neighbours
// such as "r:38456,r" merge into "r*2". "quiet" and "part:0" are the same zero-length Silence
// step, so they merge into "quiet*2". Raw hex is written in lower case.
const ScriptCase cases[] = {
    {"f", "f", step(camera::Step::Frame)},
    {"f:27,f:38456", "f:27,f", step(camera::Step::Frame, 27)},
    {"c=0x10", "c=16", with(step(camera::Step::Frame), true, 16)},
    {"c=7:100*2", "c=7:100*2", with(step(camera::Step::Frame, 100), true, 7)},
    {"r:38456,r", "r*2", step(camera::Step::Repeat)},
    {"x:20", "x:20", step(camera::Step::Junk, 20)},
    {"stall*6", "stall*6", step(camera::Step::Stall)},
    {"quiet,part:0", "quiet*2", step(camera::Step::Silence, 0)},
    {"part:1000", "part:1000", step(camera::Step::Silence, 1000)},
    {"gone", "gone", step(camera::Step::Gone)},
    {"err:OVERFLOW", "err:OVERFLOW",
     with(step(camera::Step::Error), false, 0, LIBUSB_ERROR_OVERFLOW)},
    {"raw=1bb1b11B:20", "raw=1bb1b11b:20",
     with(step(camera::Step::Raw, 20), false, 0, 0, {0x1B, 0xB1, 0xB1, 0x1B})},
    {"late=40,f", "late=40,f", with(step(camera::Step::Late), true, 40)},
    {"split:20000*2", "split:20000*2", step(camera::Step::Split, 20000)},
};

// GoogleTest finds this overload by argument-dependent lookup, so a failing row is reported by its
// script text rather than as raw bytes.
void PrintTo(const ScriptCase &c, std::ostream *os) {
    *os << c.script;
}

// The fuzz input's encoding keeps every detail of a camera: the world its bytes decode to reads as
// the world that was encoded. Returns that world's text.
std::string expect_encoding_keeps(const camera::DeviceSpec &device_spec) {
    // A one-camera world is enough: only the device spec varies between callers, and describe()
    // gives the text both sides are compared by.
    sim_world::Scenario world;
    world.devices.resize(1);
    world.devices[0].device_spec = device_spec;
    sim_world::Bytes bytes = sim_world::encode(world);
    EXPECT_EQ(sim_world::describe(sim_world::decode(bytes.data(), bytes.size())),
              sim_world::describe(world));
    return sim_world::describe(world);
}

class Script : public testing::TestWithParam<ScriptCase> {};

TEST_P(Script, ParsesIntoItsStepsAndIsWrittenBackAsTheSameScript) {
    const ScriptCase &c = GetParam();
    std::vector<camera::StreamStep> stream;
    std::string error;
    // Both assertions stop the test before stream[0] is read, so a parse failure or an empty
    // result cannot index past the vector.
    ASSERT_TRUE(camera::parse_stream(c.script, stream, error)) << error;
    ASSERT_FALSE(stream.empty());
    const camera::StreamStep &s = stream[0];
    EXPECT_EQ(s.kind, c.first.kind);
    EXPECT_EQ(s.length, c.first.length);
    EXPECT_EQ(s.has_cnt, c.first.has_cnt);
    EXPECT_EQ(s.cnt, c.first.cnt);
    EXPECT_EQ(s.error, c.first.error);
    EXPECT_EQ(s.data, c.first.data);
    // Only the first step is checked field by field; this comparison covers every later step of
    // the stream through its written form.
    EXPECT_EQ(camera::format_stream(stream), c.written);
    camera::DeviceSpec device_spec;
    device_spec.stream = stream;
    expect_encoding_keeps(device_spec);
}

INSTANTIATE_TEST_SUITE_P(Words, Script, testing::ValuesIn(cases));

// Each message is compared exactly, so a change to any parse error's wording must be made here
// too.
TEST(ScriptErrors, SayWhatIsWrong) {
    const std::pair<const char *, const char *> bad[] = {
        {"f:abc", "bad number in 'f:abc'"},
        {"c", "'c' needs its value: c=V[:LEN]"},
        {"part", "'part' needs its length: part:LEN"},
        {"stall:3", "unknown step 'stall:3'"},
        {"quiet:3", "unknown step 'quiet:3'"},
        {"err:NOPE", "unknown libusb error 'NOPE'"},
        {"raw=1", "bad value in 'raw=1'"},
        {"frame", "unknown step 'frame'"},
        {"f,,f", "empty step"},
        {"f*x", "bad repeat count in 'f*x'"},
    };
    for (const auto &[script, message] : bad) {
        std::vector<camera::StreamStep> stream;
        std::string error;
        EXPECT_FALSE(camera::parse_stream(script, stream, error)) << script;
        EXPECT_EQ(error, message) << script;
    }
}

// Groups repeat a part of a script: written back as the flat runs they make, which parse back to
// the same steps; nesting works; malformed groups are refused with what is wrong.
TEST(ScriptGroups, RepeatAPartAndWriteBackFlat) {
    // "(f*2)*2,f" shows that expanded groups merge with their neighbours, giving f*5 rather than
    // f*2,f*2,f.
    const std::pair<const char *, const char *> good[] = {
        {"(f*2,err:OVERFLOW)*3", "f*2,err:OVERFLOW,f*2,err:OVERFLOW,f*2,err:OVERFLOW"},
        {"(f)", "f"},
        {"x:20,(f,stall)*2,gone", "x:20,f,stall,f,stall,gone"},
        {"((f,r)*2,quiet)*2", "f,r,f,r,quiet,f,r,f,r,quiet"},
        {"(f*2)*2,f", "f*5"},
    };
    for (const auto &[script, written] : good) {
        std::vector<camera::StreamStep> stream;
        std::string error;
        ASSERT_TRUE(camera::parse_stream(script, stream, error)) << script << ": " << error;
        EXPECT_EQ(camera::format_stream(stream), written) << script;
        std::vector<camera::StreamStep> again;
        ASSERT_TRUE(camera::parse_stream(camera::format_stream(stream), again, error)) << error;
        EXPECT_EQ(camera::format_stream(again), written) << script;
        // The same count proves that the flat written form parses back to exactly as many steps as
        // the group expanded to.
        EXPECT_EQ(again.size(), stream.size()) << script;
    }
    std::vector<camera::StreamStep> stream;
    std::string error;
    // Eight repetitions of a seven-step group make 56 steps, and the error falls at every index
    // where i % 7 == 6, for example 6, 13 and 55.
    ASSERT_TRUE(camera::parse_stream("(f*6,err:OVERFLOW)*8", stream, error)) << error;
    ASSERT_EQ(stream.size(), 56u);
    for (size_t i = 0; i < stream.size(); i++)
        EXPECT_EQ(stream[i].kind, i % 7 == 6 ? camera::Step::Error : camera::Step::Frame) << i;

    // The limits checked are: a repeat count above 100000, a total above 1000000 steps (1000 *
    // 1000 * 2 is 2000000), and groups nested deeper than 16. For a group, the message quotes the
    // whole script; for a bad step inside it, only that step.
    const std::pair<const char *, const char *> bad[] = {
        {"(f,stall", "unclosed '(' in '(f,stall'"},
        {"f)*2", "unmatched ')' in 'f)*2'"},
        {"()*2", "empty group in '()*2'"},
        {"(f)x", "only *N may follow the group in '(f)x'"},
        {"(f)*0x", "bad repeat count in '(f)*0x'"},
        {"(f)*100001", "bad repeat count in '(f)*100001'"},
        {"(f,,f)", "empty step"},
        {"(f,frame)*2", "unknown step 'frame'"},
        {"((f*1000)*1000)*2", "'((f*1000)*1000)*2' makes more than 1000000 steps"},
        {"((((((((((((((((f))))))))))))))),(((((((((((((((((f)))))))))))))))))",
         "'((((((((((((((((f))))))))))))))),(((((((((((((((((f)))))))))))))))))' nests groups "
         "deeper than 16"},
    };
    for (const auto &[script, message] : bad) {
        EXPECT_FALSE(camera::parse_stream(script, stream, error)) << script;
        EXPECT_EQ(error, message) << script;
    }
}

// The camera option --hold-control: its text parsed, written back the same way, and kept whole by
// the fuzz input's encoding; malformed texts are refused.
TEST(HeldControls, ParseWriteBackAndSurviveTheFuzzEncoding) {
    // Endpoints are written as two-digit hex whatever base they were given in (129 becomes 0x81, 3
    // becomes 0x03); a bare clear-halt stays bare.
    const std::pair<const char *, const char *> good[] = {
        {"set-config", "set-config"},
        {"set-config:2", "set-config:2"},
        {"clear-halt:0x82", "clear-halt:0x82"},
        {"clear-halt:129", "clear-halt:0x81"},
        {"set-config:1,clear-halt,clear-halt:3", "set-config:1,clear-halt,clear-halt:0x03"},
    };
    for (const auto &[text, written] : good) {
        camera::DeviceSpec device_spec;
        ASSERT_TRUE(camera::parse_held_controls(text, device_spec.held_controls)) << text;
        EXPECT_EQ(camera::format_held_controls(device_spec.held_controls), written);
        // The world's text must hold the written form after " hold ", which ties describe() to
        // format_held_controls().
        EXPECT_NE(expect_encoding_keeps(device_spec).find(" hold " + std::string(written)),
                  std::string::npos);
    }
    std::vector<camera::HeldControl> held;
    // Refused: empty text, configuration 0 and 256 (only 1 to 255 pass), a dangling ':' or ',', an
    // unknown word, a non-number, and a second value.
    for (const char *bad : {"", "set-config:0", "set-config:256", "set-config:", "set-config,",
                            "clear", "clear-halt:x", "set-config:1:2"})
        EXPECT_FALSE(camera::parse_held_controls(bad, held)) << bad;
}

TEST(ScriptWords, EveryWordHasACase) {
    std::set<std::string> tested;
    for (const ScriptCase &c : cases) {
        std::vector<camera::StreamStep> stream;
        std::string error;
        // A case that fails to parse is skipped here, since the parameterized test already reports
        // it; its word then counts as untested.
        if (camera::parse_stream(c.script, stream, error))
            for (const camera::StreamStep &s : stream)
                tested.insert(camera::word_of(s).word);
    }
    // The set holds each word at most once, so the count is 1 exactly when some case's parsed
    // steps map back to this word through word_of().
    for (const camera::StepWord &w : camera::stream_words())
        EXPECT_EQ(tested.count(w.word), 1u) << "no case in this file uses '" << w.word << "'";
}

} // namespace
