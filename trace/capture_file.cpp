// SPDX-License-Identifier: MIT
// The pcap format (a 24-byte file header, then a 16-byte header per packet) and pcapng (blocks:
// a section header, interface descriptions, enhanced, simple and obsolete packet blocks; others
// skipped), as their format documents (IETF draft-ietf-opsawg-pcap, draft-ietf-opsawg-pcapng) lay
// them out.
#include "capture_file.h"

#include <algorithm>
#include <cstring>

namespace trace {

namespace {

constexpr uint32_t PCAP_MICRO = 0xA1B2C3D4, PCAP_NANO = 0xA1B23C4D;
constexpr uint32_t BLOCK_SECTION = 0x0A0D0D0A, BLOCK_INTERFACE = 1, BLOCK_OBSOLETE_PACKET = 2,
                   BLOCK_SIMPLE_PACKET = 3, BLOCK_ENHANCED_PACKET = 6;
constexpr uint32_t BYTE_ORDER_MAGIC = 0x1A2B3C4D;
constexpr uint16_t OPTION_TSRESOL = 9, OPTION_TSOFFSET = 14;

uint32_t host32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// `ticks` of interface `i`'s time stamps as microseconds since the epoch.
uint64_t microseconds(const Interface &i, uint64_t ticks) {
    // Each time stamp is split into whole seconds and the remainder, so the full tick count is
    // never multiplied by 1,000,000 in 64 bits. The remainder times 1,000,000 is worked in 128
    // bits because units can reach 2^60. For example, 1,500,000,000 ticks at 1e9 units per second
    // gives 1 * 1,000,000 + 500,000,000 * 1,000,000 / 1e9, which is 1,500,000 µs. A rate of zero
    // is treated as 1 so that it never divides by zero.
    const uint64_t units = i.units_per_second == 0 ? 1 : i.units_per_second;
    return ticks / units * 1000000 +
           static_cast<uint64_t>(static_cast<unsigned __int128>(ticks % units) * 1000000 / units) +
           static_cast<uint64_t>(i.offset_seconds) * 1000000;
}

} // namespace

uint16_t bswap16(uint16_t v) {
    return static_cast<uint16_t>(v >> 8 | v << 8);
}

uint32_t bswap32(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
}

uint64_t bswap64(uint64_t v) {
    // The swapped low half becomes the high half and the swapped high half becomes the low half.
    return uint64_t{bswap32(static_cast<uint32_t>(v))} << 32 |
           bswap32(static_cast<uint32_t>(v >> 32));
}

// Only a reader built on a FILE closes anything; the memory given to the other constructor is
// never freed here.
CaptureFile::~CaptureFile() {
    if (file_ != nullptr)
        fclose(file_);
}

// Returns fewer than `n` bytes at the end. In memory mode the count is clamped to the bytes left,
// so `at_` never passes `size_`.
size_t CaptureFile::read(void *to, size_t n) {
    if (file_ != nullptr)
        return fread(to, 1, n, file_);
    const size_t got = std::min(n, size_ - at_);
    if (got > 0)
        memcpy(to, memory_ + at_, got);
    at_ += got;
    return got;
}

// Follows the byte order of the current section, which `read_block` can change at each pcapng
// section header.
uint32_t CaptureFile::u32(const uint8_t *p) const {
    const uint32_t v = host32(p);
    return swapped_ ? bswap32(v) : v;
}

uint16_t CaptureFile::u16(const uint8_t *p) const {
    uint16_t v;
    memcpy(&v, p, 2);
    return swapped_ ? bswap16(v) : v;
}

bool CaptureFile::open(std::string &why) {
    uint8_t header[24];
    // A pcapng file gives up only its first 4 bytes here; `read_block` reads the rest of the
    // section header.
    const size_t got = read(header, 4);
    // Fewer than 4 bytes leaves `magic` at 0, which matches no format, so the file is reported as
    // unknown.
    const uint32_t magic = got == 4 ? host32(header) : 0;
    if (magic == BLOCK_SECTION) {
        pcapng_ = true;
        first_block_ = true; // the section header is read as the first block
        return true;
    }
    if (magic != PCAP_MICRO && magic != PCAP_NANO && bswap32(magic) != PCAP_MICRO &&
        bswap32(magic) != PCAP_NANO) {
        why = "unknown file format";
        return false;
    }
    // The file is swapped only when the magic matched after being byte-swapped.
    swapped_ = magic != PCAP_MICRO && magic != PCAP_NANO;
    if (read(header + 4, 20) != 20) {
        why = "the file header is cut short";
        return false;
    }
    Interface i;
    // The pcap file header holds the snap length at offset 16 and the link type at offset 20.
    // Every packet of a pcap file uses this single interface.
    i.snaplen = u32(header + 16);
    i.link = static_cast<int>(u32(header + 20) & 0xFFFF); // the upper bits say FCS, not the type
    i.swapped = swapped_;
    i.units_per_second = magic == PCAP_NANO || bswap32(magic) == PCAP_NANO ? 1000000000 : 1000000;
    interfaces_.push_back(i);
    return true;
}

CaptureFile::Next CaptureFile::next(Packet &packet, std::string &why) {
    // The number is set before reading so that a Cut message names the packet that was being read.
    // `packets_` grows only on success.
    packet.number = packets_ + 1;
    auto cut = [&](const char *where) {
        why = std::string("the file ends in the middle of ") + where + " " +
              std::to_string(packet.number) + " (cut short)";
        return Next::Cut;
    };
    if (!pcapng_) {
        uint8_t h[16];
        const size_t got = read(h, sizeof h);
        // Zero bytes at a record boundary is a clean end of file; a partial record header is a
        // cut.
        if (got == 0)
            return Next::End;
        if (got < sizeof h)
            return cut("packet");
        packet.caplen = u32(h + 8);
        packet.len = u32(h + 12);
        // The length is checked before the resize, so a damaged length never asks for more than 16
        // MiB.
        if (packet.caplen > MAX_PACKET_BYTES) {
            why = "packet " + std::to_string(packet.number) + ": captured length " +
                  std::to_string(packet.caplen) + " beyond any packet's (the file is damaged)";
            return Next::Damaged;
        }
        buffer_.resize(packet.caplen);
        if (read(buffer_.data(), packet.caplen) != packet.caplen)
            return cut("packet");
        const Interface &i = interfaces_[0];
        // The record header holds seconds and then sub-second units. For example, 10 s and 250 at
        // 1e6 units per second give 10,000,250 ticks, which is 10,000,250 µs.
        packet.us = microseconds(i, uint64_t{u32(h)} * i.units_per_second + u32(h + 4));
        packet.interface = 0;
        packet.data = buffer_.data();
        packets_++;
        return Next::Packet;
    }
    // Blocks that are not packets (an interface, a section, an unknown type) come back as false
    // with End, so the loop goes on to the next block.
    for (;;) {
        Next result = Next::End;
        if (read_block(packet, why, result))
            return result;
        if (result != Next::End)
            return result;
    }
}

// One pcapng block. True when it gave a packet or ended the file (`result`); false to go on with
// the next block (`result` End), or on a fault (`result` Cut or Damaged).
bool CaptureFile::read_block(Packet &packet, std::string &why, Next &result) {
    uint8_t h[12];
    size_t have = 0;
    // `h` is given the section type that `open()` already consumed, so only 4 more of the first 8
    // bytes are read.
    if (first_block_) { // the first section header's type, read by open()
        memcpy(h, &BLOCK_SECTION, 4);
        have = 4;
        first_block_ = false;
    }
    have += read(h + have, 8 - have);
    // No bytes at a block boundary is a clean end. This cannot happen on the first block, where
    // `have` already starts at 4.
    if (have == 0) {
        result = Next::End;
        return true;
    }
    auto cut = [&] {
        why = "the file ends in the middle of " +
              (packets_ == 0 ? std::string("its first packet")
                             : "the block after packet " + std::to_string(packets_)) +
              " (cut short)";
        result = Next::Cut;
        return false;
    };
    auto damaged = [&](const std::string &what) {
        why = "after packet " + std::to_string(packets_) + ": " + what + " (the file is damaged)";
        result = Next::Damaged;
        return false;
    };
    if (have < 8)
        return cut();
    // `host32` is used, not `u32`, because the block type is read before the byte order of a new
    // section is known.
    const uint32_t type = host32(h); // the section header's type reads the same in either order
    if (type == BLOCK_SECTION) {
        if (read(h + 8, 4) != 4)
            return cut();
        const uint32_t bom = host32(h + 8);
        if (bom != BYTE_ORDER_MAGIC && bswap32(bom) != BYTE_ORDER_MAGIC)
            return damaged("a section header without its byte-order magic");
        swapped_ = bom != BYTE_ORDER_MAGIC;
        // Interface numbers in packet blocks count from 0 within each section, while `interfaces_`
        // keeps growing across sections. This index maps the two.
        section_first_ = interfaces_.size();
    }
    const uint32_t total = u32(h + 4);
    const size_t head = type == BLOCK_SECTION ? 12 : 8;
    // `total` covers the head, the body and the trailing copy of the length. The smallest valid
    // block is therefore head+4 bytes, for example 12 bytes for an empty ordinary block.
    if (total < head + 4 || total % 4 != 0 || total > MAX_PACKET_BYTES + 4096)
        return damaged("a block of length " + std::to_string(total));
    // `buffer_` holds everything after the head, the trailing length included. Resizing it
    // invalidates the `data` of the previous packet.
    buffer_.resize(total - head);
    if (read(buffer_.data(), buffer_.size()) != buffer_.size()) {
        buffer_.clear();
        return cut();
    }
    const uint8_t *body = buffer_.data();
    // `size` leaves out the trailing length, which must match `total`.
    const size_t size = buffer_.size() - 4;
    if (u32(body + size) != total) {
        buffer_.clear();
        return damaged("a block whose two lengths differ");
    }
    const size_t section_interfaces = interfaces_.size() - section_first_;
    uint32_t interface = 0, caplen = 0, len = 0, ts_high = 0, ts_low = 0;
    size_t data_at = 0;
    switch (type) {
    case BLOCK_SECTION:
        buffer_.clear();
        return false;
    case BLOCK_INTERFACE: {
        if (size < 8)
            return damaged("an interface description of " + std::to_string(size) + " bytes");
        Interface i;
        // The link type takes 16 bits, followed by 2 bytes that are skipped, then the snap length
        // at offset 4.
        i.link = u16(body);
        i.snaplen = u32(body + 4);
        i.swapped = swapped_;
        // Each option is a code, a length, and a value padded to 4 bytes. Code 0 ends the list,
        // and an option that would run past the body stops parsing, but the interface is still
        // kept.
        for (size_t at = 8; at + 4 <= size;) {
            const uint16_t code = u16(body + at), length = u16(body + at + 2);
            if (code == 0 || at + 4 + length > size)
                break;
            const uint8_t *value = body + at + 4;
            if (code == OPTION_TSRESOL && length >= 1) {
                // The top bit chooses base 2 and otherwise base 10; the low 7 bits are the
                // exponent. For example, 9 gives 10^9 units (nanoseconds) and 0x86 gives 2^6 = 64.
                // Growth stops at 2^60.
                const unsigned exponent = value[0] & 0x7F;
                uint64_t units = 1;
                for (unsigned e = 0; e < exponent && units < (uint64_t{1} << 60); e++)
                    units *= (value[0] & 0x80) ? 2 : 10;
                i.units_per_second = units;
            } else if (code == OPTION_TSOFFSET && length >= 8) {
                uint64_t v;
                memcpy(&v, value, 8);
                i.offset_seconds = static_cast<int64_t>(swapped_ ? bswap64(v) : v);
            }
            // The value's length is rounded up to a multiple of 4, so 1 advances 4+4 bytes and 8
            // advances 4+8 bytes.
            at += 4 + ((length + 3u) & ~3u);
        }
        interfaces_.push_back(i);
        buffer_.clear();
        return false;
    }
    case BLOCK_ENHANCED_PACKET:
    case BLOCK_OBSOLETE_PACKET: // its interface in 16 bits, then 16 of drop count
        if (size < 20)
            return damaged("a packet block of " + std::to_string(size) + " bytes");
        // An enhanced block holds a 32-bit interface id; an obsolete block holds a 16-bit one.
        interface = type == BLOCK_ENHANCED_PACKET ? u32(body) : u16(body);
        ts_high = u32(body + 4);
        ts_low = u32(body + 8);
        caplen = u32(body + 12);
        len = u32(body + 16);
        data_at = 20;
        break;
    case BLOCK_SIMPLE_PACKET:
        if (size < 4)
            return damaged("a packet block of " + std::to_string(size) + " bytes");
        len = u32(body);
        // A simple packet records only its original length, and its data fill the rest of the
        // body. The captured length is the smaller of the two, further capped by the snap length
        // of the section's first interface.
        caplen = static_cast<uint32_t>(std::min<size_t>(len, size - 4));
        if (section_interfaces > 0 && interfaces_[section_first_].snaplen != 0)
            caplen = std::min(caplen, interfaces_[section_first_].snaplen);
        data_at = 4;
        break;
    default:
        buffer_.clear();
        return false; // statistics, name resolution, comments: nothing of the transfers
    }
    // The packet is numbered and counted before the checks, so a damaged packet still takes its
    // number.
    packet.number = ++packets_;
    // A simple packet uses interface 0, so a section without any interface description is damaged.
    if (interface >= section_interfaces)
        return damaged("packet " + std::to_string(packet.number) + " names interface " +
                       std::to_string(interface) + " of " + std::to_string(section_interfaces));
    // The data must fit after the fixed fields; any padding or options that follow them are
    // ignored.
    if (caplen > size - data_at)
        return damaged("packet " + std::to_string(packet.number) + " holds " +
                       std::to_string(size - data_at) + " bytes, not the " +
                       std::to_string(caplen) + " it says");
    packet.us =
        microseconds(interfaces_[section_first_ + interface], uint64_t{ts_high} << 32 | ts_low);
    packet.interface = section_first_ + interface;
    packet.caplen = caplen;
    // `len` is kept at least `caplen` for every packet handed out.
    packet.len = std::max(len, caplen);
    // Points into `buffer_`, so it stays valid only until the next block is read.
    packet.data = body + data_at;
    result = Next::Packet;
    return true;
}

} // namespace trace
