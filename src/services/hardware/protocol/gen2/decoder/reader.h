#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace thraxel::gen2::decoder {

// A cursor over a message body. Every read checks that the bytes are there and
// advances by its size; a read past the end fails and leaves the cursor where it
// was. Multi-byte numbers are little-endian.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  std::size_t Index() const { return index_; }
  std::size_t Remaining() const { return data_.size() - index_; }
  bool Has(std::size_t n) const { return n <= Remaining(); }

  bool Skip(std::size_t n) {
    if (!Has(n)) return false;
    index_ += n;
    return true;
  }
  bool U8(uint8_t& out) {
    if (!Has(1)) return false;
    out = data_[index_++];
    return true;
  }
  bool U16(uint16_t& out) {
    uint64_t v = 0;
    if (!Le(2, v)) return false;
    out = static_cast<uint16_t>(v);
    return true;
  }
  bool U32(uint32_t& out) {
    uint64_t v = 0;
    if (!Le(4, v)) return false;
    out = static_cast<uint32_t>(v);
    return true;
  }
  bool U64(uint64_t& out) { return Le(8, out); }
  bool F32(float& out) {
    uint32_t bits = 0;
    if (!U32(bits)) return false;
    out = std::bit_cast<float>(bits);
    return true;
  }

 private:
  bool Le(std::size_t size, uint64_t& out) {
    if (!Has(size)) return false;
    uint64_t v = 0;
    for (std::size_t i = 0; i < size; ++i) v |= static_cast<uint64_t>(data_[index_ + i]) << (8 * i);
    index_ += size;
    out = v;
    return true;
  }

  std::span<const uint8_t> data_;
  std::size_t index_ = 0;
};

}  // namespace thraxel::gen2::decoder
