// tcp_framer.cpp - gathers a TCP byte stream into length-prefixed DNS messages.
#include "front_end.h"

#include <cstring>

uint8_t *tcp_framer::space() noexcept {
    // Held bytes (at most one unfinished frame once next() has asked for
    // more) move to the front, so a frame of the largest size always fits.
    if (start_ > 0) {
        const size_t held = end_ - start_;
        if (held > 0) std::memmove(buf_.data(), buf_.data() + start_, held);
        start_ = 0;
        end_ = held;
    }
    return buf_.data() + end_;
}

size_t tcp_framer::feed(const uint8_t *data, size_t len) noexcept {
    uint8_t *to = space();
    const size_t take = len < space_left() ? len : space_left();
    if (take > 0) std::memcpy(to, data, take);
    end_ += take;
    return take;
}

bool tcp_framer::holds_message() const noexcept {
    const size_t held = end_ - start_;
    if (bad_) return true;
    if (held < 2) return false;
    const uint16_t len = read_u16(buf_.data() + start_);
    return len == 0 || len > kMessageCap || held - 2 >= len;
}

tcp_framer::result tcp_framer::next(const uint8_t **message, uint16_t *length) noexcept {
    if (bad_) return result::bad_length;
    const size_t held = end_ - start_;
    if (held < 2) return result::need_more;
    const uint16_t len = read_u16(buf_.data() + start_);
    // Our messages are at most 4096 bytes; an empty one is no message.
    if (len == 0 || len > kMessageCap) {
        bad_ = true;
        return result::bad_length;
    }
    if (held - 2 < len) return result::need_more;
    *message = buf_.data() + start_ + 2;
    *length = len;
    start_ += 2 + static_cast<size_t>(len);
    if (start_ == end_) start_ = end_ = 0;
    return result::message;
}
