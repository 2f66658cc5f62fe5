// Feeds arbitrary bytes to the session as the half-day contract index file. The reader
// must accept or refuse any file without reading or writing outside a buffer, fill no
// table entry past the last contract number, and never raise the highest number past
// it. A refused file changes nothing: not the table, the highest number, the trading
// day nor the registry. An accepted file is written back, and what was written reads
// back as the same entries, byte for byte and price for price.
//
// The file lives in a private folder behind the file's directory seam, under the name
// of a fixed clock, so that the real /tmp names are never touched.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "../tests/support/session_access.h"
#include "ContractIndexFile.h"

namespace {

using A = GfexSessionTestAccess;

Vemo_Kel::CSystemClock::time_point FixedNow() {
    struct tm t {};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 5;
    t.tm_hour = 9;
    t.tm_isdst = -1;
    static const std::time_t when = mktime(&t);
    return std::chrono::system_clock::from_time_t(when);
}

class CFuzzFolder {
public:
    CFuzzFolder() {
        char pattern[] = "/tmp/fuzz_index_file.XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::abort();
        }
        m_dir = pattern;
        m_file = m_dir + "/.gfex_20240105_am";
        if (!Vemo_Kel::SetContractIndexDirectoryForTest(m_dir.c_str())) {
            std::abort();
        }
        Vemo_Kel::CSystemClock::SetNowForTest(&FixedNow);
        Vemo_Kel::CCommonLog::GetInstance().SetLogLevel(static_cast<Vemo_Kel::ELOGLEVEL>(0));
        m_session = A::Make();
        if (m_session == nullptr) {
            std::abort();
        }
    }
    ~CFuzzFolder() {
        unlink(m_file.c_str());
        rmdir(m_dir.c_str());
    }
    CFuzzFolder(const CFuzzFolder&) = delete;
    CFuzzFolder& operator=(const CFuzzFolder&) = delete;

    void Fill(const uint8_t* data, size_t size) {
        unlink(m_file.c_str());
        const int fd = open(m_file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) {
            std::abort();
        }
        size_t done = 0;
        while (done < size) {
            const ssize_t wrote = write(fd, data + done, size - done);
            if (wrote <= 0) {
                std::abort();
            }
            done += static_cast<size_t>(wrote);
        }
        close(fd);
    }

    A::S& Session() { return *m_session; }

private:
    std::string m_dir;
    std::string m_file;
    A::Ptr m_session;
};

// What the file carries of an entry, compared bit for bit (the prices as doubles'
// bits: no value must come back as no value, -0 as -0).
bool SameCarriedFields(const Vemo_Kel::GfexInstrumentType& a, const Vemo_Kel::GfexInstrumentType& b) {
    return a.ContractID == b.ContractID && memcmp(a.ContractName, b.ContractName, sizeof(a.ContractName)) == 0 &&
           memcmp(a.TradeDate, b.TradeDate, sizeof(a.TradeDate)) == 0 && a.InitOpenInterest == b.InitOpenInterest &&
           memcmp(&a.RiseLimit, &b.RiseLimit, sizeof(double)) == 0 &&
           memcmp(&a.FallLimit, &b.FallLimit, sizeof(double)) == 0 &&
           memcmp(&a.LastClearPrice, &b.LastClearPrice, sizeof(double)) == 0 &&
           memcmp(&a.LastClose, &b.LastClose, sizeof(double)) == 0;
}

void Reset(A::S& s) {
    for (auto& e : A::InsTable(s)) {
        e = Vemo_Kel::GfexInstrumentType();
    }
    A::MaxContractNo(s) = 0;
    A::TradingDay(s) = 0;
    Vemo_Kel::g_ContractnameToContractStaticInfoMap.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CFuzzFolder folder;
    static const Vemo_Kel::GfexInstrumentType fresh;
    A::S& s = folder.Session();
    auto& table = A::InsTable(s);
    Reset(s);

    folder.Fill(data, size);
    const int32_t rc = A::ContractIndexOperator(s, Vemo_Kel::FILE_READ);
    if (rc != 0 && rc != -1) {
        std::abort();
    }
    const uint32_t max = A::MaxContractNo(s);
    if (max >= Vemo_Kel::CONTRACT_NO_MAX_LEVEL1) {
        std::abort();
    }
    if (rc == -1) {
        if (max != 0 || A::TradingDay(s) != 0 || !Vemo_Kel::g_ContractnameToContractStaticInfoMap.empty()) {
            std::abort();  // a refused file changes nothing
        }
        for (const auto& e : table) {
            if (!SameCarriedFields(e, fresh)) {
                std::abort();
            }
        }
        return 0;
    }

    const int32_t wrote = A::ContractIndexOperator(s, Vemo_Kel::FILE_WRITE);
    if (max == 0) {
        if (wrote != -1) {
            std::abort();  // highest number 0: nothing is written
        }
        return 0;
    }
    if (wrote != 0) {
        std::abort();  // whatever the reader accepted, the writer can write
    }
    const std::vector<Vemo_Kel::GfexInstrumentType> first(table, table + max + 1);
    Reset(s);
    if (A::ContractIndexOperator(s, Vemo_Kel::FILE_READ) != 0 || A::MaxContractNo(s) != max) {
        std::abort();  // the library's own file is accepted
    }
    for (uint32_t k = 0; k <= max; ++k) {
        if (!SameCarriedFields(table[k], first[k])) {
            std::abort();
        }
    }
    return 0;
}
