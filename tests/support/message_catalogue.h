// SPDX-License-Identifier: MIT
// The catalogue of the tool's messages: the README's troubleshooting table, built into the test
// support (message_catalogue_text.h.in), so that every run checks its standard error against the
// same text wherever it runs, under wine or a fuzzer included. No GoogleTest.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace message_catalogue {

// What identifies a message, as the README writes it and as the tool prints it: the text before
// the first colon, less the values that end it (a path, "833c" of "833c:0001", "0" of
// "interface 0"), each remaining value or placeholder (a number, "N", "SIGINT", "CMD_BEGIN",
// "'-x'") as "#".
std::string key(const std::string &message);

// The keys of the catalogue: the first message in each row's first cell, and every further one
// there with a colon (the hints). Empty when the README has no troubleshooting table.
const std::set<std::string> &keys();

// The lines of `err` (a run's standard error) that the catalogue does not list.
std::vector<std::string> unlisted(const std::string &err);

} // namespace message_catalogue
