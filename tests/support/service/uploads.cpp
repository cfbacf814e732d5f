/*
 * Builds upload bodies in memory: ZIP archives written byte by byte and texts of evenly sized
 * paragraphs. make_zip appends a local header and payload for each entry while collecting the
 * matching central directory records in a second string, then joins the two and closes with the
 * end record. Long runs of zeros come from a tiny deflate encoder, so a small archive can expand
 * to a very large size.
 */
#include "service/uploads.h"

#include <array>

namespace testsupport {
namespace {

// Table-driven CRC-32, one byte per step; the table is built on first use. For empty data the two
// inversions cancel and the result is 0.
std::uint32_t crc32_of(const std::string& data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// A deflate stream (fixed Huffman codes) of `count` zero bytes: one literal, then copies of
// 258 bytes at distance 1, then literals for the rest.
std::string deflate_zeros(std::uint64_t count) {
  std::string out;
  std::uint32_t bits = 0;
  int used = 0;
  auto put = [&](std::uint32_t value, int n) {  // LSB first
    for (int i = 0; i < n; ++i) {
      bits |= ((value >> i) & 1u) << used;
      if (++used == 8) {
        out.push_back(static_cast<char>(bits));
        bits = 0;
        used = 0;
      }
    }
  };
  auto code = [&](std::uint32_t value, int n) {  // Huffman codes go MSB first
    for (int i = n - 1; i >= 0; --i) put((value >> i) & 1u, 1);
  };
  put(1, 1);  // final block
  put(1, 2);  // fixed codes
  std::uint64_t left = count;
  if (left > 0) {
    // A copy at distance 1 repeats the previous byte, so one literal must come first. For a count
    // of 600, the literal leaves 599, two copies cover 516, and the last 83 are written as
    // literals.
    code(0x30, 8);  // literal 0
    --left;
  }
  while (left >= 258) {
    code(0xC5, 8);  // length 258
    code(0, 5);     // distance 1
    left -= 258;
  }
  for (; left > 0; --left) code(0x30, 8);
  code(0, 7);  // end of block
  // The unused high bits of the last byte stay zero.
  if (used > 0) out.push_back(static_cast<char>(bits));
  return out;
}

}  // namespace

std::string make_zip(const std::vector<ZipEntry>& entries) {
  std::string out, central;
  auto u16 = [](std::string& s, std::uint32_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
  };
  auto u32 = [&](std::string& s, std::uint32_t v) {
    u16(s, v & 0xFFFF);
    u16(s, v >> 16);
  };
  for (const auto& e : entries) {
    const bool deflated = e.zeros > 0;
    const std::string payload = deflated ? deflate_zeros(e.zeros) : e.data;
    // The checksum covers the uncompressed bytes, so a run of zeros is expanded in memory here.
    // `declared` changes only the uncompressed size in both headers; the checksum and compressed
    // size remain true.
    const std::uint32_t crc = crc32_of(deflated ? std::string(e.zeros, '\0') : e.data);
    const std::uint64_t size = e.declared.value_or(deflated ? e.zeros : e.data.size());
    // Taken before the local header is written, because the central record must point at that
    // header's first byte.
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    u32(out, 0x04034b50);
    u16(out, 20);
    u16(out, 0x0800);  // UTF-8 names
    u16(out, deflated ? 8 : 0);
    u16(out, 0);
    u16(out, 0x21);
    u32(out, crc);
    u32(out, static_cast<std::uint32_t>(payload.size()));
    u32(out, static_cast<std::uint32_t>(size));
    u16(out, static_cast<std::uint32_t>(e.name.size()));
    u16(out, 0);
    out += e.name;
    out += payload;

    u32(central, 0x02014b50);
    u16(central, 0x0314);  // made on Unix
    u16(central, 20);
    u16(central, 0x0800);
    u16(central, deflated ? 8 : 0);
    u16(central, 0);
    u16(central, 0x21);
    u32(central, crc);
    u32(central, static_cast<std::uint32_t>(payload.size()));
    u32(central, static_cast<std::uint32_t>(size));
    u16(central, static_cast<std::uint32_t>(e.name.size()));
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    const bool dir = !e.name.empty() && e.name.back() == '/';
    // The Unix mode sits in the upper 16 bits. Without an explicit mode, a name ending in '/'
    // becomes a directory and anything else a regular file.
    u32(central, e.mode.value_or(dir ? 040755 : 0100644) << 16);
    u32(central, offset);
    central += e.name;
  }
  const std::uint32_t central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  u16(out, static_cast<std::uint32_t>(entries.size()));
  u16(out, static_cast<std::uint32_t>(entries.size()));
  u32(out, static_cast<std::uint32_t>(central.size()));
  u32(out, central_offset);
  u16(out, 0);
  return out;
}

// Two paragraphs with their separator take 90 + 2 + 90 = 182 characters, too many for one chunk of
// 100. The number follows the word directly, so it survives the cut to 90 only if the word is
// short enough.
std::string paragraphs(const std::string& word, int n) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    if (i > 0) text += "\n\n";
    std::string p = word + std::to_string(i);
    while (p.size() < 90) p += " " + word;
    text += p.substr(0, 90);
  }
  return text;
}

}  // namespace testsupport
