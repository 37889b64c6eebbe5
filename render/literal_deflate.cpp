#include "literal_deflate.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace {

constexpr unsigned kEndOfBlock = 256;
constexpr unsigned kLiteralCodes = 257;  // the bytes and the end of block; no lengths
constexpr unsigned kDistanceCodes = 2;   // unused, but inflaters want a complete code
// The order in which the code-length code's lengths are sent (RFC 1951, 3.2.7).
constexpr std::array<unsigned, 19> kCodeLengthOrder{16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Each symbol's canonical code, bits reversed as deflate sends codes
// (most significant code bit first into the least significant stream bit).
std::vector<std::uint32_t> canonical_codes(const std::vector<std::uint8_t>& lengths)
{
    std::array<std::uint32_t, 16> count{}, next{};
    for (const std::uint8_t length : lengths) ++count[length];
    count[0] = 0;
    std::uint32_t code = 0;
    for (unsigned bits = 1; bits < 16; ++bits) {
        code = (code + count[bits - 1]) << 1;
        next[bits] = code;
    }
    std::vector<std::uint32_t> codes(lengths.size(), 0);
    for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
        const unsigned length = lengths[symbol];
        if (length == 0) continue;
        std::uint32_t forward = next[length]++, reversed = 0;
        for (unsigned bit = 0; bit < length; ++bit, forward >>= 1) reversed = (reversed << 1) | (forward & 1);
        codes[symbol] = reversed;
    }
    return codes;
}

void store_little_endian_64(unsigned char* out, std::uint64_t value)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(out, &value, sizeof value);  // one store
#else
    for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
#endif
}

}  // namespace

std::vector<std::uint8_t> huffman_code_lengths(const std::vector<std::uint32_t>& counts, unsigned limit)
{
    std::vector<std::uint8_t> lengths(counts.size(), 0);
    std::vector<std::uint64_t> weights(counts.begin(), counts.end());
    for (;;) {
        std::vector<std::size_t> used;
        for (std::size_t symbol = 0; symbol < weights.size(); ++symbol)
            if (weights[symbol] > 0) used.push_back(symbol);
        if (used.empty()) return lengths;
        if (used.size() == 1) {
            lengths[used[0]] = 1;
            if (lengths.size() > 1) lengths[used[0] == 0 ? 1 : 0] = 1;
            return lengths;
        }
        // Leaves by weight (then symbol), merged by the two-queue method:
        // made nodes come out in the order of their weights, so the lighter
        // of the two queues' fronts is always the lightest node left (on a
        // tie the leaf goes first). Nodes 0 .. used - 1 are the sorted
        // leaves; each merge adds a node after its two children.
        std::sort(used.begin(), used.end(), [&](std::size_t a, std::size_t b) {
            return weights[a] != weights[b] ? weights[a] < weights[b] : a < b;
        });
        std::vector<std::uint64_t> weight(2 * used.size() - 1);
        for (std::size_t leaf = 0; leaf < used.size(); ++leaf) weight[leaf] = weights[used[leaf]];
        std::vector<std::size_t> parent(2 * used.size() - 1, 0);
        std::size_t next_leaf = 0, next_made = used.size(), node = used.size();
        const auto lightest = [&] {
            if (next_leaf < used.size() && (next_made == node || weight[next_leaf] <= weight[next_made]))
                return next_leaf++;
            return next_made++;
        };
        while (node < weight.size()) {
            const std::size_t a = lightest(), b = lightest();
            weight[node] = weight[a] + weight[b];
            parent[a] = parent[b] = node++;
        }
        std::vector<unsigned> depth(node, 0);
        unsigned deepest = 0;
        for (std::size_t n = node - 1; n-- > 0;) {
            depth[n] = depth[parent[n]] + 1;
            deepest = std::max(deepest, depth[n]);
        }
        if (deepest <= limit) {
            for (std::size_t leaf = 0; leaf < used.size(); ++leaf)
                lengths[used[leaf]] = static_cast<std::uint8_t>(depth[leaf]);
            return lengths;
        }
        // Too deep: flatten the counts (halved, kept above 0) and build again.
        for (const std::size_t symbol : used) weights[symbol] = (weights[symbol] + 1) / 2;
    }
}

void LiteralDeflater::put(std::uint32_t code, unsigned bits)
{
    pending_ |= static_cast<std::uint64_t>(code) << pending_bits_;
    pending_bits_ += bits;
    while (pending_bits_ >= 8) {
        if (used_ == bytes_.size()) bytes_.resize(std::max<std::size_t>(64, 2 * used_));
        bytes_[used_++] = static_cast<unsigned char>(pending_);
        pending_ >>= 8;
        pending_bits_ -= 8;
    }
}

void LiteralDeflater::add_block(const unsigned char* data, std::size_t length, bool last)
{
    // Four tallies, so that runs of one byte value do not wait on one counter.
    std::vector<std::uint32_t> counts(kLiteralCodes, 0);
    std::array<std::array<std::uint32_t, 256>, 4> tallies{};
    std::size_t tallied = 0;
    for (; tallied + 4 <= length; tallied += 4)
        for (int k = 0; k < 4; ++k) ++tallies[k][data[tallied + k]];
    for (; tallied < length; ++tallied) ++tallies[0][data[tallied]];
    for (unsigned byte = 0; byte < 256; ++byte)
        counts[byte] = tallies[0][byte] + tallies[1][byte] + tallies[2][byte] + tallies[3][byte];
    counts[kEndOfBlock] = 1;
    std::vector<std::uint8_t> lengths = huffman_code_lengths(counts, 15);
    const std::vector<std::uint32_t> literal_codes = canonical_codes(lengths);
    lengths.insert(lengths.end(), kDistanceCodes, 1);

    std::vector<std::uint32_t> length_counts(19, 0);
    for (const std::uint8_t l : lengths) ++length_counts[l];
    const std::vector<std::uint8_t> length_lengths = huffman_code_lengths(length_counts, 7);
    const std::vector<std::uint32_t> length_codes = canonical_codes(length_lengths);
    unsigned sent = 19;
    while (sent > 4 && length_lengths[kCodeLengthOrder[sent - 1]] == 0) --sent;

    put(last ? 1 : 0, 1);
    put(2, 2);  // dynamic Huffman codes
    put(kLiteralCodes - 257, 5);
    put(kDistanceCodes - 1, 5);
    put(sent - 4, 4);
    for (unsigned i = 0; i < sent; ++i) put(length_lengths[kCodeLengthOrder[i]], 3);
    for (const std::uint8_t l : lengths) put(length_codes[l], length_lengths[l]);

    // The literals: after each three, the pending bits are stored whole (8
    // bytes, the buffer has room) and the cursor moves by the bytes they
    // filled, so the loop takes no branch. At most 15 bits a byte, so three
    // and the 7 bits left over fill at most 52 of the 64.
    std::array<std::uint32_t, 256> entries;
    for (unsigned byte = 0; byte < 256; ++byte) entries[byte] = literal_codes[byte] | std::uint32_t{lengths[byte]} << 16;
    // Room for the longest codes; the storage only grows, so a stream of
    // blocks alike is not cleared afresh for each.
    if (bytes_.size() < used_ + length * 2 + 16) bytes_.resize(used_ + length * 2 + 16);
    unsigned char* out = bytes_.data() + used_;
    std::uint64_t bits = pending_;
    unsigned count = pending_bits_;
    const auto add = [&](std::uint32_t entry) {
        bits |= static_cast<std::uint64_t>(entry & 0xffff) << count;
        count += entry >> 16;
    };
    const auto store = [&] {
        store_little_endian_64(out, bits);
        out += count >> 3;
        bits >>= count & ~7u;
        count &= 7;
    };
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        add(entries[data[i]]);
        add(entries[data[i + 1]]);
        add(entries[data[i + 2]]);
        store();
    }
    for (; i < length; ++i) {
        add(entries[data[i]]);
        store();
    }
    used_ = static_cast<std::size_t>(out - bytes_.data());
    pending_ = bits;
    pending_bits_ = count;
    put(literal_codes[kEndOfBlock], lengths[kEndOfBlock]);
    if (last && pending_bits_ > 0) put(0, 8 - pending_bits_);
}

void LiteralDeflater::take_bytes(std::vector<unsigned char>& out)
{
    out.insert(out.end(), bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(used_));
    used_ = 0;
}
