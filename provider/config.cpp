/*
 * Reads "key = value" settings from a text file, with '#' starting a comment. The open stream's
 * position is shared state: ReadConfigValue searches forward from wherever the last read stopped,
 * while GetConfigInt and GetConfigString rewind first and so do not depend on the order of calls.
 * Both getters fall back to the caller's default when there is no open file or no usable value.
 */
#include "config.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include <comrt/paths.h>

#include "globals.h"

// *out is written only on success; the caller then owns the object and gives it back through
// CloseConfigFile.
DWORD OpenConfigFile(ConfigFile** out, const char* path) {
    if (out == nullptr || path == nullptr) return CFG_INVALID_ARG;
    // Drive-letter paths name files of the machine's prefix.
    char mapped[MAX_PATH * 4];
    if (comrt_MapPath(path, mapped, sizeof(mapped), FALSE) != ERROR_SUCCESS) return CFG_CANNOT_OPEN;
    FILE* stream = std::fopen(mapped, "r");
    if (stream == nullptr) return CFG_CANNOT_OPEN;
    auto* cfg = new (std::nothrow) ConfigFile{stream};
    if (cfg == nullptr) {
        // No ConfigFile took over the stream, so it has to be closed here.
        std::fclose(stream);
        return CFG_NO_MEMORY;
    }
    *out = cfg;
    return CFG_OK;
}

// Nulls the caller's pointer, so closing the same variable twice is harmless and still returns
// CFG_OK.
DWORD CloseConfigFile(ConfigFile** cfg) {
    if (cfg == nullptr) return CFG_INVALID_ARG;
    ConfigFile* file = *cfg;
    *cfg = nullptr;
    if (file != nullptr) {
        if (file->stream != nullptr) std::fclose(file->stream);
        delete file;
    }
    return CFG_OK;
}

namespace {

// Reads one line without its comment into line (CONFIG_LINE_MAX characters at most; the rest
// of a longer line is dropped). Returns false when the stream ended before any character.
bool ReadConfigLine(FILE* stream, char (&line)[CONFIG_LINE_MAX + 1]) {
    unsigned length = 0;
    bool inComment = false;
    bool sawAny = false;
    for (;;) {
        int c = std::fgetc(stream);
        if (c == EOF) break;
        sawAny = true;
        if (c == '\r') {
            // The file is text: CR LF ends a line as LF does.
            int next = std::fgetc(stream);
            if (next == '\n') break;
            // A lone CR does not end the line: the character after it goes back to the stream and
            // the CR is handled as ordinary text.
            if (next != EOF) std::ungetc(next, stream);
        }
        if (c == '\n') break;
        if (inComment) continue;
        if (c == '#') {
            // An escaped '#' replaces its backslash: a\#b is read as a#b.
            if (length > 0 && line[length - 1] == '\\') {
                line[length - 1] = '#';
            } else {
                inComment = true;
            }
            continue;
        }
        if (length < CONFIG_LINE_MAX) line[length++] = static_cast<char>(c);
    }
    line[length] = 0;
    // A blank line also gives an empty buffer, so only this result tells it from the end of the
    // file.
    return sawAny;
}

}  // namespace

// Leaves the stream after the matching line, so a repeated call finds the next duplicate of the
// key. "Port = 80 # x" yields "80". No size is passed: value must have room for the longest text a
// line can hold after '='.
DWORD ReadConfigValue(ConfigFile* cfg, const char* key, char* value) {
    if (cfg == nullptr || cfg->stream == nullptr || key == nullptr || value == nullptr) return CFG_INVALID_ARG;
    const size_t keyLength = std::strlen(key);
    char line[CONFIG_LINE_MAX + 1];
    while (ReadConfigLine(cfg->stream, line)) {
        if (line[0] == 0 || std::strncmp(line, key, keyLength) != 0) continue;
        const char* equals = std::strchr(line + keyLength, '=');
        if (equals == nullptr) continue;
        const char* begin = equals + 1;
        while (*begin == ' ') ++begin;
        const char* end = begin + std::strlen(begin);
        while (end > begin && end[-1] == ' ') --end;
        std::memcpy(value, begin, static_cast<size_t>(end - begin));
        value[end - begin] = 0;
        return CFG_OK;
    }
    return CFG_KEY_NOT_FOUND;
}

DWORD GetConfigInt(ConfigFile* cfg, const char* key, int defaultValue, int* out) {
    if (key == nullptr || out == nullptr) return CFG_INVALID_ARG;
    if (cfg != nullptr && cfg->stream != nullptr) {
        std::rewind(cfg->stream);
        char value[CONFIG_VALUE_SIZE];
        while (ReadConfigValue(cfg, key, value) == CFG_OK) {
            // A value that is no number is passed over, and a later duplicate may still supply
            // one.
            if (std::sscanf(value, "%d", out) == 1) return CFG_OK;
        }
    }
    *out = defaultValue;
    return CFG_OK;
}

namespace {

DWORD CopyBounded(char* out, const char* text, unsigned size) {
    size_t length = std::strlen(text);
    // The terminator needs room too: 8 characters take a size of 9. Text that does not fit is
    // refused, not cut.
    if (length >= size) return CFG_BUFFER_TOO_SMALL;
    std::memcpy(out, text, length + 1);
    return CFG_OK;
}

}  // namespace

DWORD GetConfigString(ConfigFile* cfg, const char* key, const char* defaultValue, char* out, unsigned size) {
    if (key == nullptr || defaultValue == nullptr || out == nullptr) return CFG_INVALID_ARG;
    if (cfg != nullptr && cfg->stream != nullptr) {
        std::rewind(cfg->stream);
        char value[CONFIG_VALUE_SIZE];
        while (ReadConfigValue(cfg, key, value) == CFG_OK) {
            // An empty value counts as not set; one too long for out is an error and does not
            // bring in the default.
            if (value[0] != 0) return CopyBounded(out, value, size);
        }
    }
    return CopyBounded(out, defaultValue, size);
}
