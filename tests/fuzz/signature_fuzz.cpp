// Feeds any text to parse_public_key() and parse_signature() and compares
// what they accept with a plain model of the two file layouts: within the
// size bound, no zero byte, lines ending in LF or CRLF, the fixed prefixes,
// only empty lines after the last one that counts, and each base64 line
// exactly the canonical encoding (by the model's own encoder) of the fields
// that the parser returned.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "download/signature.h"

namespace {

std::string encode(const std::string& bytes) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 3; ++j) {
            group = group << 8 | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
        }
        for (std::size_t j = 0; j < 4; ++j) {
            text += j <= n ? alphabet[(group >> (18 - 6 * j)) & 0x3f] : '=';
        }
    }
    return text;
}

template <typename Bytes>
std::string as_string(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

/// The lines of `text` as the model reads them, or an empty list when the
/// text is not laid out as `count` lines followed by nothing but empty ones.
std::vector<std::string> model_lines(const std::string& text, std::size_t count) {
    std::vector<std::string> lines(1);
    for (char c : text) {
        if (c == '\n') {
            lines.emplace_back();
        } else {
            lines.back() += c;
        }
    }
    for (std::string& line : lines) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
    }
    if (lines.size() < count || text.find('\0') != std::string::npos) {
        return {};
    }
    for (std::size_t i = count; i < lines.size(); ++i) {
        if (!lines[i].empty()) {
            return {};
        }
    }
    lines.resize(count);
    return lines;
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

void check_key(const std::string& text) {
    const auto key = parse_public_key(text);
    if (!key) {
        return;
    }
    const std::vector<std::string> lines = model_lines(text, 2);
    if (text.size() > max_public_key_file_size || lines.empty() ||
        !starts_with(lines[0], "untrusted comment: ") ||
        lines[1] != encode("Ed" + as_string(key->key_id) + as_string(key->key))) {
        abort();
    }
}

void check_signature(const std::string& text) {
    const auto signature = parse_signature(text);
    if (!signature) {
        return;
    }
    const std::vector<std::string> lines = model_lines(text, 4);
    const std::string algorithm =
        signature->algorithm == SignatureAlgorithm::prehashed ? "ED" : "Ed";
    if (text.size() > max_signature_file_size || lines.empty() ||
        !starts_with(lines[0], "untrusted comment: ") ||
        lines[1] !=
            encode(algorithm + as_string(signature->key_id) + as_string(signature->signature)) ||
        lines[2] != "trusted comment: " + signature->trusted_comment ||
        lines[3] != encode(as_string(signature->global_signature))) {
        abort();
    }
}

void check_key_id_hex(const std::string& text) {
    KeyId id{};
    for (std::size_t i = 0; i < id.size() && i < text.size(); ++i) {
        id[i] = static_cast<std::uint8_t>(text[i]);
    }
    const std::string hex = key_id_hex(id);
    // At most 16 upper-case digits, without leading zeros, of the
    // little-endian number.
    if (hex.empty() || hex.size() > 16 || (hex.size() > 1 && hex[0] == '0') ||
        hex.find_first_not_of("0123456789ABCDEF") != std::string::npos ||
        std::strtoull(hex.c_str(), nullptr, 16) != [&id] {
            unsigned long long value = 0;
            for (std::size_t i = id.size(); i-- > 0;) {
                value = value << 8 | id[i];
            }
            return value;
        }()) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    check_key(text);
    check_signature(text);
    check_key_id_hex(text);
    return 0;
}
