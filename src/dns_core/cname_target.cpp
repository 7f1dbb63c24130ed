// cname_target.cpp - what the name a CNAME record points to is: its value as
// written, read against the zone domain.
#include "dns_core.h"

#include <cstring>

namespace {

// RFC 1035 section 2.3.4: a name takes at most 255 octets in wire form,
// which its text without the final dot undercuts by two (the first length
// byte and the root byte).
constexpr size_t kMaxTargetTextLen = kWireNameCap - 2;

// Labels of 1 to 63 bytes, the whole text at most 253 bytes.
target_fault fault_of_full_name(std::string_view name) {
    if (name.size() > kMaxTargetTextLen) return target_fault::too_long;
    size_t label = 0;
    for (const char c : name) {
        if (c != '.') {
            if (++label > static_cast<size_t>(kMaxLabelLen)) return target_fault::long_label;
            continue;
        }
        if (label == 0) return target_fault::empty_label;
        label = 0;
    }
    return label == 0 ? target_fault::empty_label : target_fault::none;
}

size_t append_lower(char *out, size_t at, std::string_view text) {
    for (const char c : text) out[at++] = ascii_lower(c);
    return at;
}

}  // namespace

target_form cname_target_form(std::string_view value) {
    if (!value.empty() && value.back() == '.') return target_form::absolute;
    if (value.find('.') == std::string_view::npos) return target_form::relative;
    return target_form::dotted;
}

target_fault cname_target_name(std::string_view value, std::string_view domain, char *out) {
    if (value.empty()) return target_fault::empty_label;
    if (value == ".") {
        // The root, written as master files write it.
        if (out != nullptr) out[0] = '\0';
        return target_fault::none;
    }
    std::string_view first = value;  // the text before the domain, if any
    std::string_view rest;           // the domain of a relative target
    switch (cname_target_form(value)) {
    case target_form::absolute:
        first.remove_suffix(1);
        break;
    case target_form::dotted:
        break;
    case target_form::relative:
        // "@" names the domain itself, as it does for the owner of a record.
        if (value == "@") {
            first = domain;
        } else if (!domain.empty()) {
            rest = domain;
        }
        break;
    }
    const size_t len = first.size() + (rest.empty() ? 0 : 1 + rest.size());
    if (len > kMaxTargetTextLen) return target_fault::too_long;
    target_fault fault = fault_of_full_name(first);
    if (fault == target_fault::none && !rest.empty()) fault = fault_of_full_name(rest);
    if (fault != target_fault::none || out == nullptr) return fault;
    size_t at = append_lower(out, 0, first);
    if (!rest.empty()) {
        out[at++] = '.';
        at = append_lower(out, at, rest);
    }
    out[at] = '\0';
    return target_fault::none;
}

const char *target_fault_text(target_fault fault) {
    switch (fault) {
    case target_fault::none: return "a domain name";
    case target_fault::empty_label: return "no domain name (an empty label)";
    case target_fault::long_label: return "no domain name (a label over 63 bytes)";
    case target_fault::too_long: return "longer than 255 octets as a full name";
    }
    return "no domain name";
}
