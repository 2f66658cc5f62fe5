// Pieces the fuzz targets share.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// A promise of the unit under test: when it does not hold, the line says which and the
// process aborts, which libFuzzer keeps as a crash and the corpus replay as a failure.
#define GFEX_FUZZ_REQUIRE(condition)                                                  \
    do {                                                                              \
        if (!(condition)) {                                                           \
            fprintf(stderr, "%s:%d: %s does not hold\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                             \
        }                                                                             \
    } while (0)

namespace gfex_fuzz {

// One scratch file per process, rewritten for every input and removed at exit, for
// targets whose unit reads its input from a file. `name` tells the file of one target
// from another's under /tmp. Any failure aborts: the target cannot run without it.
class CScratchFile {
public:
    explicit CScratchFile(const std::string& name) {
        std::string pattern = "/tmp/" + name + ".XXXXXX";
        m_fd = ::mkstemp(pattern.data());
        if (m_fd < 0) {
            std::abort();
        }
        m_path = pattern;
    }
    ~CScratchFile() {
        ::close(m_fd);
        ::unlink(m_path.c_str());
    }
    CScratchFile(const CScratchFile&) = delete;
    CScratchFile& operator=(const CScratchFile&) = delete;

    const std::string& Path() const { return m_path; }

    // Makes the file hold exactly the input; returns its path.
    const std::string& Fill(const uint8_t* data, size_t size) {
        if (::ftruncate(m_fd, 0) != 0) {
            std::abort();
        }
        size_t done = 0;
        while (done < size) {
            const ssize_t wrote = ::pwrite(m_fd, data + done, size - done, static_cast<off_t>(done));
            if (wrote <= 0) {
                std::abort();
            }
            done += static_cast<size_t>(wrote);
        }
        return m_path;
    }

private:
    int m_fd = -1;
    std::string m_path;
};

}  // namespace gfex_fuzz
