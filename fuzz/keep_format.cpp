// SPDX-License-Identifier: MIT
// libFuzzer's mutations, applied after the format mark and number only: a mutated input stays in
// the format this build decodes, so the fuzz target can refuse any other as a stale file.
#include <cstddef>
#include <cstdint>

#include "sim_world.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size,
                                          unsigned int /*seed*/) {
    constexpr size_t header = 2;
    if (max_size <= header)
        return size;
    data[0] = sim_world::FORMAT_MARK;
    data[1] = sim_world::FORMAT;
    size_t body = size > header ? size - header : 0;
    if (body == 0)
        data[header] = 0, body = 1; // something to mutate
    return header + LLVMFuzzerMutate(data + header, body, max_size - header);
}
