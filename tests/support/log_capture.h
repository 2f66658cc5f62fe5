// Reading back what the logger writes to standard output: a capture of standard
// output, the ways the tests reduce a logger line to its level letter and its text,
// and a scope that sets the logger's mask.
//
// A logger line is
//   ESC "[<colour>;1m [<L>] [yyyymmdd][hh:mm:ss][<thread>] " <text> ESC "[0m " "\n"
// and a session line's text begins with "[./src/<file>:<line>] [<function>] ", <file> the
// session source that logged it (VemoGfexMdApiImpl_Tcp.cpp, ...), a driver line's with
// "[<function>] [<line>] ". The suites compare lines in different
// forms (with or without the location, one function's lines only, level and text
// apart), so each form has its own function below.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "CommonLog.h"

namespace gfex_test {

// ---- capture ------------------------------------------------------------------------

// Sends standard output to an unnamed scratch file from construction until Stop() (or
// destruction). stdio's buffer is flushed at both ends, so nothing printed before the
// capture lands in it and nothing printed inside it escapes.
class CapturedStdout {
public:
    CapturedStdout() {
        std::fflush(stdout);
        m_file = std::tmpfile();
        m_saved = ::dup(STDOUT_FILENO);
        if (m_file != nullptr && m_saved >= 0) {
            m_active = ::dup2(::fileno(m_file), STDOUT_FILENO) >= 0;
        }
    }
    ~CapturedStdout() { Stop(); }
    CapturedStdout(const CapturedStdout&) = delete;
    CapturedStdout& operator=(const CapturedStdout&) = delete;

    // False when standard output could not be redirected; Stop() then gives "".
    bool Ok() const { return m_active; }

    // Restores standard output the first time and returns everything written meanwhile;
    // later calls return the same text.
    const std::string& Stop() {
        std::fflush(stdout);
        if (m_active) {
            ::dup2(m_saved, STDOUT_FILENO);
            m_active = false;
            std::rewind(m_file);
            char buf[65536];
            size_t n = 0;
            while ((n = std::fread(buf, 1, sizeof(buf), m_file)) > 0) {
                m_text.append(buf, n);
            }
        }
        if (m_saved >= 0) {
            ::close(m_saved);
            m_saved = -1;
        }
        if (m_file != nullptr) {
            std::fclose(m_file);
            m_file = nullptr;
        }
        return m_text;
    }
    // The same, for call sites that ask for the text more than once.
    const std::string& Text() { return Stop(); }

private:
    std::FILE* m_file = nullptr;
    int m_saved = -1;
    bool m_active = false;
    std::string m_text;
};

// What to do with a last piece of output that has no '\n' of its own.
enum class PartialLine { Drop, Keep };

// The text cut at every '\n' (which is not kept).
inline std::vector<std::string> SplitLines(const std::string& text, PartialLine partial) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    if (partial == PartialLine::Keep && start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

// Runs f with standard output captured and returns the lines it printed, each passed
// through normalise (one of the functions below). A capture that cannot start is a
// test failure; f still runs.
template <class F, class Normalise>
std::vector<std::string> CaptureLines(F&& f, Normalise&& normalise, PartialLine partial = PartialLine::Drop) {
    CapturedStdout capture;
    if (!capture.Ok()) {
        ADD_FAILURE() << "cannot redirect standard output";
    }
    f();
    std::vector<std::string> lines = SplitLines(capture.Stop(), partial);
    for (std::string& line : lines) {
        line = normalise(line);
    }
    return lines;
}

// ---- one line as "<level letter> <text>" --------------------------------------------
// A line of any other shape is kept as "? <line>", so that it shows in a failed
// comparison and matches no expectation.

// The text as written, except a driver line's number (which moves with every edit of
// the driver): "[function] [123] " becomes "[function] [L] ". A session line keeps its
// location, line number included.
inline std::string NormaliseMaskingDriverLine(const std::string& raw) {
    static const std::regex line(
        "^\x1b\\[[0-9]+;1m \\[([A-Z])\\] \\[[0-9]{8}\\]\\[[0-9]{2}:[0-9]{2}:[0-9]{2}\\]\\[[0-9]+\\] (.*)\x1b\\[0m $");
    static const std::regex lineNumber("^(\\[[A-Za-z_0-9]+\\] )\\[[0-9]+\\] ");
    std::smatch m;
    if (!std::regex_match(raw, m, line)) {
        return "? " + raw;
    }
    return m[1].str() + " " + std::regex_replace(m[2].str(), lineNumber, "$1[L] ");
}

// A session line's location "[path:line] [function] " becomes "[function] ", a driver
// line's "[function] [line] " becomes "[function] [L] ". Parsed by hand, not by regex:
// a randomized comparison normalises tens of thousands of lines.
inline std::string NormaliseDroppingSessionLocation(const std::string& raw) {
    static const std::string kTail = "\x1b[0m ";
    const size_t tag = raw.find(";1m [");
    const size_t stamp = tag == std::string::npos ? tag : raw.find("] [", tag);
    const size_t thread = stamp == std::string::npos ? stamp : raw.find("][", stamp + 3 + 8);
    const size_t textStart = thread == std::string::npos ? thread : raw.find("] ", thread + 2);
    if (raw.rfind("\x1b[", 0) != 0 || textStart == std::string::npos || raw.size() < textStart + 2 + kTail.size() ||
        raw.compare(raw.size() - kTail.size(), kTail.size(), kTail) != 0) {
        return "? " + raw;
    }
    std::string text = raw.substr(textStart + 2, raw.size() - kTail.size() - textStart - 2);
    static const std::string kSession = "[./src/";
    if (text.rfind(kSession, 0) == 0) {
        const size_t close = text.find("] ", kSession.size());
        if (close != std::string::npos) text.erase(0, close + 2);
    } else if (!text.empty() && text[0] == '[') {
        const size_t close = text.find("] [");
        const size_t lineEnd = close == std::string::npos ? close : text.find("] ", close + 3);
        if (lineEnd != std::string::npos &&
            text.find_first_not_of("0123456789", close + 3) == lineEnd && lineEnd > close + 3) {
            text = text.substr(0, close + 3) + "L" + text.substr(lineEnd);
        }
    }
    return std::string(1, raw[tag + 5]) + " " + text;
}

// The captured lines of one function of the session as "<level letter> <text after
// the session prefix>", e.g. "D log_level[15]" for source "./src/VemoGfexMdApiImpl_Config.cpp"
// and function "_ReadConfig". A line from another source or function is kept whole
// behind "? " too.
inline std::vector<std::string> SessionFunctionLines(const std::string& captured, const std::string& source,
                                                     const std::string& function) {
    const std::string head = "] [" + source + ":";
    const std::string name = "] [" + function + "] ";
    const std::string tail = "\x1b[0m ";
    std::vector<std::string> lines;
    std::istringstream in(captured);
    std::string raw;
    while (std::getline(in, raw)) {
        const std::string_view l(raw);
        const size_t tag = l.find("m [");
        const size_t src = l.find(head);
        size_t digits = src == std::string_view::npos ? l.size() : src + head.size();
        while (digits < l.size() && l[digits] >= '0' && l[digits] <= '9') {
            ++digits;
        }
        const bool shaped = tag != std::string_view::npos && tag + 3 < l.size() && src != std::string_view::npos &&
                            l.compare(digits, name.size(), name) == 0 && l.size() >= tail.size() &&
                            l.substr(l.size() - tail.size()) == tail;
        if (!shaped) {
            lines.push_back("? " + raw);
            continue;
        }
        const size_t text = digits + name.size();
        lines.push_back(std::string(1, l[tag + 3]) + " " + std::string(l.substr(text, l.size() - tail.size() - text)));
    }
    return lines;
}

// ---- level and text apart -----------------------------------------------------------

// One captured log line: its level tag (E, W, I, D) and its text without the
// logger's colour, time and thread prefix (a session line keeps its location).
struct LogLine {
    char level;
    std::string text;
};

// The logger's lines in `all`; output of any other shape is skipped.
inline std::vector<LogLine> ParseLogLines(const std::string& all) {
    static const char kTail[] = "\x1b[0m \n";
    std::vector<LogLine> lines;
    size_t pos = 0;
    while (pos < all.size()) {
        const size_t end = all.find(kTail, pos);
        if (end == std::string::npos) {
            break;
        }
        const std::string line = all.substr(pos, end - pos);
        pos = end + sizeof(kTail) - 1;
        const size_t tag = line.find(" [");
        if (tag == std::string::npos || tag + 3 >= line.size()) {
            continue;
        }
        const size_t textStart = line.find("] ", tag + 4);
        if (textStart == std::string::npos) {
            continue;
        }
        lines.push_back(LogLine{line[tag + 2], line.substr(textStart + 2)});
    }
    return lines;
}

// Captures what the logger writes to standard output between construction and
// Stop() (or destruction), as LogLines. The logger flushes after every line.
class StdoutCapture {
public:
    // Restores standard output (the first time) and parses what was written.
    const std::vector<LogLine>& Stop() {
        if (!m_parsed) {
            m_lines = ParseLogLines(m_capture.Stop());
            m_parsed = true;
        }
        return m_lines;
    }

    const std::vector<LogLine>& Lines() { return Stop(); }

    // Lines whose text contains `needle`.
    size_t Count(const std::string& needle) {
        size_t n = 0;
        for (const LogLine& l : Stop()) {
            n += l.text.find(needle) != std::string::npos ? 1 : 0;
        }
        return n;
    }

private:
    CapturedStdout m_capture;
    bool m_parsed = false;
    std::vector<LogLine> m_lines;
};

// ---- the mask -----------------------------------------------------------------------

// Sets the logger's mask for a scope and puts the one before back at its end.
class LogMaskScope {
public:
    explicit LogMaskScope(int32_t mask) : m_old(Vemo_Kel::CCommonLog::GetInstance().GetLogLevel()) {
        Vemo_Kel::CCommonLog::GetInstance().SetLogLevel(static_cast<Vemo_Kel::ELOGLEVEL>(mask));
    }
    ~LogMaskScope() { Vemo_Kel::CCommonLog::GetInstance().SetLogLevel(static_cast<Vemo_Kel::ELOGLEVEL>(m_old)); }
    LogMaskScope(const LogMaskScope&) = delete;
    LogMaskScope& operator=(const LogMaskScope&) = delete;

private:
    int32_t m_old;
};

}  // namespace gfex_test
