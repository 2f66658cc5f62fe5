// gfexmd: the market-data library for Python.
//
// One MdApi object is one session of the library (CreateVemoGfexMdApi underneath).
// start() runs VemoStart and poll() runs VemoRecv in a loop, both with the
// interpreter's lock released; the records reach Python as two NumPy structured
// arrays whose dtypes are the packed records themselves, each record copied once out
// of the DMA buffer by the SPI (record_collector.h). A poll creates no Python object
// per record: it stages an array of each kind before the lock is released, the SPI
// fills them without it, and a full one is handed over as it is (HandOut).
#include <VemoGfexMdApi.h>
#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "record_collector.h"
#include "recording_module.h"

namespace py = pybind11;

namespace gfexmd {
namespace {

// VemoStart refuses a longer configuration path itself (-2, with a line that names
// the limit); the module tells the caller so as a ValueError before it looks at the
// file, with the library's own limit.
constexpr size_t kMaxConfigPathBytes = VEMO_CONFIG_PATH_MAX;
// A bound on one poll's arrays (about 330 MiB of room at the bound).
constexpr Py_ssize_t kMaxPollRecords = Py_ssize_t{1} << 20;

// The module's exception types, made once at import and kept for the process.
PyObject* g_startError = nullptr;
PyObject* g_stopped = nullptr;

[[noreturn]] void RaiseStopped() {
    PyErr_SetString(g_stopped,
                    "SIGINT or SIGTERM set the library's exit flag: no more records in this process "
                    "(the flag never clears)");
    throw py::error_already_set();
}

[[noreturn]] void RaiseStartError(int32_t code, const std::string& path) {
    // The path as Python names files: any bytes decode (os.fsdecode).
    const auto name = py::reinterpret_steal<py::str>(
        PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    const char* why = code == -1 ? "no configuration path"
                                 : "a step of the start-up failed (the library's log lines on standard output and in "
                                   "vemo_kel_*.log say which)";
    const py::str message = py::str("VemoStart({}) failed with {}: {}").format(name, code, why);
    py::object error = py::reinterpret_borrow<py::object>(g_startError)(code, message);
    PyErr_SetObject(g_startError, error.ptr());
    throw py::error_already_set();
}

// An OSError of the errno's class (FileNotFoundError, PermissionError, ...) naming
// the file as Python's own open() would.
[[noreturn]] void RaiseOsError(int error, const py::object& filename) {
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    throw py::error_already_set();
}

// The library installs its own SIGINT and SIGTERM handlers inside VemoStart (and
// ignores SIGPIPE); after a start-up that failed they are put back as they were, so
// that Ctrl-C raises KeyboardInterrupt again.
class SignalDispositions {
public:
    SignalDispositions() {
        for (size_t k = 0; k < kCount; ++k) {
            m_saved[k] = sigaction(kSignals[k], nullptr, &m_actions[k]) == 0;
        }
    }
    void Restore() const {
        for (size_t k = 0; k < kCount; ++k) {
            if (m_saved[k]) {
                sigaction(kSignals[k], &m_actions[k], nullptr);
            }
        }
    }

private:
    static constexpr size_t kCount = 3;
    static constexpr int kSignals[kCount] = {SIGINT, SIGTERM, SIGPIPE};
    struct sigaction m_actions[kCount] {};
    bool m_saved[kCount] = {};
};

// A path as the file system takes it: str, bytes or os.PathLike. TypeError for
// anything else, ValueError for an embedded NUL (both from Python's converter).
std::string FileSystemPath(const py::object& path) {
    PyObject* bytes = nullptr;
    if (PyUnicode_FSConverter(path.ptr(), &bytes) == 0) {
        throw py::error_already_set();
    }
    return std::string(py::reinterpret_steal<py::bytes>(bytes));
}

// A contract name: str (as UTF-8) or bytes, without NUL.
std::string ContractName(const py::handle& name) {
    std::string text;
    if (PyUnicode_Check(name.ptr())) {
        text = name.cast<std::string>();
    } else if (PyBytes_Check(name.ptr())) {
        text = std::string(py::reinterpret_borrow<py::bytes>(name));
    } else {
        throw py::type_error("a contract name is str or bytes, not " +
                             std::string(Py_TYPE(name.ptr())->tp_name));
    }
    if (text.find('\0') != std::string::npos) {
        throw py::value_error("a contract name holds no NUL character");
    }
    return text;
}

py::str Text(const char* field, size_t width) {
    return py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(field, static_cast<Py_ssize_t>(strnlen(field, width)),
                                                               "replace"));
}

// What a poll hands out when it has no record of a kind: one zero-length read-only
// array per dtype, shared by every call (an idle poll allocates no array). Kept for
// the process: they must outlive every module object, and the interpreter's end.
const py::array& EmptyArray(RecordKind kind) {
    static const py::array* const level1 = [] {
        auto* a = new py::array(py::dtype::of<VemoGfexL1MdType>(), py::ssize_t{0});
        a->attr("setflags")(py::arg("write") = false);
        return a;
    }();
    static const py::array* const level2 = [] {
        auto* a = new py::array(py::dtype::of<VemoGfexL2MdType>(), py::ssize_t{0});
        a->attr("setflags")(py::arg("write") = false);
        return a;
    }();
    return kind == kKindLevel1 ? *level1 : *level2;
}

class MdApi {
public:
    MdApi() {
        CVemoGfexMdApi& api = CVemoGfexMdApi::CreateVemoGfexMdApi();
        if (VemoGfexMdApiIsNull(api)) {
            throw std::bad_alloc();  // MemoryError
        }
        m_api = &api;
    }
    ~MdApi() { Destroy(); }
    MdApi(const MdApi&) = delete;
    MdApi& operator=(const MdApi&) = delete;

    void Start(const py::object& path) {
        CheckUsable("start");
        if (m_startTried) {
            throw std::runtime_error("start() was already called on this MdApi: make a new MdApi to start again");
        }
        const std::string bytes = FileSystemPath(path);
        if (bytes.size() > kMaxConfigPathBytes) {
            throw py::value_error("the library takes configuration paths of at most " +
                                  std::to_string(kMaxConfigPathBytes) + " bytes; this one has " +
                                  std::to_string(bytes.size()));
        }
        struct stat st {};
        if (stat(bytes.c_str(), &st) != 0) {
            RaiseOsError(errno, path);
        }
        if (S_ISDIR(st.st_mode)) {
            RaiseOsError(EISDIR, path);
        }
        if (access(bytes.c_str(), R_OK) != 0) {
            RaiseOsError(errno, path);
        }
        m_startTried = true;
        const SignalDispositions before;
        int32_t rc = 0;
        {
            const Busy busy(m_busy);
            const py::gil_scoped_release unlocked;
            rc = m_api->VemoStart(m_collector, bytes.c_str());
        }
        if (rc != 0) {
            before.Restore();
            m_collector.DropHeld();
            RaiseStartError(rc, bytes);
        }
        m_started = true;
    }

    py::tuple Poll(Py_ssize_t maxRecords, bool withOrder) {
        CheckUsable("poll");
        if (!m_started) {
            throw std::runtime_error(m_startTried ? "poll() on an MdApi whose start() failed"
                                                  : "poll() before start(): start the MdApi with a configuration first");
        }
        if (maxRecords < 1 || maxRecords > kMaxPollRecords) {
            throw py::value_error("max_records is 1 .. " + std::to_string(kMaxPollRecords) + ", not " +
                                  std::to_string(maxRecords));
        }
        if (m_collector.Lost() != m_lostReported) {
            const uint64_t lost = m_collector.Lost() - m_lostReported;
            m_lostReported = m_collector.Lost();
            PyErr_Format(PyExc_MemoryError,
                         "%llu records of the library could not be held for want of memory and are lost",
                         static_cast<unsigned long long>(lost));
            throw py::error_already_set();
        }
        if (m_stopped && m_collector.Held() == 0) {
            RaiseStopped();
        }
        const auto room = static_cast<size_t>(maxRecords);
        Stage(m_stageL1, m_stageL1Room, py::dtype::of<VemoGfexL1MdType>(), room);
        Stage(m_stageL2, m_stageL2Room, py::dtype::of<VemoGfexL2MdType>(), room);
        if (m_kinds.size() < room) {
            m_kinds.resize(room);
        }
        auto* l1 = static_cast<unsigned char*>(m_stageL1.mutable_data());
        auto* l2 = static_cast<unsigned char*>(m_stageL2.mutable_data());
        PollCount count;
        {
            const Busy busy(m_busy);
            const py::gil_scoped_release unlocked;
            count = m_collector.Poll(*m_api, l1, l2, m_kinds.data(), room);
        }
        m_stopped = m_stopped || count.stopped;
        const size_t records = count.l1 + count.l2;
        if (records == 0 && m_stopped) {
            RaiseStopped();
        }
        py::object level1 = HandOut(m_stageL1, m_stageL1Room, count.l1, kKindLevel1, kL1Size);
        py::object level2 = HandOut(m_stageL2, m_stageL2Room, count.l2, kKindLevel2, kL2Size);
        if (!withOrder) {
            return py::make_tuple(std::move(level1), std::move(level2));
        }
        py::array_t<uint8_t> order(static_cast<py::ssize_t>(records));
        if (records != 0) {
            std::memcpy(order.mutable_data(), m_kinds.data(), records);
        }
        return py::make_tuple(std::move(level1), std::move(level2), std::move(order));
    }

    py::object StaticInfo(const py::handle& name) {
        CheckUsable("static_info");
        const std::string text = ContractName(name);
        VemoGfexInstStaticInfo info{};
        if (m_api->GetInstStaticInfo(text.c_str(), info) != 0) {
            return py::none();
        }
        py::dict d;
        d["contract_no"] = info.contract_no;
        d["contract_name"] = Text(info.contract_name, sizeof(info.contract_name));
        d["trade_date"] = info.trade_date;
        d["init_open_interst"] = info.init_open_interst;
        d["limit_up_px"] = info.limit_up_px;
        d["limit_down_px"] = info.limit_down_px;
        d["last_settlement_price"] = info.last_settlement_price;
        d["last_closing_price"] = info.last_closing_price;
        return d;
    }

    void Close() {
        if (m_busy) {
            throw std::runtime_error("close() while another thread is inside start() or poll() of this MdApi");
        }
        Destroy();
    }

    bool Closed() const { return m_api == nullptr; }
    bool Started() const { return m_started; }
    size_t Held() const { return m_collector.Held(); }

    std::string Repr() const {
        const char* state = m_api == nullptr ? "closed"
                            : m_started      ? (m_stopped ? "stopped" : "started")
                            : m_startTried   ? "start failed"
                                             : "not started";
        return std::string("<gfexmd.MdApi ") + state + ", " + std::to_string(m_collector.Held()) + " records held>";
    }

private:
    // Marks the object as in use by one thread for the length of a call that releases
    // the interpreter's lock; set and cleared with the lock held.
    class Busy {
    public:
        explicit Busy(bool& flag) : m_flag(flag) { m_flag = true; }
        ~Busy() { m_flag = false; }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;

    private:
        bool& m_flag;
    };

    void CheckUsable(const char* what) const {
        if (m_api == nullptr) {
            throw py::value_error(std::string(what) + "() on a closed MdApi");
        }
        if (m_busy) {
            throw std::runtime_error(std::string(what) +
                                     "() while another thread is inside start() or poll() of this MdApi: "
                                     "one thread at a time per MdApi");
        }
    }

    // The array the next poll fills, with room for `room` records: the one a poll
    // that had no record of this kind left, or a new one.
    static void Stage(py::array& stage, size_t& stageRoom, const py::dtype& dtype, size_t room) {
        if (!stage || stageRoom < room) {
            stage = py::array(dtype, static_cast<py::ssize_t>(room));
            stageRoom = room;
        }
    }

    // The poll's result of one kind. A full staged array is handed over as it is
    // (the records' one copy was into it) and the next poll stages a new one; from
    // one filled in part, the records are copied into an array of their number and
    // the staged one stays for the next poll. Either way the caller's array is
    // exactly its records, and the allocator sees blocks freed at the sizes it
    // gave: cutting a staged block in place (realloc) would hand it back smaller
    // than the next poll asks for, and glibc then maps fresh pages for every poll.
    static py::object HandOut(py::array& stage, size_t& stageRoom, size_t count, RecordKind kind, size_t size) {
        if (count == 0) {
            return EmptyArray(kind);
        }
        if (count == stageRoom) {
            py::array out = std::move(stage);
            stage = py::array();
            stageRoom = 0;
            return out;
        }
        py::array out(stage.dtype(), static_cast<py::ssize_t>(count));
        std::memcpy(out.mutable_data(), stage.data(), count * size);
        return out;
    }

    void Destroy() {
        if (m_api != nullptr) {
            CVemoGfexMdApi::DestroyVemoGfexMdApi(*m_api);
            m_api = nullptr;
        }
        m_collector.DropHeld();
        m_stageL1 = py::array();
        m_stageL2 = py::array();
        m_stageL1Room = m_stageL2Room = 0;
    }

    CVemoGfexMdApi* m_api = nullptr;  // null once closed
    RecordCollector m_collector;      // the session's SPI: lives as long as the session
    bool m_startTried = false;
    bool m_started = false;  // VemoStart answered 0
    bool m_stopped = false;  // VemoRecv answered -1
    bool m_busy = false;
    uint64_t m_lostReported = 0;
    py::array m_stageL1;
    py::array m_stageL2;
    size_t m_stageL1Room = 0;
    size_t m_stageL2Room = 0;
    std::vector<uint8_t> m_kinds;  // the kind of each record of the current poll
};

constexpr const char* kModuleDoc = R"doc(GFEX market data from the FPGA card, as NumPy arrays.

One MdApi is one session of the library: start() brings it up from an INI file (the
manager on DMA channel 0 programs the card, consumers on other channels receive what
the manager subscribed for them), poll() hands over the records received since, as
two structured arrays whose dtypes L1_DTYPE and L2_DTYPE are the library's packed
records byte for byte (itemsize 101 and 228, the C field names, texts as fixed-width
bytes, numbers in the host's byte order).

    import gfexmd
    with gfexmd.MdApi() as api:
        api.start("consumer.ini")
        try:
            while True:
                l1, l2 = api.poll()
                ...  # l1["last_price"], l2["bid1_px"], ...
        except gfexmd.Stopped:
            pass

Order: each array keeps the order in which the library delivered its records, and
records of one contract come in the card's order. The two arrays lose how Level-1
and Level-2 records were interleaved; poll(with_order=True) also returns a uint8
array with one KIND_L1 or KIND_L2 per record in delivery order.

Signals: VemoStart installs the library's own SIGINT and SIGTERM handlers, which set
its exit flag for the rest of the process. After a successful start(), Ctrl-C no
longer raises KeyboardInterrupt: poll() returns the records it holds and then raises
Stopped. A start() that fails puts the previous handlers back.

Threads: start() and poll() release the GIL; one thread at a time may use an MdApi
(another thread's call raises RuntimeError). A start() with cpucore set in its file
pins the calling thread to that CPU.

The library logs to standard output and to vemo_kel_<date>_<time>.log in the
current directory; a manager keeps the day's contract index in /tmp/.gfex_*.)doc";

}  // namespace
}  // namespace gfexmd

PYBIND11_MODULE(gfexmd, m) {
    using namespace gfexmd;
    m.doc() = kModuleDoc;
    // The dtypes: every field of the packed structs at its offset, itemsize the
    // struct's size, char arrays as fixed-width bytes.
    PYBIND11_NUMPY_DTYPE(VemoGfexL1MdType, contract_no, contract_name, send_time, last_price, last_match_qty,
                         total_match_qty, turn_over, open_interest, open_interest_change, bid_price, bid_qty, ask_price,
                         ask_qty, avg_price, update_flag);
    PYBIND11_NUMPY_DTYPE(VemoGfexL2MdType, contract_name, last_price, last_match_qty, match_total_qty, turn_over,
                         open_interest, open_interest_change, gen_time, bid1_px, bid1_vol, bid2_px, bid2_vol, bid3_px,
                         bid3_vol, bid4_px, bid4_vol, bid5_px, bid5_vol, ask1_px, ask1_vol, ask2_px, ask2_vol, ask3_px,
                         ask3_vol, ask4_px, ask4_vol, ask5_px, ask5_vol, buy_imply_qty_1, buy_imply_qty_2,
                         buy_imply_qty_3, buy_imply_qty_4, buy_imply_qty_5, sell_imply_qty_1, sell_imply_qty_2,
                         sell_imply_qty_3, sell_imply_qty_4, sell_imply_qty_5);
    m.attr("__version__") = GFEXMD_VERSION;

    // Exception classes in Python, so that they carry attributes and pickle.
    py::dict scope;
    scope["__name__"] = "gfexmd";
    py::exec(R"py(
class Error(Exception):
    """Base class of the errors this module raises itself."""

class StartError(Error):
    """start() failed: VemoStart answered `code` (-1 no path, -2 a step of the start-up failed)."""
    def __init__(self, code, message):
        super().__init__(code, message)
        self.code = code
        self.message = message
    def __str__(self):
        return self.message

class Stopped(Error):
    """SIGINT or SIGTERM set the library's exit flag, and poll() has handed out every record it held.

    The flag never clears in this process: no MdApi receives again."""
)py",
             scope);
    for (const char* name : {"Error", "StartError", "Stopped"}) {
        m.attr(name) = scope[name];
    }
    g_startError = scope["StartError"].ptr();
    g_stopped = scope["Stopped"].ptr();
    Py_INCREF(g_startError);
    Py_INCREF(g_stopped);

    m.attr("L1_DTYPE") = py::dtype::of<VemoGfexL1MdType>();
    m.attr("L2_DTYPE") = py::dtype::of<VemoGfexL2MdType>();
    m.attr("KIND_L1") = static_cast<int>(kKindLevel1);
    m.attr("KIND_L2") = static_cast<int>(kKindLevel2);
    m.attr("NO_VALUE") = DBL_MAX;
    m.attr("MAX_POLL_RECORDS") = kMaxPollRecords;
    BindRecording(m);

    py::class_<MdApi>(m, "MdApi", R"doc(One session of the market-data library.

Made by the library's factory; close() (or the end of a with block, or the object's
collection) destroys it. Closing twice is harmless; any other call on a closed MdApi
raises ValueError.)doc")
        .def(py::init<>())
        .def("start", &MdApi::Start, py::arg("config_path"), R"doc(Starts the session from an INI file (VemoStart).

The file's [config] section names the card and the DMA channel (device =
xilinx<card>:<channel>): channel 0 makes this process the manager, which programs the
card and learns the day's contract index, possibly from the snapshot stream; other
channels only receive. Runs with the GIL released and may take seconds (a manager
learning the index). Records the library hands out during the start-up (the
snapshot's quotes) are held and returned by the next poll() calls, first and in
order.

Raises FileNotFoundError, PermissionError or IsADirectoryError when the file cannot be
read, ValueError for a path of more than 255 bytes, StartError (with .code -1 or -2)
when VemoStart fails, RuntimeError when start() was called on this MdApi before.
After a successful start the library's SIGINT/SIGTERM handlers are in force.)doc")
        .def("poll", &MdApi::Poll, py::arg("max_records") = 4096, py::arg("with_order") = false,
             R"doc(Hands over the records received since the last call: (l1, l2), or (l1, l2, order).

Returns the records held first (those of the start-up), then polls the card (VemoRecv)
with the GIL released until max_records records are in hand or a poll delivers none;
it never waits for a record. l1 has dtype L1_DTYPE, l2 L2_DTYPE, together at most
max_records records, each array in delivery order. An array without records is a
shared zero-length read-only array. With with_order=True, order is a uint8 array of
len(l1) + len(l2) entries, KIND_L1 or KIND_L2, giving the interleaving:
numpy.flatnonzero(order == KIND_L1) are the delivery positions of l1's records.

Once SIGINT or SIGTERM has set the library's exit flag, poll() returns what it holds
and then raises Stopped. Raises ValueError for max_records outside 1 ..
MAX_POLL_RECORDS, RuntimeError before a successful start().)doc")
        .def("static_info", &MdApi::StaticInfo, py::arg("name"),
             R"doc(A contract's static data of the trading day (GetInstStaticInfo), or None.

name is str or bytes (a contract_name field of a record works as it is). The dict has
the fields of VemoGfexInstStaticInfo: contract_no, contract_name (str), trade_date
(YYYYMMDD), init_open_interst, limit_up_px, limit_down_px, last_settlement_price,
last_closing_price (NO_VALUE where the exchange sent none). None where the library
answers -2: a name it does not hold, or no index learnt yet in this process (only a
manager learns it).)doc")
        .def("close", &MdApi::Close, "Destroys the session (DestroyVemoGfexMdApi); closing again does nothing.")
        .def("__enter__", [](py::object self) { return self; })
        .def(
            "__exit__", [](MdApi& self, const py::args&) { self.Close(); }, "Closes the MdApi.")
        .def("__repr__", &MdApi::Repr)
        .def_property_readonly("closed", &MdApi::Closed, "True once close() has run.")
        .def_property_readonly("started", &MdApi::Started, "True once start() has succeeded.")
        .def_property_readonly("held", &MdApi::Held,
                               "Records held for the next poll() calls: those of the start-up, and those one card poll "
                               "delivered past max_records.");
}
