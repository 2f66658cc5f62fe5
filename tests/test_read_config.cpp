// Configuration loading: configuration files against the loaded record, the result
// and the log lines the load writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "CommonLog.h"
#include "log_capture.h"
#include "session_access.h"
#include "scratch_dir.h"

using Vemo_Kel::CCommonLog;
using Vemo_Kel::ELOGLEVEL;
using Vemo_Kel::KelConfigInfo;
using Access = GfexSessionTestAccess;

namespace {

// A private folder per test, removed with what it holds.
class CTempDir : public gfex_test::CTempDir {
public:
    CTempDir() : gfex_test::CTempDir("read_config_test") {}
};

// Load passes this path and the function name below to the log filter, so the cases compare the
// lines of the load itself and not other output captured with them.
constexpr const char* kSource = "./src/VemoGfexMdApiImpl_Config.cpp";
constexpr const char* kFunction = "_ReadConfig";
// 3 + 1 + 64 = 68 lines for a full load. A load that ends after the device block writes 3, and one
// that fails on the levels writes 68 plus the error line, 69.
constexpr size_t kManagerLines = 3 + 1 + 16 * 4;  // device block, mask, four per channel
// The leading letter is the level mark the expected lines carry, E for error and D for debug.
// Lines are compared whole, so any change to the wording in the load must be repeated here.
constexpr const char* kBothOff =
    "E Both the first and fifth level markets have not been activated gfexlevel1[0] gfexlevel2[0]";

// A private directory, removed with everything in it.
std::string Shown(const std::vector<std::string>& lines) {
    // Lines over 160 bytes are cut and their full size added, because a logged contract list can
    // run to 4095 characters and would bury the rest of a failure message.
    std::string out;
    for (const std::string& l : lines) {
        out += "  " + (l.size() > 160 ? l.substr(0, 160) + "...(" + std::to_string(l.size()) + " bytes)" : l) + "\n";
    }
    return out;
}

// Every field of the record that differs, by name.
std::vector<std::string> Differences(const KelConfigInfo& want, const KelConfigInfo& got) {
    // Differences are gathered rather than asserted one by one, so a failing case names every
    // field that is off in one run. A field added to the record needs a line here, or no case will
    // notice its value.
    std::vector<std::string> diff;
    // Widening to long long lets one helper take the ids, ports, flags and level alike, including
    // negative values such as cpucore -1.
    auto num = [&diff](const std::string& name, long long w, long long g) {
        if (w != g) {
            diff.push_back(name + ": want " + std::to_string(w) + ", got " + std::to_string(g));
        }
    };
    // Compares up to the terminating zero, so bytes behind it do not count. The message shows the
    // first 80 characters and the full length, which tells apart two long texts that begin alike,
    // such as a list cut at 4095 from one cut at 4094.
    auto text = [&diff](const std::string& name, const char* w, const char* g) {
        if (std::strcmp(w, g) != 0) {
            const std::string ws(w), gs(g);
            diff.push_back(name + ": want \"" + ws.substr(0, 80) + "\" (" + std::to_string(ws.size()) + "), got \"" +
                           gs.substr(0, 80) + "\" (" + std::to_string(gs.size()) + ")");
        }
    };
    num("bus_id", want.bus_id, got.bus_id);
    num("channel_id", want.channel_id, got.channel_id);
    num("cpucore", want.cpucore, got.cpucore);
    num("log_level", want.log_level, got.log_level);
    num("enabled_mask", want.enabled_mask.enabled_mask, got.enabled_mask.enabled_mask);
    text("DSTMAC", want.DSTMAC.data(), got.DSTMAC.data());
    text("DSTIP", want.DSTIP.data(), got.DSTIP.data());
    num("DSTPORT", want.DSTPORT, got.DSTPORT);
    text("SRCMAC", want.SRCMAC.data(), got.SRCMAC.data());
    text("SRCIP", want.SRCIP.data(), got.SRCIP.data());
    num("SRCPORT", want.SRCPORT, got.SRCPORT);
    // The channel number goes into each name, so a difference reads like "channel3.recvall: want
    // 1, got 0".
    for (int k = 0; k < Vemo_Kel::KelChannelInfo::CHANNEL_SIZE; ++k) {
        const std::string ch = "channel" + std::to_string(k) + ".";
        text(ch + "insts", want.channelInfo[k].insts.data(), got.channelInfo[k].insts.data());
        num(ch + "options", want.channelInfo[k].options, got.channelInfo[k].options);
        num(ch + "recvall", want.channelInfo[k].recvall, got.channelInfo[k].recvall);
        num(ch + "recvsp", want.channelInfo[k].recvsp, got.channelInfo[k].recvsp);
    }
    return diff;
}

// What section config gives when it names no level or CPU.
void LoadedDefaults(KelConfigInfo& r) {
    // These values belong to absent keys. A key that is present with nothing after it reads as 0
    // instead, as PresentButEmptyNumbersReadZero shows.
    r.log_level = static_cast<ELOGLEVEL>(15);
    r.cpucore = -1;
}
// What a load on channel 0 adds when no level key is given: bit 1 for level1 and bit 2 for level2,
// together 3.
void ManagerDefaults(KelConfigInfo& r) {
    LoadedDefaults(r);
    r.enabled_mask.enabled_mask = 3;
}

// Bytes that form no section header, so nothing in them reaches a lookup.
std::string Garbage(size_t n) {
    // The fixed seed makes the same bytes on each run, so a failure on garbage input can be
    // repeated.
    std::mt19937 gen(20250101);
    std::string s;
    s.reserve(n);
    // Counts the bytes kept, not the bytes drawn, so dropped brackets do not shorten the result.
    while (s.size() < n) {
        const char c = static_cast<char>(gen() & 0xff);
        if (c != '[' && c != ']') {
            s.push_back(c);
        }
    }
    return s;
}

// The switch in the test body turns each value into the matching state on disk before the load.
enum class EInput {
    File,        // the text as a regular file
    Missing,     // a path where nothing is
    Directory,   // a directory's path
    Unreadable,  // the text in a file the loading user may not read
};

// One load. The expected record is the record before the load (a fresh one, changed
// by `before`) changed by `expect`. `lines` must appear in this order among the lines
// the load writes under `mask`, and `lineCount` is how many it writes in all. "{path}"
// in a line stands for the path loaded.
struct ReadConfigCase {
    // Also becomes the last part of the test's name, so it must be unique and hold just letters,
    // digits and underscores.
    const char* name;
    std::string text;
    int32_t result;
    // Changes a copy of the starting record, so a case states just the fields the load should
    // alter, and every other compared field is checked for having stayed as it was.
    std::function<void(KelConfigInfo&)> expect;
    std::vector<std::string> lines;
    // The `lines` check passes over lines it does not ask for; this count is what catches extra or
    // repeated ones.
    size_t lineCount;
    // The logger's mask during the load, set by the test and separate from the log_level in the
    // file. The default lets through both the debug and the error lines the cases look for.
    int32_t mask = 15;
    EInput input = EInput::File;
    // Runs on the session's record before the expected copy is taken. Non-zero starting values
    // make "kept" distinguishable from "reset to 0".
    std::function<void(KelConfigInfo&)> before = [](KelConfigInfo&) {};
};

// Googletest finds this by argument lookup and prints the case name; otherwise it would dump the
// object's bytes.
void PrintTo(const ReadConfigCase& c, std::ostream* os) { *os << c.name; }

// Designated initialisers must follow the order of the members, so mask, input and before come
// after lineCount in each case that sets them.
std::vector<ReadConfigCase> Cases() {
    // One character more than the 4095 the record keeps, the smallest input that shows the cut.
    const std::string longInsts(4096, 'x');
    // 10 x 1048576 = 10485760 characters on a single line.
    const std::string hugeInsts(10u << 20, 'a');
    const std::string longMac(300, 'm');
    std::vector<ReadConfigCase> cases;

    // ---- section config ----
    cases.push_back({
        .name = "OtherChannelLoadsOnlyLogCpuAndDevice",
        .text = "[config]\ndevice = xilinx1:3\ngfex_level1 = disabled\ngfex_level2 = disabled\n"
                "DSTIP = 239.1.1.1\nDSTPORT = 5000\n[channel0]\ninsts = all\noptions = recv\n",
        .result = 0,
        .expect = [](KelConfigInfo& r) {
            // Channel 3 is not 0, so the load ends with success after the device block. Both
            // levels disabled is no error here, and DSTIP, DSTPORT and the channel0 section in the
            // file leave no trace in the record.
            LoadedDefaults(r);
            r.bus_id = 1;
            r.channel_id = 3;
        },
        .lines = {"D log_level[15]", "D cpucore[-1]", "D bus_id[1] channel_id[3]"},
        .lineCount = 3,
    });
    // An absent level key counts as enabled. The absent-key rule differs from the empty one, which
    // ErrorOnlyMaskShowsJustTheLevelError covers.
    cases.push_back({
        .name = "ManagerWithoutLevelKeysEnablesBoth",
        .text = "[config]\ndevice = xilinx0:0\n",
        .result = 0,
        .expect = ManagerDefaults,
        .lines = {"D bus_id[0] channel_id[0]", "D ReadConfig enabled_mask=3"},
        .lineCount = kManagerLines,
    });
    // An existing file with no content is a good load with result 0, unlike a missing file, which
    // gives -1 and leaves the record alone.
    cases.push_back({
        .name = "EmptyFileIsManagerWithBothLevels",
        .text = "",
        .result = 0,
        .expect = ManagerDefaults,
        .lines = {"D log_level[15]", "D cpucore[-1]", "D bus_id[0] channel_id[0]", "D ReadConfig enabled_mask=3"},
        .lineCount = kManagerLines,
    });
    cases.push_back({
        .name = "LevelWordsAreCaseSensitive",
        .text = "[config]\ngfex_level1 = Enabled\ngfex_level2 = disabled\n[channel0]\ninsts = si2501\n",
        .result = -1,
        .expect = [](KelConfigInfo& r) {
            // "Enabled" does not equal "enabled", so level1 stays off, level2 is disabled, and the
            // mask is 0. That gives -1, but the record has already been filled by then.
            LoadedDefaults(r);
            r.channelInfo[0].insts = "si2501";  // the failing check comes after the whole load
        },
        .lines = {"D ReadConfig enabled_mask=0", "D ReadConfig channel0 insts=si2501", kBothOff},
        .lineCount = kManagerLines + 1,
    });
    // The empty gfex_level2 is present without being "enabled", so it counts as off. The file's
    // log_level is stored although the load fails.
    cases.push_back({
        .name = "ErrorOnlyMaskShowsJustTheLevelError",
        .text = "[config]\nlog_level = 31\ngfex_level1 = no\ngfex_level2 = \n",
        .result = -1,
        .expect = [](KelConfigInfo& r) {
            LoadedDefaults(r);
            r.log_level = static_cast<ELOGLEVEL>(31);
        },
        .lines = {kBothOff},
        .lineCount = 1,
        .mask = Vemo_Kel::LOG_ERROR,
    });
    // Together with the next level case this pins the bits: level2 alone gives 2, level1 alone
    // gives 1.
    cases.push_back({
        .name = "EachLevelSetsOnlyItsBit",
        .text = "[config]\ngfex_level1 = disabled\ngfex_level2 = enabled\n",
        .result = 0,
        .expect = [](KelConfigInfo& r) {
            LoadedDefaults(r);
            r.enabled_mask.enabled_mask = 2;
        },
        .lines = {"D ReadConfig enabled_mask=2"},
        .lineCount = kManagerLines,
    });
    // The file asks for level 1, yet the debug lines still come out, since the load stores the
    // number and leaves the logger's own mask as it was. "off" is not "enabled", and the missing
    // level1 key is, so the mask is 1.
    cases.push_back({
        .name = "LoadedLevelDoesNotGovernTheLoadsOwnLines",
        .text = "[config]\nlog_level = 1\ncpucore = 7\ngfex_level2 = off\n",
        .result = 0,
        .expect = [](KelConfigInfo& r) {
            r.log_level = static_cast<ELOGLEVEL>(1);
            r.cpucore = 7;
            r.enabled_mask.enabled_mask = 1;
        },
        .lines = {"D log_level[1]", "D cpucore[7]", "D ReadConfig enabled_mask=1"},
        .lineCount = kManagerLines,
        .mask = Vemo_Kel::LOG_DEBUG,
    });
    // No port is set in the expectation: an empty DSTPORT must leave the same value a fresh record
    // has.
    cases.push_back({
        .name = "PresentButEmptyNumbersReadZero",
        .text = "[config]\nlog_level =\ncpucore=\nDSTPORT =\n",
        .result = 0,
        .expect = [](KelConfigInfo& r) {
            r.log_level = static_cast<ELOGLEVEL>(0);
            r.cpucore = 0;
            r.enabled_mask.enabled_mask = 3;
        },
        .lines = {"D log_level[0]", "D cpucore[0]"},
        .lineCount = kManagerLines,
    });
    cases.push_back({
        .name = "PortsKeepTheLow16Bits",
        .text = "[config]\nDSTPORT = 70000\nSRCPORT = -1\n",
        .result = 0,
        .expect = [](KelConfigInfo& r) {
            ManagerDefaults(r);
            // 70000 - 65536 = 4464, and -1 in 16 bits is 65535. An out-of-range port wraps and
            // does not fail the load.
            r.DSTPORT = 4464;
            r.SRCPORT = 65535;
        },
        .lines = {},
        .lineCount = kManagerLines,
    });
    cases.push_back({
        .name = "AddressTextsAsWrittenCutAt255",
        .text = "[config]\nDSTMAC = " + longMac + "\nDSTIP = not an address\nSRCMAC = 02:00:5e:00:00:01 # lab\n"
                "SRCIP=192.0.2.7\nSRCPORT = 41000\n",
        .result = 0,
        .expect = [longMac](KelConfigInfo& r) {
            // The lambda holds its own copy of longMac, because it runs after Cases() has returned
            // and its locals are gone.
            ManagerDefaults(r);
            // 300 characters go in and 255 stay. The other texts show that addresses are not
            // checked for form, that a # comment and the blanks before it are dropped, and that
            // blanks around = are optional.
            r.DSTMAC.UnSafeCopyFrom(longMac.substr(0, 255).c_str());
            r.DSTIP = "not an address";
            r.SRCMAC = "02:00:5e:00:00:01";
            r.SRCIP = "192.0.2.7";
            r.SRCPORT = 41000;
        },
        .lines = {},
        .lineCount = kManagerLines,
    });

    // ---- device ----
    cases.push_back({
        .name = "DeviceWithoutChannelKeepsTheManagerChannel",
        .text = "[config]\ndevice = xilinx2\n",
        .result = 0,
        .expect = [](KelConfigInfo& r) {
            // Without ":n" the channel keeps its earlier value, 0 in a fresh record, so the load
            // goes on as a full one.
            ManagerDefaults(r);
            r.bus_id = 2;
        },
        .lines = {"D bus_id[2] channel_id[0]", "D ReadConfig enabled_mask=3"},
        .lineCount = kManagerLines,
    });
    // The word before the number must be "xilinx". With another word neither number is taken, so
    // the 1 in "card0:1" does not turn this into a short load.
    cases.push_back({
        .name = "DeviceOfAnotherWordKeepsBoth",
        .text = "[config]\ndevice = card0:1\n",
        .result = 0,
        .expect = ManagerDefaults,
        .lines = {"D bus_id[0] channel_id[0]"},
        .lineCount = kManagerLines,
    });
    cases.push_back({
        .name = "DeviceWordIsCaseSensitiveAndEarlierValuesStay",
        .text = "[config]\ndevice = XILINX1:2\n",
        .result = 0,
        .expect = LoadedDefaults,
        .lines = {"D bus_id[6] channel_id[9]"},
        .lineCount = 3,
        .before = [](KelConfigInfo& r) {
            // With 6 and 9 in place beforehand, a parse that reset them to 0 would show up. The
            // kept channel 9 also decides the path: it is not 0, so the load ends after 3 lines.
            r.bus_id = 6;
            r.channel_id = 9;
        },
    });
    // No digits follow the word, so the card number fails and the parse goes no further: the valid
    // 1 after the colon is not taken, and channel 9 stays.
    cases.push_back({
        .name = "DeviceCardThatDoesNotConvertStopsTheParse",
        .text = "[config]\ndevice = xilinx:1\n",
        .result = 0,
        .expect = LoadedDefaults,
        .lines = {"D bus_id[6] channel_id[9]"},
        .lineCount = 3,
        .before = [](KelConfigInfo& r) {
            r.bus_id = 6;
            r.channel_id = 9;
        },
    });
    // The two numbers are taken in turn, so the card becomes 4 even though "x" then fails and
    // leaves channel 9.
    cases.push_back({
        .name = "DeviceChannelThatDoesNotConvertKeepsIt",
        .text = "[config]\ndevice = xilinx4:x\n",
        .result = 0,
        .expect = [](KelConfigInfo& r) {
            LoadedDefaults(r);
            r.bus_id = 4;
        },
        .lines = {"D bus_id[4] channel_id[9]"},
        .lineCount = 3,
        .before = [](KelConfigInfo& r) { r.channel_id = 9; },
    });
    cases.push_back({
        .name = "DeviceNumbersTakenWithoutRangeCheck",
        .text = "[config]\ndevice = xilinx-1:-2\n",
        .result = 0,
        .expect = [](KelConfigInfo& r) {
            // Negative numbers are stored as written. Channel -2 is not 0, so it takes the short
            // path of 3 lines like any other non-zero channel.
            LoadedDefaults(r);
            r.bus_id = -1;
            r.channel_id = -2;
        },
        .lines = {"D bus_id[-1] channel_id[-2]"},
        .lineCount = 3,
    });
    // An empty value acts like an absent key here, unlike the number keys, where empty reads as 0.
    cases.push_back({
        .name = "EmptyDeviceChangesNothing",
        .text = "[config]\ndevice =\n",
        .result = 0,
        .expect = ManagerDefaults,
        .lines = {"D bus_id[0] channel_id[0]"},
        .lineCount = kManagerLines,
    });

    // ---- channel sections ----
    cases.push_back({
        .name = "OnlyTheExactWordAllTakesEveryContract",
        .text = "[channel0]\ninsts = all\n[channel1]\ninsts = ALL\n[channel2]\ninsts = all,si2501\n"
                "[channel3]\ninsts = all   # trailing blanks go\n",
        .result = 0,
        .expect = [](KelConfigInfo& r) {
            // recvall needs the whole value to equal "all": "ALL" and "all,si2501" are kept as
            // plain lists. Channel 3 matches because the comment and the blanks before it are
            // removed ahead of the comparison.
            ManagerDefaults(r);
            r.channelInfo[0].insts = "all";
            r.channelInfo[0].recvall = true;
            r.channelInfo[1].insts = "ALL";
            r.channelInfo[2].insts = "all,si2501";
            r.channelInfo[3].insts = "all";
            r.channelInfo[3].recvall = true;
        },
        .lines = {"D ReadConfig channel0 insts=all", "D ReadConfig channel0 recvall=1",
                  "D ReadConfig channel1 insts=ALL", "D ReadConfig channel1 recvall=0",
                  "D ReadConfig channel2 insts=all,si2501", "D ReadConfig channel2 recvall=0",
                  "D ReadConfig channel3 recvall=1"},
        .lineCount = kManagerLines,
    });
    cases.push_back({
        .name = "OnlyTheExactWordRecvTakesOptionsAndSpreads",
        .text = "[channel0]\noptions = recv\n[channel1]\noptions = yes\nsp_spc = Recv\n[channel2]\noptions = Recv\n"
                "sp_spc = 1\n[channel3]\noptions = 1\nsp_spc = recv\n[channel4]\noptions = norecv\nsp_spc = recv \n",
        .result = 0,
        .expect = [](KelConfigInfo& r) {
            // Both flags need the exact word "recv", so "yes", "1", "Recv" and "norecv" leave them
            // off. Channel 4 matches after its trailing blank is dropped, and channel 3 shows that
            // the two keys are read independently.
            ManagerDefaults(r);
            r.channelInfo[0].options = true;
            r.channelInfo[3].recvsp = true;
            r.channelInfo[4].recvsp = true;
        },
        .lines = {"D ReadConfig channel0 options=1", "D ReadConfig channel0 recvsp=0",
                  "D ReadConfig channel1 options=0", "D ReadConfig channel1 recvsp=0",
                  "D ReadConfig channel2 options=0", "D ReadConfig channel3 options=0",
                  "D ReadConfig channel3 recvsp=1", "D ReadConfig channel4 recvsp=1"},
        .lineCount = kManagerLines,
    });
    // Channel 7 lies between two sections that exist, so its empty values also show that nothing
    // carries over from channel 6.
    cases.push_back({
        .name = "MissingChannelSectionStillLogsItsFourLines",
        .text = "[channel6]\ninsts = lc\n[channel8]\ninsts = si\n",
        .result = 0,
        .expect = [](KelConfigInfo& r) {
            ManagerDefaults(r);
            r.channelInfo[6].insts = "lc";
            r.channelInfo[8].insts = "si";
        },
        .lines = {"D ReadConfig channel6 recvall=0", "D ReadConfig channel7 insts=", "D ReadConfig channel7 options=0",
                  "D ReadConfig channel7 recvsp=0", "D ReadConfig channel7 recvall=0",
                  "D ReadConfig channel8 insts=si"},
        .lineCount = kManagerLines,
    });
    cases.push_back({
        .name = "ChannelSectionNamesMatchExactly",
        .text = "[channel07]\ninsts = a\n[ channel1 ]\ninsts = b\n[Channel2]\ninsts = c\n[channel16]\ninsts = d\n"
                "[channel15]\ninsts = e\nunknown = key\n[elsewhere]\ninsts = f\n",
        .result = 0,
        .expect = [](KelConfigInfo& r) {
            // The names looked up are channel0 to channel15 exactly. A leading zero, inner blanks,
            // a capital letter or the number 16 makes another section, which is ignored without an
            // error, as is an unknown key.
            ManagerDefaults(r);
            r.channelInfo[15].insts = "e";
        },
        .lines = {"D ReadConfig channel15 insts=e"},
        .lineCount = kManagerLines,
    });
    cases.push_back({
        .name = "ContractListCutToItsCapacity",
        .text = "[channel0]\ninsts = " + longInsts + "\n",
        .result = 0,
        .expect = [](KelConfigInfo& r) {
            // The log line below expects the same 4095 characters, so what is logged is the stored
            // list and not the text in the file.
            ManagerDefaults(r);
            r.channelInfo[0].insts.UnSafeCopyFrom(std::string(4095, 'x').c_str());
        },
        .lines = {"D ReadConfig channel0 insts=" + std::string(4095, 'x')},
        .lineCount = kManagerLines,
    });
    cases.push_back({
        .name = "CarriageReturnLineEnds",
        .text = "[config]\r\ndevice = xilinx0:0\r\nDSTIP = 239.1.1.1\r\n[channel1]\r\ninsts = all\r\noptions = recv\r\n",
        .result = 0,
        .expect = [](KelConfigInfo& r) {
            // The flags are the sensitive part: a carriage return left on "all" or "recv" would
            // break the exact match and leave them false.
            ManagerDefaults(r);
            r.DSTIP = "239.1.1.1";
            r.channelInfo[1].insts = "all";
            r.channelInfo[1].recvall = true;
            r.channelInfo[1].options = true;
        },
        .lines = {},
        .lineCount = kManagerLines,
    });

    // ---- bad input ----
    const auto untouched = [](KelConfigInfo&) {};
    // Several non-default values, so a failed load that cleared or partly filled the record would
    // be seen.
    const auto earlier = [](KelConfigInfo& r) {
        r.bus_id = 4;
        r.channel_id = 2;
        r.cpucore = 9;
        r.channelInfo[0].insts = "kept";
    };
    // All three must end alike: -1, one error line that names the path, and an unchanged record.
    // The file text is valid, so a load that did read it would change the record and fail the
    // case.
    for (EInput input : {EInput::Missing, EInput::Directory, EInput::Unreadable}) {
        const char* name = input == EInput::Missing     ? "MissingFileLeavesTheRecord"
                           : input == EInput::Directory ? "DirectoryLeavesTheRecord"
                                                        : "UnreadableFileLeavesTheRecord";
        cases.push_back({
            .name = name,
            .text = "[config]\ndevice = xilinx1:0\n",
            .result = -1,
            .expect = untouched,
            .lines = {"E ReadConfig {path} failed"},
            .lineCount = 1,
            .input = input,
            .before = earlier,
        });
    }
    // The garbage may hold line ends and zero bytes, and the load must get through them and finish
    // as it does for an empty file.
    cases.push_back({
        .name = "BinaryGarbageReadsAsAnEmptyFile",
        .text = Garbage(64 * 1024),
        .result = 0,
        .expect = ManagerDefaults,
        .lines = {"D ReadConfig enabled_mask=3"},
        .lineCount = kManagerLines,
    });
    // The added newline ends the last garbage line, so that [config] starts a line of its own.
    cases.push_back({
        .name = "SectionsAfterBinaryGarbageStillLoad",
        .text = Garbage(64 * 1024) + "\n[config]\ndevice = xilinx1:2\n",
        .result = 0,
        .expect = [](KelConfigInfo& r) {
            LoadedDefaults(r);
            r.bus_id = 1;
            r.channel_id = 2;
        },
        .lines = {"D bus_id[1] channel_id[2]"},
        .lineCount = 3,
    });
    cases.push_back({
        .name = "TenMegabyteLineIsCutAndLoadingGoesOn",
        .text = "[channel0]\ninsts = " + hugeInsts + "\noptions = recv\n[config]\nDSTPORT = 5001\n",
        .result = 0,
        .expect = [](KelConfigInfo& r) {
            // The rest of the cut line must not be taken for new lines. The options key after it
            // and the port in a later section prove that reading resumed at the right place.
            ManagerDefaults(r);
            r.DSTPORT = 5001;
            r.channelInfo[0].insts.UnSafeCopyFrom(std::string(4095, 'a').c_str());
            r.channelInfo[0].options = true;
        },
        .lines = {"D ReadConfig channel0 insts=" + std::string(4095, 'a'), "D ReadConfig channel0 options=1"},
        .lineCount = kManagerLines,
    });
    // The device is on the unterminated line, so losing it would leave channel 0 and produce 68
    // lines instead of 3.
    cases.push_back({
        .name = "LastLineWithoutNewline",
        .text = "[config]\ncpucore = 3\ndevice = xilinx1:3",
        .result = 0,
        .expect = [](KelConfigInfo& r) {
            LoadedDefaults(r);
            r.cpucore = 3;
            r.bus_id = 1;
            r.channel_id = 3;
        },
        .lines = {"D cpucore[3]", "D bus_id[1] channel_id[3]"},
        .lineCount = 3,
    });
    return cases;
}

class ReadConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.Ok()) << "mkdtemp failed";
        // The logger is shared by the whole process, so its mask is saved here and put back in
        // TearDown, or one test's mask would leak into the next.
        m_savedMask = CCommonLog::GetInstance().GetLogLevel();
        m_session = Access::Make();
    }
    void TearDown() override { CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(m_savedMask)); }

    // Loads `path` under the logger mask `mask`; the lines it wrote land in `lines`.
    int32_t Load(const std::string& path, int32_t mask, std::vector<std::string>& lines) {
        // The load takes its path from the session, not from an argument, so it must be set before
        // ReadConfig.
        Access::ConfigFileName(*m_session).UnSafeCopyFrom(path.c_str());
        gfex_test::CapturedStdout capture;
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns one.
        EXPECT_TRUE(capture.Ok()) << "cannot redirect standard output";
        // The mask is in force just around the load. It is restored before the capture is stopped,
        // and the captured text is then reduced to the lines of the load.
        CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(mask));
        const int32_t result = Access::ReadConfig(*m_session);
        CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(m_savedMask));
        lines = gfex_test::SessionFunctionLines(capture.Stop(), kSource, kFunction);
        return result;
    }

    CTempDir m_dir;
    int32_t m_savedMask = 0;
    Access::Ptr m_session;
};

class ReadConfigCases : public ReadConfigTest, public ::testing::WithParamInterface<ReadConfigCase> {};

TEST_P(ReadConfigCases, LoadsRecordResultAndLines) {
    const ReadConfigCase& c = GetParam();
    // A reference into the session, so after Load it shows the loaded values without being fetched
    // again.
    KelConfigInfo& record = Access::Config(*m_session);
    c.before(record);
    // The copy must come after `before` and ahead of the load: earlier it would miss the starting
    // values, later it would already hold the result.
    auto expected = std::make_unique<KelConfigInfo>(record);
    c.expect(*expected);

    std::string path = m_dir.Path() + "/gfex.ini";
    bool dropPrivileges = false;
    switch (c.input) {
        case EInput::File: m_dir.Write("gfex.ini", c.text); break;
        case EInput::Missing: break;
        case EInput::Directory: path = m_dir.Path(); break;
        case EInput::Unreadable:
            m_dir.Write("gfex.ini", c.text);
            // Clears every permission bit, which is enough to stop an ordinary user, even the
            // file's owner.
            ASSERT_EQ(::chmod(path.c_str(), 0), 0);
            // Root reads any file, so load as an ordinary user who may enter the
            // directory but not read the file.
            dropPrivileges = ::geteuid() == 0;
            // mkdtemp makes the directory with mode 0700, which would shut the other user out
            // before the file's own mode is reached.
            if (dropPrivileges) {
                ASSERT_EQ(::chmod(m_dir.Path().c_str(), 0755), 0);
                // The log file opens on the first line; open it while still allowed to.
                CCommonLog::GetInstance().WriteLog(Vemo_Kel::LOG_ERROR, "read config test: opening the log file");
            }
            break;
    }

    std::vector<std::string> lines;
    int32_t result = 0;
    if (dropPrivileges) {
        // Just the effective user changes; the real one stays root, which is what allows the
        // switch back below.
        if (::seteuid(65534) != 0) {
            GTEST_SKIP() << "cannot switch to an unprivileged user";
        }
        // Tries the file first. If it still opens, the load would succeed and the case would fail
        // for a reason that has nothing to do with the load, so it is skipped.
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (fd >= 0) {
            ::close(fd);
            // GTEST_SKIP leaves the function, so root must be back before it, or the later tests
            // in this process would run unprivileged.
            ASSERT_EQ(::seteuid(0), 0);
            GTEST_SKIP() << "the unprivileged user can still read the file";
        }
        result = Load(path, c.mask, lines);
        ASSERT_EQ(::seteuid(0), 0) << "cannot switch back to root";
    } else {
        result = Load(path, c.mask, lines);
    }

    EXPECT_EQ(result, c.result);
    const std::vector<std::string> diff = Differences(*expected, record);
    // The lambda is called in place, and googletest evaluates a streamed message just on failure,
    // so the text is not built for passing cases.
    EXPECT_TRUE(diff.empty()) << [&diff] {
        std::string s;
        for (const std::string& d : diff) {
            s += "  " + d + "\n";
        }
        return s;
    }();

    EXPECT_EQ(lines.size(), c.lineCount) << Shown(lines);
    // An ordered search that moves forward through the lines. With lines A, B, C and wanted A, C
    // it matches A at 0, passes B, and matches C at 2; wanted C, A would run off the end and fail.
    size_t at = 0;
    // Taken by value, since the placeholder is replaced in this copy and the case itself is const.
    for (std::string want : c.lines) {
        if (const size_t p = want.find("{path}"); p != std::string::npos) {
            want.replace(p, 6, path);
        }
        while (at < lines.size() && lines[at] != want) {
            ++at;
        }
        ASSERT_LT(at, lines.size()) << "missing, or out of order: " << want.substr(0, 160) << "\n" << Shown(lines);
        // Steps past the match, so a line wanted twice must also be written twice.
        ++at;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, ReadConfigCases, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ReadConfigCase>& info) { return info.param.name; });

// The full trace of a manager's load, line by line: what an operator reads to check
// what the card is about to be programmed with.
TEST_F(ReadConfigTest, ManagerLoadLogsEveryLineInOrder) {
    const std::string path = m_dir.Write("manager.ini",
                                         "[config]\n"
                                         "log_level = 31\n"
                                         "cpucore = 2\n"
                                         "device = xilinx0:0\n"
                                         "gfex_level1 = enabled\n"
                                         "gfex_level2 = disabled\n"
                                         "DSTIP = 239.255.10.1\n"
                                         "DSTPORT = 30001\n"
                                         "[channel0]\n"
                                         "insts = si2501,lc\n"
                                         "options = recv\n"
                                         "[channel3]\n"
                                         "insts = all\n"
                                         "[channel5]\n"
                                         "insts = lc2501\n"
                                         "options = recv\n"
                                         "sp_spc = recv\n");
    std::vector<std::string> lines;
    ASSERT_EQ(Load(path, 15, lines), 0);

    // With the four lines per channel added below, this makes 68. The whole vectors are compared,
    // so unlike the cases above nothing extra or out of place can pass. The mask is 1 because just
    // level1 is enabled.
    std::vector<std::string> want = {"D log_level[31]", "D cpucore[2]", "D bus_id[0] channel_id[0]",
                                     "D ReadConfig enabled_mask=1"};
    // The defaults are what a channel without a section logs: an empty list and three zeros.
    struct Channel {
        const char* insts = "";
        int options = 0, recvsp = 0, recvall = 0;
    };
    Channel channels[16];
    channels[0] = {"si2501,lc", 1, 0, 0};
    channels[3] = {"all", 0, 0, 1};
    channels[5] = {"lc2501", 1, 1, 0};
    // The order within a channel is part of the check: insts, options, recvsp, recvall.
    for (int k = 0; k < 16; ++k) {
        const std::string section = "D ReadConfig channel" + std::to_string(k);
        want.push_back(section + " insts=" + channels[k].insts);
        want.push_back(section + " options=" + std::to_string(channels[k].options));
        want.push_back(section + " recvsp=" + std::to_string(channels[k].recvsp));
        want.push_back(section + " recvall=" + std::to_string(channels[k].recvall));
    }
    EXPECT_EQ(lines, want);
}

// The shipped examples load as their comments say.
TEST_F(ReadConfigTest, ExampleFilesLoadAsDocumented) {
    // Goes from this source file up past tests/ to the folder that holds examples/. The path is
    // fixed at compile time, so a binary run away from its sources skips the test.
    const std::filesystem::path examples = std::filesystem::path(__FILE__).parent_path().parent_path() / "examples";
    if (!std::filesystem::exists(examples / "manager.ini")) {
        GTEST_SKIP() << "examples not found beside " << __FILE__;
    }
    std::vector<std::string> lines;
    ASSERT_EQ(Load((examples / "manager.ini").string(), 15, lines), 0) << Shown(lines);
    const KelConfigInfo& m = Access::Config(*m_session);
    EXPECT_EQ(m.bus_id, 0);
    EXPECT_EQ(m.channel_id, 0);
    EXPECT_EQ(m.log_level, 15);
    EXPECT_EQ(m.cpucore, 2);
    EXPECT_EQ(m.enabled_mask.enabled_mask, 3);
    // The addresses and ports are checked just for being set, so the example can change them
    // without breaking this test.
    EXPECT_NE(m.DSTMAC.Length(), 0u);
    EXPECT_NE(m.DSTIP.Length(), 0u);
    EXPECT_NE(m.DSTPORT, 0);
    EXPECT_NE(m.SRCMAC.Length(), 0u);
    EXPECT_NE(m.SRCIP.Length(), 0u);
    EXPECT_NE(m.SRCPORT, 0);
    EXPECT_STREQ(m.channelInfo[0].insts.data(), "si2501,lc,si2503");
    EXPECT_TRUE(m.channelInfo[0].options);
    EXPECT_FALSE(m.channelInfo[0].recvall);
    EXPECT_TRUE(m.channelInfo[3].recvall);
    EXPECT_STREQ(m.channelInfo[5].insts.data(), "lc2501");
    EXPECT_TRUE(m.channelInfo[5].options);
    EXPECT_TRUE(m.channelInfo[5].recvsp);

    // A second session starts from a fresh record, so values from the manager file cannot pass for
    // values of the consumer file.
    auto consumer = Access::Make();
    Access::ConfigFileName(*consumer).UnSafeCopyFrom((examples / "consumer.ini").string().c_str());
    // This load does not go through Load, so the mask is set by hand. TearDown puts the saved one
    // back.
    CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(0));
    ASSERT_EQ(Access::ReadConfig(*consumer), 0);
    const KelConfigInfo& c = Access::Config(*consumer);
    EXPECT_EQ(c.bus_id, 0);
    EXPECT_EQ(c.channel_id, 3);
    // Channel 3 ends the load before the level keys count, so the mask stays 0 and the result is
    // still 0.
    EXPECT_EQ(c.enabled_mask.enabled_mask, 0);
}

}  // namespace
