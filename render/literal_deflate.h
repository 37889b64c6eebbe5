// Deflate (RFC 1951) without matches: each block holds every byte as a
// literal under a Huffman code made for that block's byte counts. For
// filtered picture rows, whose repeats are rare and whose byte values are
// skewed towards 0, this comes within a few per cent of a matching deflater's
// size at a fraction of its time, and any inflater reads it.
#ifndef ORVISK_RENDER_LITERAL_DEFLATE_H
#define ORVISK_RENDER_LITERAL_DEFLATE_H

#include <cstddef>
#include <cstdint>
#include <vector>

class LiteralDeflater {
public:
    // Appends one block of `length` bytes (length may be 0) to the stream;
    // `last` marks the final block and pads the stream to whole bytes.
    void add_block(const unsigned char* data, std::size_t length, bool last);
    // Moves the stream's finished bytes out (appended to `out`); the bits of
    // a byte not yet full stay for the next block.
    void take_bytes(std::vector<unsigned char>& out);

private:
    void put(std::uint32_t code, unsigned bits);
    std::uint64_t pending_ = 0;  // bits not yet stored, least significant first
    unsigned pending_bits_ = 0;
    std::vector<unsigned char> bytes_;  // the stream's bytes not yet taken: the first used_
    std::size_t used_ = 0;
};

// The Huffman code lengths (at most `limit` bits) for symbols with these
// counts; 0 for a symbol that never occurs. When a single symbol occurs it
// gets length 1 together with one other symbol, so the code is complete.
std::vector<std::uint8_t> huffman_code_lengths(const std::vector<std::uint32_t>& counts, unsigned limit);

#endif
