// SPDX-License-Identifier: MIT
// A pcap or pcapng file read packet by packet, as Wireshark reads it: every interface of a pcapng
// with its own link type, snap length and time resolution; either byte order; a file that ends in
// the middle of a packet (its writer killed, a full disk) read up to that packet. libpcap refuses
// the last two shapes whole, which is why the reader does not go through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace trace {

// Far beyond any USB packet a capture holds (usbmon's snap length is 245,824 bytes, USBPcap's
// largest 1 MB): a length above it is a damaged file, not a packet to allocate memory for.
constexpr uint32_t MAX_PACKET_BYTES = 16u << 20;

// A value written by a machine of the other byte order, in this one's.
uint16_t bswap16(uint16_t v);
uint32_t bswap32(uint32_t v);
uint64_t bswap64(uint64_t v);

struct Interface {
    int link = 0;
    uint32_t snaplen = 0; // 0: none
    bool swapped = false; // the recording machine's byte order is not this one's
    uint64_t units_per_second = 1000000;
    int64_t offset_seconds = 0;
};

struct Packet {
    size_t number = 0; // from 1, as Wireshark counts them
    size_t interface = 0;
    uint64_t us = 0; // since the epoch
    uint32_t caplen = 0, len = 0;
    const uint8_t *data = nullptr; // caplen bytes, valid until the next call
};

class CaptureFile {
  public:
    // Reads from `f` (closed with the object) or from `size` bytes at `data`.
    explicit CaptureFile(FILE *f) : file_(f) {}
    CaptureFile(const uint8_t *data, size_t size) : memory_(data), size_(size) {}
    ~CaptureFile();
    CaptureFile(const CaptureFile &) = delete;
    CaptureFile &operator=(const CaptureFile &) = delete;

    // The file header. False with `why` when the file is no pcap or pcapng.
    bool open(std::string &why);
    enum class Next { Packet, End, Cut, Damaged };
    // The next packet of a USB or any other interface; Cut: the file ends inside packet
    // `packet.number` (`why` says so); Damaged: `why` says what is wrong with it.
    Next next(Packet &packet, std::string &why);
    const std::vector<Interface> &interfaces() const { return interfaces_; }

  private:
    size_t read(void *to, size_t n);
    bool read_block(Packet &packet, std::string &why, Next &result);
    uint32_t u32(const uint8_t *p) const;
    uint16_t u16(const uint8_t *p) const;

    FILE *file_ = nullptr;
    const uint8_t *memory_ = nullptr;
    size_t size_ = 0, at_ = 0;
    bool pcapng_ = false, swapped_ = false, first_block_ = false;
    size_t section_first_ = 0; // the first interface of the current pcapng section
    size_t packets_ = 0;
    std::vector<Interface> interfaces_;
    std::vector<uint8_t> buffer_;
};

} // namespace trace
