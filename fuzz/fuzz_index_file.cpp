// Feeds arbitrary bytes to the session as the half-day contract index file. The reader
// must accept or refuse any file without reading or writing outside a buffer, fill no
// table entry past the last contract number, and never raise the highest number past
// it; a file it accepted must be written back without fault.
//
// The file lives in a private folder behind the file's directory seam, under the name
// of a fixed clock, so that the real /tmp names are never touched.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CFuzzFolder folder;
    A::S& s = folder.Session();
    auto& table = A::InsTable(s);
    for (auto& e : table) {
        e = Vemo_Kel::GfexInstrumentType();
    }
    A::MaxContractNo(s) = 0;
    A::TradingDay(s) = 0;
    Vemo_Kel::g_ContractnameToContractStaticInfoMap.clear();

    folder.Fill(data, size);
    const int32_t rc = A::ContractIndexOperator(s, Vemo_Kel::FILE_READ);
    if (rc != 0 && rc != -1) {
        std::abort();
    }
    if (A::MaxContractNo(s) >= Vemo_Kel::CONTRACT_NO_MAX_LEVEL1) {
        std::abort();
    }
    if (rc == -1 && (A::MaxContractNo(s) != 0 || !Vemo_Kel::g_ContractnameToContractStaticInfoMap.empty())) {
        std::abort();  // a refused file changes nothing
    }
    if (rc == 0) {
        const int32_t wrote = A::ContractIndexOperator(s, Vemo_Kel::FILE_WRITE);
        if (wrote != 0 && !(wrote == -1 && A::MaxContractNo(s) == 0)) {
            std::abort();
        }
    }
    return 0;
}
