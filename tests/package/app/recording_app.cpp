// The recording libraries as an installed package gives them: one record through the
// recorder into a file of a temporary folder, and back through the reader.
#include <GfexRecorder.h>
#include <GfexRecordingReader.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main() {
    char dir[] = "/tmp/gfex_package_recording.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        return 1;
    }
    gfex::recording::RecorderOptions options;
    options.directory = dir;
    options.trading_day = 20250106;
    options.ring_slots = 64;
    gfex::recording::Recorder recorder;
    std::string error;
    if (!recorder.Open(options, error)) {
        std::printf("open: %s\n", error.c_str());
        return 1;
    }
    VemoGfexL1MdType md;
    std::memset(&md, 0, sizeof(md));
    md.last_price = 42;
    recorder.OnL1(md);
    recorder.Close();
    gfex::recording::Reader reader;
    gfex::recording::Entry entry;
    const bool ok = reader.Open(recorder.CurrentPath()) && reader.Next(entry) &&
                    entry.kind == gfex::recording::EntryKind::L1 && entry.L1().last_price == 42;
    std::remove(recorder.CurrentPath().c_str());
    rmdir(dir);
    std::printf(ok ? "recorded and read back\n" : "recording failed\n");
    return ok ? 0 : 1;
}
