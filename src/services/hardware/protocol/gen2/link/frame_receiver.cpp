/*
 * Cuts incoming chunks into frames with a state machine whose position lives in step_, headerStep_
 * and lengthStep_, so a frame split across Feed calls resumes where it stopped. Every byte of the
 * current frame is kept in bytes_ from its first header byte; size_ counts them and drives the
 * bulk copies of body and checksum. A frame ends either in DropFrame, which adds its bytes to
 * dropped_, or with its body handed to the sink.
 */
#include "services/hardware/protocol/gen2/link/frame_receiver.h"

#include <algorithm>
#include <cstring>

#include "services/hardware/protocol/gen2/link/crc32.h"

namespace thraxel::gen2 {

void FrameReceiver::Reset() {
  step_ = MsgStep::stepHeader;
  size_ = 0;
  headerStep_ = 0;
  lengthStep_ = 0;
  code_ = 0;
  length_ = 0;
}

// size_ includes the byte that broke the frame, so a wrong second header byte drops 2 bytes, and
// that byte is not rescanned as a new start.
void FrameReceiver::DropFrame() {
  dropped_ += size_;
  Reset();
}

void FrameReceiver::Feed(std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  const uint8_t* const end = p + data.size();
  while (p < end) {
    switch (step_) {
      case MsgStep::stepHeader: {
        // The bulk skip runs only before any header byte has matched; once a match has begun, each
        // byte is compared one at a time.
        if (headerStep_ == 0) {
          // Bytes before a frame are single-byte bad frames: skip them in bulk.
          const void* found = std::memchr(p, kHeader[0], static_cast<std::size_t>(end - p));
          if (found == nullptr) {
            dropped_ += static_cast<uint64_t>(end - p);
            return;
          }
          const auto* start = static_cast<const uint8_t*>(found);
          dropped_ += static_cast<uint64_t>(start - p);
          p = start;
        }
        const uint8_t b = *p++;
        bytes_[size_++] = b;
        if (b == kHeader[static_cast<std::size_t>(headerStep_)]) {
          if (++headerStep_ == static_cast<int>(kHeader.size())) step_ = MsgStep::stepMsgTypeCode;
        } else {
          DropFrame();
        }
        break;
      }
      case MsgStep::stepMsgTypeCode: {
        const uint8_t b = *p++;
        bytes_[size_++] = b;
        code_ = static_cast<uint16_t>(b << 8);
        step_ = MsgStep::stepMsgRevCode;
        break;
      }
      case MsgStep::stepMsgRevCode: {
        const uint8_t b = *p++;
        bytes_[size_++] = b;
        code_ = static_cast<uint16_t>(code_ | b);
        step_ = MsgStep::stepBodyLength;
        break;
      }
      case MsgStep::stepBodyLength: {
        const uint8_t b = *p++;
        bytes_[size_++] = b;
        // The length arrives low byte first: 34 12 gives 0x1234 = 4660, above kMaxBodyLength, so
        // the sink hears OnBodyTooLong and the 8 prefix bytes are dropped.
        if (lengthStep_ == 0) {
          length_ = b;
          lengthStep_ = 1;
          break;
        }
        length_ = static_cast<uint16_t>(length_ | (b << 8));
        lengthStep_ = 2;
        if (length_ == 0) {
          step_ = MsgStep::stepCRC;
        } else if (length_ <= kMaxBodyLength) {
          step_ = MsgStep::stepBody;
        } else {
          sink_->OnBodyTooLong();
          DropFrame();
        }
        break;
      }
      case MsgStep::stepBody: {
        // want is the rest of the body because size_ also counts the 8 prefix bytes: length 10
        // with 11 bytes held wants 7.
        const std::size_t want = kFramePrefixLength + length_ - size_;
        const std::size_t take = std::min(want, static_cast<std::size_t>(end - p));
        std::memcpy(bytes_.data() + size_, p, take);
        size_ += take;
        p += take;
        if (take == want) step_ = MsgStep::stepCRC;
        break;
      }
      case MsgStep::stepCRC: {
        const std::size_t bodyEnd = kFramePrefixLength + length_;
        const std::size_t want = bodyEnd + kChecksumLength - size_;
        const std::size_t take = std::min(want, static_cast<std::size_t>(end - p));
        std::memcpy(bytes_.data() + size_, p, take);
        size_ += take;
        p += take;
        // Part of the checksum is still missing; the next Feed continues here.
        if (take < want) break;
        const uint8_t* c = bytes_.data() + bodyEnd;
        const uint32_t received = static_cast<uint32_t>(c[0]) << 24 | static_cast<uint32_t>(c[1]) << 16 |
                                  static_cast<uint32_t>(c[2]) << 8 | static_cast<uint32_t>(c[3]);
        if (Crc32(std::span<const uint8_t>(bytes_.data(), bodyEnd)) == received) {
          const uint16_t code = code_;
          const std::span<const uint8_t> body(bytes_.data() + kFramePrefixLength, length_);
          // Reset first so that the state is clean whatever the sink does; the
          // body stays in bytes_ until the next Feed.
          Reset();
          sink_->OnFrame(code, body);
        } else {
          sink_->OnInvalidChecksum();
          DropFrame();
        }
        break;
      }
    }
  }
}

}  // namespace thraxel::gen2
