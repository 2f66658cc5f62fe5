// Test helpers of the snapshot decoder and the dispatch: a recording SPI and a
// capture of the logger's lines.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CommonLog.h"
#include "VemoGfexMdApi.h"

namespace gfex_test {

// Keeps a copy of every record and the address it was handed at.
class RecordingSpi : public CVemoGfexMdSpi {
public:
    void OnGfexL1Md(const VemoGfexL1MdType& refL1Md) override {
        l1.push_back(refL1Md);
        l1Addresses.push_back(&refL1Md);
        order.push_back(1);
    }
    void OnGfexL2Md(const VemoGfexL2MdType& refL2Md) override {
        l2.push_back(refL2Md);
        l2Addresses.push_back(&refL2Md);
        order.push_back(2);
    }

    std::vector<VemoGfexL1MdType> l1;
    std::vector<const void*> l1Addresses;
    std::vector<VemoGfexL2MdType> l2;
    std::vector<const void*> l2Addresses;
    std::vector<int> order;  // 1 or 2 per callback, in call order
};

// One captured log line: its level tag (E, W, I, D) and its text without the
// logger's colour, time and thread prefix.
struct LogLine {
    char level;
    std::string text;
};

// Captures what the logger writes to standard output between construction and
// Stop() (or destruction). The logger flushes after every line.
class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        char pattern[] = "/tmp/gfex_test_stdout.XXXXXX";
        m_fd = ::mkstemp(pattern);
        m_path = pattern;
        m_saved = ::dup(STDOUT_FILENO);
        ::dup2(m_fd, STDOUT_FILENO);
    }
    ~StdoutCapture() {
        Stop();
        ::close(m_fd);
        ::unlink(m_path.c_str());
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Restores standard output and parses what was written.
    const std::vector<LogLine>& Stop() {
        if (m_saved >= 0) {
            std::fflush(stdout);
            ::dup2(m_saved, STDOUT_FILENO);
            ::close(m_saved);
            m_saved = -1;
            std::ifstream in(m_path, std::ios::binary);
            const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            Parse(all);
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
    void Parse(const std::string& all) {
        static const char kTail[] = "\x1b[0m \n";
        size_t pos = 0;
        while (pos < all.size()) {
            const size_t end = all.find(kTail, pos);
            if (end == std::string::npos) {
                break;
            }
            const std::string line = all.substr(pos, end - pos);
            pos = end + sizeof(kTail) - 1;
            // "\x1b[<c>;1m [<L>] [date][time][thread] text"
            const size_t tag = line.find(" [");
            if (tag == std::string::npos || tag + 3 >= line.size()) {
                continue;
            }
            const size_t textStart = line.find("] ", tag + 4);
            if (textStart == std::string::npos) {
                continue;
            }
            m_lines.push_back(LogLine{line[tag + 2], line.substr(textStart + 2)});
        }
    }

    int m_fd = -1;
    int m_saved = -1;
    std::string m_path;
    std::vector<LogLine> m_lines;
};

// Sets the logger's mask for a scope.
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
