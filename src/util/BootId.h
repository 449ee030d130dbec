#pragma once

#include <cstdint>
#include <cstring>

#include "util/FileUtil.h"
#include "util/StringView.h"

inline constexpr CStringView kBootIdFile = "/proc/sys/kernel/random/boot_id";

// The kernel's id of one boot: records that must count only on the boot that
// wrote them keep it beside what they say.
struct BootId {
    char text[64] = {};
    int32_t length = 0; // 0: unknown (no /proc)

    // This boot's, from `path`.
    static BootId now(CStringView path = kBootIdFile) {
        BootId id;
        int32_t n = FileUtil::readFile(path, id.text, static_cast<int32_t>(sizeof id.text) - 1);
        id.length = n > 0 ? n : 0;
        id.trim();
        return id;
    }

    // As a record keeps it.
    static BootId of(const char* text, uint32_t length) {
        BootId id;
        id.length = static_cast<int32_t>(length < sizeof id.text - 1 ? length : sizeof id.text - 1);
        std::memcpy(id.text, text, static_cast<size_t>(id.length));
        id.trim();
        return id;
    }

    TemporaryStringView view() const { return TemporaryStringView(text, static_cast<uint32_t>(length)); }
    friend bool operator==(const BootId& a, const BootId& b) { return a.view() == b.view(); }

private:
    // The file ends in a newline, which older records kept.
    void trim() {
        while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == ' ')) --length;
        text[length] = '\0';
    }
};
