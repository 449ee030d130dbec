/*
 * Turns the service's datagrams into ServiceMessage values and renders them back out. parse first
 * demands printable, untruncated bytes, then tries three shapes in order: the exact idle
 * notification, a five-field progress notification, and a three-field response. Anything else
 * comes back with only raw set. describe gives the line a person reads, json gives one object per
 * message with raw always included, and visible gives an escaped view of raw for error messages.
 */
#include "ServiceMessage.h"

#include <algorithm>
#include <vector>

namespace {
using Field = std::string_view;
constexpr char kDigits[] = "0123456789";
// Procedure names and step keys are lower-case words joined by '_'.
constexpr char kWord[] = "abcdefghijklmnopqrstuvwxyz0123456789_";

// An empty field never passes, and `most` caps the length: "045" passes with kDigits and 3, "1000"
// does not.
bool isMadeOf(Field s, const char* characters, size_t most = Field::npos) {
    return !s.empty() && s.size() <= most && s.find_first_not_of(characters) == Field::npos;
}

// Copied into a std::string because a string_view need not end in a null byte; callers check the
// digits first, and an empty field gives 0.
unsigned long number(Field s) { return std::strtoul(std::string(s).c_str(), nullptr, 10); }

// "0" to "100", with an optional fraction: the "%.3f" the service prints.
bool isPercent(Field s) {
    // Up to three digits before the dot and one to six after it: ".5" and "5." fail, and "100.5"
    // passes the digit checks but fails the bound.
    const size_t dot = s.find('.');
    if (!isMadeOf(s.substr(0, dot), kDigits, 3)) return false;
    if (dot != Field::npos && !isMadeOf(s.substr(dot + 1), kDigits, 6)) return false;
    return std::strtod(std::string(s).c_str(), nullptr) <= 100.0;
}

// Five digits at most, and zero is rejected, so 0 stays free to mean "no id".
bool isRequestId(Field s) {
    return isMadeOf(s, kDigits, 5) && number(s) > 0 && number(s) <= ClientProtocol::kMaxRequestId;
}

bool isPrintable(unsigned char c) { return c >= 0x20 && c < 0x7f; }

// The fields after `prefix`, split at the first `n - 1` ';'; the last one keeps any further ';'.
std::vector<Field> fields(Field s, Field prefix, size_t n) {
    std::vector<Field> out;
    if (!s.starts_with(prefix)) return out;
    s.remove_prefix(prefix.size());
    while (out.size() + 1 < n) {
        const size_t semicolon = s.find(';');
        if (semicolon == Field::npos) break;
        out.push_back(s.substr(0, semicolon));
        s.remove_prefix(semicolon + 1);
    }
    out.push_back(s);
    return out;
}

// Quotes included; bytes above 0x7f taken as Latin-1, so the output is valid UTF-8.
std::string jsonString(std::string_view bytes) {
    std::string out = "\"";
    for (const unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x80) {
            // Byte 0xe9 becomes 0xc3 0xa9; only raw of a malformed message can hold such bytes.
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else if (isPrintable(c)) {
            out += static_cast<char>(c);
        } else {
            out += printed("\\u%04x", c);
        }
    }
    out += '"';
    return out;
}

const char* jsonBool(bool value) { return value ? "true" : "false"; }

const char* typeName(ServiceMessage::Kind kind) {
    switch (kind) {
    case ServiceMessage::Kind::Malformed:
        return "malformed";
    case ServiceMessage::Kind::Response:
        return "response";
    case ServiceMessage::Kind::Idle:
        return "idle";
    case ServiceMessage::Kind::Progress:
        return "progress";
    }
    return "malformed";
}
} // namespace

ServiceMessage ServiceMessage::parse(std::string_view datagram, bool truncated) {
    ServiceMessage m;
    m.raw = datagram;
    // The service sends plain ASCII; control bytes would garble a terminal.
    if (truncated || !std::all_of(datagram.begin(), datagram.end(), isPrintable)) return m;
    // Matched whole before the progress split, which would reject it for having too few fields.
    if (datagram == std::string(ClientProtocol::kNotificationPrefix) + ClientProtocol::kIdle) {
        m.kind = Kind::Idle;
        return m;
    }
    // "nfy;<procedure>;<percent>;<key>;;<text>"
    const std::vector<Field> n = fields(datagram, ClientProtocol::kNotificationPrefix, 5);
    // The fourth field must be empty, which is the ";;" before the text.
    if (n.size() == 5 && isMadeOf(n[0], kWord) && isPercent(n[1]) && isMadeOf(n[2], kWord) && n[3].empty()) {
        m.kind = Kind::Progress;
        m.procedure = n[0];
        m.percent = n[1];
        m.key = n[2];
        m.text = n[4]; // the last field; a ';' in it belongs to it
        return m;
    }
    // "rsp;<id>;true;" or "rsp;<id>;false;<reason>"; an empty id: the service could not read ours.
    const std::vector<Field> r = fields(datagram, ClientProtocol::kResponsePrefix, 3);
    if (r.size() == 3 && (r[1] == "true" || r[1] == "false") && (r[0].empty() || isRequestId(r[0]))) {
        m.kind = Kind::Response;
        // An empty id parses to 0, which handleResponse takes as an answer to this client.
        m.id = static_cast<unsigned>(number(r[0]));
        m.accepted = r[1] == "true";
        m.reason = r[2];
    }
    return m;
}

std::string ServiceMessage::describe() const {
    // Any kind other than Progress reads "idle"; callers pass only notifications here.
    if (kind != Kind::Progress) return "idle";
    return procedure + " " + percent + "% " + step();
}

std::string ServiceMessage::json() const {
    std::string out = "{\"type\":\"" + std::string(typeName(kind)) + "\"";
    if (kind == Kind::Progress) {
        out += ",\"procedure\":" + jsonString(procedure);
        out += ",\"percent\":" + printed("%.3f", percentValue());
        out += ",\"key\":" + jsonString(key);
        out += ",\"text\":" + jsonString(text);
        out += ",\"completed\":" + std::string(jsonBool(isCompleted()));
    }
    if (kind == Kind::Response) {
        out += ",\"id\":" + (id != 0 ? std::to_string(id) : "null");
        out += ",\"accepted\":" + std::string(jsonBool(accepted));
        out += ",\"reason\":" + jsonString(reason);
    }
    // Raw closes every object, so a malformed message still shows its bytes.
    out += ",\"raw\":" + jsonString(raw) + "}";
    return out;
}

std::string ServiceMessage::visible(size_t limit) const {
    std::string out;
    for (const unsigned char c : std::string_view(raw).substr(0, limit)) {
        // The backslash is escaped too, so a literal "\x1b" in the data cannot be confused with an
        // escaped ESC byte.
        if (isPrintable(c) && c != '\\')
            out += static_cast<char>(c);
        else
            out += printed("\\x%02x", c);
    }
    if (raw.size() > limit) out += "...";
    return out;
}
