#include "ServiceMessage.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "protocol/ClientProtocol.h"

namespace {

using Field = std::string_view;

bool isMadeOf(Field s, const char* characters, size_t most = Field::npos) {
    return !s.empty() && s.size() <= most && s.find_first_not_of(characters) == Field::npos;
}

constexpr char kDigits[] = "0123456789";
// Procedure names and step keys are lower-case words joined by '_'.
constexpr char kWord[] = "abcdefghijklmnopqrstuvwxyz0123456789_";

// "0" to "100", with an optional fraction: the "%.3f" the service prints.
bool isPercent(Field s) {
    const size_t dot = s.find('.');
    if (!isMadeOf(s.substr(0, dot), kDigits, 3) || (dot != Field::npos && !isMadeOf(s.substr(dot + 1), kDigits, 6)))
        return false;
    return std::strtod(std::string(s).c_str(), nullptr) <= 100.0;
}

// Takes the next field of `s`, up to its ';'; false when there is no ';'.
bool cut(Field& s, Field& field) {
    const size_t semi = s.find(';');
    if (semi == Field::npos) return false;
    field = s.substr(0, semi);
    s.remove_prefix(semi + 1);
    return true;
}

std::string code(const char* format, unsigned char c) {
    char text[8];
    std::snprintf(text, sizeof text, format, c);
    return text;
}

} // namespace

ServiceMessage ServiceMessage::parse(std::string_view datagram, bool truncated) {
    ServiceMessage m;
    m.raw = datagram;
    // The service sends plain ASCII; control bytes would garble a terminal.
    if (truncated || !std::all_of(datagram.begin(), datagram.end(), [](char c) { return c >= 0x20 && c <= 0x7e; }))
        return m;
    Field rest = datagram, a, b, c, d;
    if (rest.starts_with(ClientProtocol::kResponsePrefix)) {
        rest.remove_prefix(std::size(ClientProtocol::kResponsePrefix) - 1);
        if (!cut(rest, a) || !cut(rest, b) || (b != "true" && b != "false") || !(a.empty() || isMadeOf(a, kDigits, 5)))
            return m;
        const unsigned long id = std::strtoul(std::string(a).c_str(), nullptr, 10);
        if (!a.empty() && (id == 0 || id > ClientProtocol::kMaxRequestId)) return m;
        m.kind = Kind::Response;
        m.id = static_cast<unsigned>(id);
        m.accepted = b == "true";
        m.reason = rest;
    } else if (rest.starts_with(ClientProtocol::kNotificationPrefix)) {
        rest.remove_prefix(std::size(ClientProtocol::kNotificationPrefix) - 1);
        if (rest == ClientProtocol::kIdle) {
            m.kind = Kind::Idle;
        } else if (cut(rest, a) && cut(rest, b) && cut(rest, c) && cut(rest, d) && isMadeOf(a, kWord) && isPercent(b) &&
                   isMadeOf(c, kWord) && d.empty()) {
            m.kind = Kind::Progress;
            m.procedure = a;
            m.percent = b;
            m.key = c;
            m.text = rest; // the last field; a ';' in it belongs to it
        }
    }
    return m;
}

bool ServiceMessage::isCompleted() const { return kind == Kind::Progress && key == ClientProtocol::kCompletedKey; }

double ServiceMessage::percentValue() const { return std::strtod(percent.c_str(), nullptr); }

std::string ServiceMessage::json() const {
    const auto field = [](const char* name, const std::string& value) {
        return ",\"" + std::string(name) + "\":" + value;
    };
    const auto boolean = [](bool value) { return std::string(value ? "true" : "false"); };
    const char* types[] = {"malformed", "response", "idle", "progress"};
    std::string out = "{\"type\":\"" + std::string(types[static_cast<int>(kind)]) + "\"";
    char number[32];
    std::snprintf(number, sizeof number, "%.3f", percentValue());
    if (kind == Kind::Progress)
        out += field("procedure", Escape::json(procedure)) + field("percent", number) +
               field("key", Escape::json(key)) + field("text", Escape::json(text)) +
               field("completed", boolean(isCompleted()));
    if (kind == Kind::Response)
        out += field("id", id ? std::to_string(id) : "null") + field("accepted", boolean(accepted)) +
               field("reason", Escape::json(reason));
    return out + field("raw", Escape::json(raw)) + "}";
}

std::string Escape::json(std::string_view bytes) {
    std::string out = "\"";
    for (char ch : bytes) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\')
            out += std::string("\\") + ch;
        else if (c >= 0x20 && c < 0x7f)
            out += ch;
        else if (c < 0x80)
            out += code("\\u%04x", c);
        else // Latin-1 to UTF-8: two bytes
            out += std::string{static_cast<char>(0xc0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3f))};
    }
    return out + '"';
}

std::string Escape::visible(std::string_view bytes, size_t limit) {
    std::string out;
    for (char ch : bytes.substr(0, limit)) {
        const unsigned char c = static_cast<unsigned char>(ch);
        out += c >= 0x20 && c < 0x7f && c != '\\' ? std::string(1, ch) : code("\\x%02x", c);
    }
    return bytes.size() > limit ? out + "..." : out;
}
