// A fresh process for tests of process-wide state: the logger (a singleton whose
// file, once open, stays open), the signal dispositions and the exit flag (which
// nothing clears). RunInChild forks; the child works in a new empty directory with
// standard output sent to a file, runs the body and leaves with _exit, so nothing
// of it reaches the test process. The parent gets back the bytes.
//
// The body runs in the child: it must not use GoogleTest assertions (they would not
// reach the parent). It returns a short report text that the parent compares.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

namespace gfex_test {

struct ChildRun {
    int status = -1;                           // as waitpid gives it
    std::string out;                           // what the child wrote to standard output
    std::string report;                        // what the body returned
    std::map<std::string, std::string> files;  // files left under its directory, by relative path

    bool Clean() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
    std::string Describe() const {
        std::ostringstream s;
        if (WIFSIGNALED(status)) {
            s << "child killed by signal " << WTERMSIG(status) << (WTERMSIG(status) == SIGALRM ? " (watchdog)" : "");
        } else {
            s << "child exit status " << WEXITSTATUS(status);
        }
        s << "; report [" << report << "]; stdout [" << out << "]";
        return s.str();
    }
};

inline std::string ReadWholeFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The child's directory is passed to the body (it is also its current directory).
// The watchdog ends a child that hangs, e.g. on a lock it should never wait for.
inline ChildRun RunInChild(const std::function<std::string(const std::string& dir)>& body,
                           unsigned watchdogSeconds = 10) {
    namespace fs = std::filesystem;
    char base[] = "/tmp/gfex_child_XXXXXX";
    ChildRun run;
    if (mkdtemp(base) == nullptr) {
        run.report = "mkdtemp failed";
        return run;
    }
    const fs::path root(base);
    const fs::path dir = root / "cwd";
    const fs::path outPath = root / "stdout";
    const fs::path reportPath = root / "report";
    fs::create_directory(dir);

    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(watchdogSeconds);
        // Descriptor 1 itself: the signal handler writes there without stdio.
        const int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (chdir(dir.c_str()) != 0 || fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
            _exit(100);
        }
        close(fd);
        const std::string report = body(dir.string());
        std::fflush(stdout);
        std::FILE* r = std::fopen(reportPath.c_str(), "w");
        if (r != nullptr) {
            std::fwrite(report.data(), 1, report.size(), r);
            std::fclose(r);
        }
        _exit(0);
    }
    if (pid > 0) {
        waitpid(pid, &run.status, 0);
    }
    run.out = ReadWholeFile(outPath);
    run.report = ReadWholeFile(reportPath);
    std::error_code ec;
    if (fs::is_directory(dir, ec)) {
        for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
            if (e.is_regular_file()) {
                run.files[fs::relative(e.path(), dir).string()] = ReadWholeFile(e.path());
            }
        }
    }
    fs::remove_all(root, ec);
    return run;
}

}  // namespace gfex_test
