// SPDX-License-Identifier: MIT
#include "message_catalogue.h"

#include <sstream>

#include "message_catalogue_text.h"

namespace message_catalogue {

// Example: "cannot open USB device 833c:0001" is cut at the colon, its trailing "833c" dropped,
// leaving "cannot open USB device".
std::string key(const std::string &message) {
    std::istringstream words(message.substr(0, message.find(':')));
    std::vector<std::string> kept;
    for (std::string word; words >> word;)
        kept.push_back(word);
    // A word counts as a value if it holds a digit, slash or dot, or that three-byte sequence, or
    // is all capitals and underscores ("N", "SIGINT").
    auto is_value = [](const std::string &w) {
        return w.find_first_of("0123456789/.") != std::string::npos ||
               w.find("\xE2\x80\xA6") != std::string::npos ||
               w.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") == std::string::npos;
    };
    // One word always stays, so a message of values alone keys as "#".
    while (kept.size() > 1 && is_value(kept.back()))
        kept.pop_back();
    std::string out;
    for (const std::string &w : kept)
        out += (out.empty() ? "" : " ") + (is_value(w) || w[0] == '\'' ? std::string("#") : w);
    return out;
}

const std::set<std::string> &keys() {
    static const std::set<std::string> found = [] {
        std::set<std::string> out;
        bool header = true;
        for (const char *text : TROUBLESHOOTING) {
            std::string line = text;
            // Only table rows count: lines opening with "| ", less the "|--" separator rows.
            if (line.rfind("| ", 0) != 0 || line.rfind("|--", 0) == 0)
                continue;
            if (header) { // the table's column names
                header = false;
                continue;
            }
            std::string cell = line.substr(2, line.find(" | ") - 2);
            // Walks backtick pairs; n numbers the messages, and an unpaired backtick ends the
            // cell.
            for (size_t open = cell.find('`'), n = 0; open != std::string::npos; n++) {
                size_t close = cell.find('`', open + 1);
                if (close == std::string::npos)
                    break;
                std::string message = cell.substr(open + 1, close - open - 1);
                if (n == 0 || message.find(':') != std::string::npos)
                    out.insert(key(message));
                open = cell.find('`', close + 1);
            }
        }
        return out;
    }();
    return found;
}

std::vector<std::string> unlisted(const std::string &err) {
    std::vector<std::string> out;
    std::istringstream text(err);
    for (std::string line; std::getline(text, line);) {
        // Dropping a trailing carriage return makes a Windows line end key the same.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (keys().count(key(line)) == 0)
            out.push_back(line);
    }
    return out;
}

} // namespace message_catalogue
