#include "ServiceMessage.h"

#include <algorithm>
#include <vector>

namespace {
using Field = std::string_view;
constexpr char kDigits[] = "0123456789";
// Procedure names and step keys are lower-case words joined by '_'.
constexpr char kWord[] = "abcdefghijklmnopqrstuvwxyz0123456789_";

bool isMadeOf(Field s, const char* characters, size_t most = Field::npos) {
    return !s.empty() && s.size() <= most && s.find_first_not_of(characters) == Field::npos;
}

// "0" to "100", with an optional fraction: the "%.3f" the service prints.
bool isPercent(Field s) {
    const size_t dot = s.find('.');
    return isMadeOf(s.substr(0, dot), kDigits, 3) && (dot == Field::npos || isMadeOf(s.substr(dot + 1), kDigits, 6)) &&
           std::strtod(std::string(s).c_str(), nullptr) <= 100.0;
}

// The fields after `prefix`, split at the first `n - 1` ';'; the last one keeps any further ';'.
std::vector<Field> fields(Field s, Field prefix, size_t n) {
    std::vector<Field> out;
    if (!s.starts_with(prefix)) return out;
    s.remove_prefix(prefix.size());
    for (size_t semi; out.size() + 1 < n && (semi = s.find(';')) != Field::npos; s.remove_prefix(semi + 1))
        out.push_back(s.substr(0, semi));
    out.push_back(s);
    return out;
}

// Quotes included; bytes above 0x7f taken as Latin-1, so the output is valid UTF-8.
std::string jsonString(std::string_view bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') out += '\\';
        if (c >= 0x80)
            out += {static_cast<char>(0xc0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3f))};
        else
            out += c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c)) : printed("\\u%04x", c);
    }
    return out + '"';
}
} // namespace

ServiceMessage ServiceMessage::parse(std::string_view datagram, bool truncated) {
    ServiceMessage m;
    m.raw = datagram;
    // The service sends plain ASCII; control bytes would garble a terminal.
    if (truncated || !std::all_of(datagram.begin(), datagram.end(), [](char c) { return c >= 0x20 && c <= 0x7e; }))
        return m;
    const std::vector<Field> n = fields(datagram, ClientProtocol::kNotificationPrefix, 5);
    const std::vector<Field> r = fields(datagram, ClientProtocol::kResponsePrefix, 3);
    const unsigned long id = r.empty() ? 0 : std::strtoul(std::string(r[0]).c_str(), nullptr, 10);
    if (datagram == std::string(ClientProtocol::kNotificationPrefix) + ClientProtocol::kIdle) {
        m.kind = Kind::Idle;
    } else if (n.size() == 5 && isMadeOf(n[0], kWord) && isPercent(n[1]) && isMadeOf(n[2], kWord) && n[3].empty()) {
        m.kind = Kind::Progress;
        m.procedure = n[0];
        m.percent = n[1];
        m.key = n[2];
        m.text = n[4]; // the last field; a ';' in it belongs to it
    } else if (r.size() == 3 && (r[1] == "true" || r[1] == "false") &&
               (r[0].empty() || (isMadeOf(r[0], kDigits, 5) && id > 0 && id <= ClientProtocol::kMaxRequestId))) {
        m.kind = Kind::Response; // an empty id: the service could not read ours
        m.id = static_cast<unsigned>(id);
        m.accepted = r[1] == "true";
        m.reason = r[2];
    }
    return m;
}

std::string ServiceMessage::json() const {
    const char* types[] = {"malformed", "response", "idle", "progress"};
    std::string out = "{\"type\":\"" + std::string(types[static_cast<int>(kind)]) + "\"";
    if (kind == Kind::Progress)
        out += ",\"procedure\":" + jsonString(procedure) + ",\"percent\":" + printed("%.3f", percentValue()) +
               ",\"key\":" + jsonString(key) + ",\"text\":" + jsonString(text) +
               ",\"completed\":" + (isCompleted() ? "true" : "false");
    if (kind == Kind::Response)
        out += ",\"id\":" + (id ? std::to_string(id) : "null") + ",\"accepted\":" + (accepted ? "true" : "false") +
               ",\"reason\":" + jsonString(reason);
    return out + ",\"raw\":" + jsonString(raw) + "}";
}

std::string ServiceMessage::visible(size_t limit) const {
    std::string out;
    for (unsigned char c : std::string_view(raw).substr(0, limit))
        out += c >= 0x20 && c < 0x7f && c != '\\' ? std::string(1, static_cast<char>(c)) : printed("\\x%02x", c);
    return raw.size() > limit ? out + "..." : out;
}
