// XML export and import of a whole database: the line format, the tolerant line reader and the two
// database walks.
#include "common/db/db_xml.h"

#include <cstring>

namespace {

constexpr std::string_view kMarkColumn = "<QX2ServerColumn name=\"";
constexpr std::string_view kMarkRowStart = "<QX2ServerRow>";
constexpr std::string_view kMarkRowEnd = "</QX2ServerRow>";
constexpr std::string_view kMarkTableStart = "<QX2ServerTable name=\"";
constexpr std::string_view kMarkTableEnd = "</QX2ServerTable>";
constexpr std::string_view kMarkDatabase = "<QX2ServerDatabase version=\"";
constexpr std::string_view kMarkXml = "<?xml version=\"";

// Windows-1252 code points of the bytes 0x80..0x9F. The five bytes the code page leaves undefined map to
// the C1 control of the same value, as the Windows conversion does.
constexpr uint16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The text after `from` up to the next `close`; absent when `close` does not follow.
bool take_until(std::string_view line, size_t from, char close, std::string_view& out) {
    if (from > line.size()) return false;
    size_t end = line.find(close, from);
    if (end == std::string_view::npos) return false;
    out = line.substr(from, end - from);
    return true;
}

}  // namespace

void db_xml_escape_append(std::string& out, std::string_view text) {
    size_t run = 0;  // start of the pending run of bytes that need no escape
    for (size_t i = 0; i < text.size(); ++i) {
        const char* rep;
        switch (text[i]) {
            case '\n': rep = "&#10;"; break;
            case '"': rep = "&quot;"; break;
            case '&': rep = "&amp;"; break;
            case '<': rep = "&lt;"; break;
            case '>': rep = "&gt;"; break;
            default: continue;
        }
        out.append(text.data() + run, i - run);
        out.append(rep);
        run = i + 1;
    }
    out.append(text.data() + run, text.size() - run);
}

std::string db_xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    db_xml_escape_append(out, text);
    return out;
}

std::string db_xml_unescape(std::string_view text) {
    static constexpr struct {
        std::string_view seq;
        char byte;
    } kEntities[] = {{"&quot;", '"'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&#10;", '\n'}};
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '&') {
            bool done = false;
            for (const auto& e : kEntities) {
                if (text.compare(i, e.seq.size(), e.seq) == 0) {
                    out.push_back(e.byte);
                    i += e.seq.size() - 1;
                    done = true;
                    break;
                }
            }
            if (done) continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

XML_LINE db_xml_classify_line(std::string_view line) {
    XML_LINE r;
    size_t at;
    if ((at = line.find(kMarkColumn)) != std::string_view::npos) {
        r.cls = XML_LINE_COLUMN;
        const size_t after = at + kMarkColumn.size();
        r.has_name = take_until(line, after, '"', r.name);
        const size_t gt = line.find('>', after);
        if (gt != std::string_view::npos) r.has_text = take_until(line, gt + 1, '<', r.text);
    } else if (line.find(kMarkRowStart) != std::string_view::npos) {
        r.cls = XML_LINE_ROW_START;
    } else if (line.find(kMarkRowEnd) != std::string_view::npos) {
        r.cls = XML_LINE_ROW_END;
    } else if ((at = line.find(kMarkTableStart)) != std::string_view::npos) {
        r.cls = XML_LINE_TABLE_START;
        r.has_name = take_until(line, at + kMarkTableStart.size(), '"', r.name);
    } else if (line.find(kMarkTableEnd) != std::string_view::npos) {
        r.cls = XML_LINE_TABLE_END;
    } else if ((at = line.find(kMarkDatabase)) != std::string_view::npos) {
        r.cls = XML_LINE_DATABASE_START;
        r.has_text = take_until(line, at + kMarkDatabase.size(), '"', r.text);
    } else if (line.find(kMarkXml) != std::string_view::npos) {
        r.cls = XML_LINE_XML_START;
    }
    return r;
}

int db_xml_is_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return 0;  // a continuation byte without a lead, 0xC0/0xC1 (overlong) or above 0xF4
        }
        if (n - i < len) return 0;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return 0;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return 0;  // overlong
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
        i += len;
    }
    return 1;
}

std::string db_xml_ansi_to_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    for (unsigned char c : text) {
        if (c < 0x80)
            out.push_back(static_cast<char>(c));
        else if (c < 0xA0)
            append_utf8(out, kCp1252High[c - 0x80]);
        else
            append_utf8(out, c);  // 0xA0..0xFF are U+00A0..U+00FF
    }
    return out;
}

int db_xml_read_line(FILE* file, int ansi, std::string& line) {
    line.clear();
    bool any = false;
    int c;
    flockfile(file);
    while ((c = getc_unlocked(file)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (line.size() >= DB_XML_MAX_LINE) {
            funlockfile(file);
            return XML_READ_TOO_LONG;
        }
        line.push_back(static_cast<char>(c));
    }
    const bool failed = c == EOF && ferror(file);
    funlockfile(file);
    if (failed) return XML_READ_ERROR;
    if (!any) return XML_READ_EOF;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (ansi && !db_xml_is_utf8(line)) line = db_xml_ansi_to_utf8(line);
    return XML_READ_LINE;
}
