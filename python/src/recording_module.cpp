// gfexmd.Recording: a recording file (gfex_md_record, the recorder) read into NumPy.
//
// The reader decompresses and walks the chunks with the interpreter's lock released,
// copying each record once, with its receive time in front of it, into a buffer of
// rows laid out as the arrays' dtypes say; the arrays are then made from the buffers
// with the lock held. The dtypes are those of the live records (L1_DTYPE, L2_DTYPE)
// with a first field recv_ns, <u8 nanoseconds of CLOCK_REALTIME.
#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string_view>
#include <thread>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "GfexRecordingReader.h"
#include "recording_module.h"

namespace py = pybind11;
namespace rec = gfex::recording;

namespace gfexmd {
namespace {

// 8 + 101 = 109 bytes for Level-1 and 8 + 228 = 236 for Level-2, with no padding. Rows are copied
// as raw bytes, so these must equal the itemsize of the dtypes that BindRecording builds.
constexpr size_t kL1Row = sizeof(uint64_t) + sizeof(VemoGfexL1MdType);
constexpr size_t kL2Row = sizeof(uint64_t) + sizeof(VemoGfexL2MdType);

// Made once at import and kept for the process: never released at its exit, after
// the interpreter that owns them is gone.
py::object* g_recL1Dtype = nullptr;
// BindRecording sets both pointers; Read and ChunkIterator::Next dereference them without a test.
py::object* g_recL2Dtype = nullptr;

// Rows of one kind, grown as a chunk's records are copied in.
struct Rows {
    // Rows lie back to back, so the size is count times the row size, provided one Rows is given
    // records of one kind only.
    std::vector<unsigned char> bytes;
    size_t count = 0;

    // The old size is taken as an offset, not a pointer, because resize may move the buffer. For a
    // third Level-1 row, at is 218: the time goes to bytes 218 to 225, the record starts at 226,
    // and the size becomes 327.
    void Add(uint64_t ns, const unsigned char* record, size_t size) {
        const size_t at = bytes.size();
        bytes.resize(at + sizeof(ns) + size);
        std::memcpy(bytes.data() + at, &ns, sizeof(ns));
        std::memcpy(bytes.data() + at + sizeof(ns), record, size);
        ++count;
    }
    // Needs the interpreter's lock. The array gets its own copy, so the Rows may die afterwards;
    // with no rows the result is an empty array that still has the right dtype.
    py::array ToArray(const py::object& dtype) const {
        py::array out(py::dtype::from_args(dtype), static_cast<py::ssize_t>(count));
        if (count != 0) {
            std::memcpy(out.mutable_data(), bytes.data(), bytes.size());
        }
        return out;
    }
};

class Recording {
public:
    explicit Recording(const std::string& path) : m_path(path) {
        if (!m_reader.Open(path)) {
            throw py::value_error(m_reader.Error());
        }
    }

    // Every record of the range and contracts, in arrival order: (l1, l2). The
    // chunks' headers give each chunk's place in the two arrays, so the chunks are
    // decoded on several threads at once, each straight into its own rows.
    py::tuple Read(std::optional<uint64_t> start, std::optional<uint64_t> end,
                   std::optional<std::vector<std::string>> contracts) {
        const uint64_t from = start.value_or(0);
        const uint64_t to = end.value_or(std::numeric_limits<uint64_t>::max());
        std::vector<std::string> names = contracts.value_or(std::vector<std::string>{});
        // DecodeSpans looks names up by binary search, so they must be sorted first. An empty list
        // filters nothing there, so contracts=[] selects the same records as None.
        std::sort(names.begin(), names.end());
        const std::vector<rec::ChunkInfo>& chunks = m_reader.Chunks();
        const size_t first = m_reader.FirstChunkAt(from);
        size_t last = first;
        // Takes chunks until one begins at or after the end, which relies on the chunks being in
        // time order. With first_ns 10, 20, 30, first = 0 and to = 25, last becomes 2. Records
        // outside the range in the chunks at either edge are left to DecodeSpans.
        while (last < chunks.size() && chunks[last].first_ns < to) {
            ++last;
        }
        std::vector<Span> spans(last - first);
        size_t n1 = 0, n2 = 0;
        for (size_t k = 0; k < spans.size(); ++k) {
            uint32_t c1 = 0, c2 = 0;
            m_reader.ChunkCounts(first + k, c1, c2);  // a damaged header is reported by the decoding
            // Running totals give each chunk its own range of rows: Level-1 counts of 3, 0 and 5
            // start at rows 0, 3 and 3 and make n1 = 8. These are upper bounds, since the
            // selection may keep fewer.
            spans[k].l1 = {n1, c1, 0};
            spans[k].l2 = {n2, c2, 0};
            n1 += c1;
            n2 += c2;
        }
        // The arrays are made and their data pointers taken while the lock is held, because the
        // unlocked block below may use only plain memory. Their contents are not initialised, so
        // rows past got1 and got2 must not reach the caller.
        py::array a1(py::dtype::from_args(*g_recL1Dtype), static_cast<py::ssize_t>(n1));
        py::array a2(py::dtype::from_args(*g_recL2Dtype), static_cast<py::ssize_t>(n2));
        auto* rows1 = static_cast<unsigned char*>(a1.mutable_data());
        auto* rows2 = static_cast<unsigned char*>(a2.mutable_data());
        size_t got1 = 0, got2 = 0;
        {
            const py::gil_scoped_release unlocked;
            DecodeSpans(first, spans, names, from, to, rows1, rows2);
            // Compact reads the got counts, so it has to wait until DecodeSpans has joined its
            // threads.
            got1 = Compact(spans, &Span::l1, rows1, kL1Row);
            got2 = Compact(spans, &Span::l2, rows2, kL2Row);
        }
        // Each worker leaves its problem in its own span; gathering them here lists them in file
        // order, whichever thread finished first.
        for (const Span& span : spans) {
            if (!span.ok) {
                m_problems.push_back(span.problem);
            }
        }
        return py::make_tuple(Cut(a1, got1, n1), Cut(a2, got2, n2));
    }

    // A generator of (l1, l2) per chunk, for files larger than memory.
    py::object Chunks(std::optional<uint64_t> start, std::optional<uint64_t> end,
                      std::optional<std::vector<std::string>> contracts) {
        // The selection and the reading position live in m_reader, which Events and Index use too,
        // so one walk should be finished before another is begun.
        Select(start, end, contracts);
        return py::cast(ChunkIterator{this});
    }

    // Holds a bare pointer to its Recording. The keep_alive<0, 1> on the chunks binding keeps that
    // Recording alive as long as the iterator, and must stay with it.
    struct ChunkIterator {
        Recording* owner;
        py::tuple Next() {
            Rows l1, l2;
            bool more = false;
            {
                const py::gil_scoped_release unlocked;
                more = owner->NextChunkRows(l1, l2);
            }
            if (!more) {
                // Becomes Python's StopIteration, which ends a for loop over the chunks.
                throw py::stop_iteration();
            }
            return py::make_tuple(l1.ToArray(*g_recL1Dtype), l2.ToArray(*g_recL2Dtype));
        }
    };

    // The markers, in order: (recv_ns, kind, details) tuples.
    py::list Events() {
        // Replaces whatever range and contracts an earlier chunks() left in the reader. The lock
        // stays held for the walk, since each marker found makes Python objects.
        Select(std::nullopt, std::nullopt, std::nullopt);
        py::list out;
        rec::Entry e;
        while (m_reader.Next(e)) {
            switch (e.kind) {
                case rec::EntryKind::LOST_PACKET:
                    out.append(py::make_tuple(e.recv_ns, "lost_packet", py::dict(py::arg("seq_no") = e.LostPacket().seq_no)));
                    break;
                case rec::EntryKind::INDEX_BEGIN:
                    out.append(py::make_tuple(e.recv_ns, "index",
                                              py::dict(py::arg("contracts") = e.IndexBegin().contracts,
                                                       py::arg("trading_day") = e.IndexBegin().trading_day)));
                    break;
                case rec::EntryKind::GAP: {
                    // The marker's own time is that of the first dropped record, so recv_ns and
                    // last_ns together bound the gap.
                    const rec::GapPayload g = e.Gap();
                    out.append(py::make_tuple(e.recv_ns, "gap",
                                              py::dict(py::arg("dropped") = g.dropped, py::arg("last_ns") = g.last_ns,
                                                       py::arg("dropped_total") = g.dropped_total)));
                    break;
                }
                case rec::EntryKind::STOP: {
                    const rec::StopPayload s = e.Stop();
                    // The reason is handed over as StopReason's number: 0 closed, 1 rolled, 2
                    // write error.
                    out.append(py::make_tuple(e.recv_ns, "stop",
                                              py::dict(py::arg("reason") = s.reason, py::arg("records") = s.records,
                                                       py::arg("dropped_total") = s.dropped_total)));
                    break;
                }
                // Records and INDEX_ENTRY entries end here; Index reads the latter.
                default:
                    break;
            }
        }
        return out;
    }

    // The last contract index of the file: name -> static data dict.
    py::dict Index() {
        Select(std::nullopt, std::nullopt, std::nullopt);
        py::dict out;
        rec::Entry e;
        while (m_reader.Next(e)) {
            if (e.kind == rec::EntryKind::INDEX_BEGIN) {
                // A new index starts from an empty dict, so contracts found only in an earlier
                // index do not survive into the result.
                out = py::dict();
            } else if (e.kind == rec::EntryKind::INDEX_ENTRY) {
                const VemoGfexInstStaticInfo s = e.IndexEntry();
                // The length is bounded by the field, so a name that fills it without a NUL is
                // still read correctly. If a name occurs twice in an index, the later entry wins.
                const std::string name(s.contract_name, strnlen(s.contract_name, sizeof(s.contract_name)));
                out[py::str(name)] = py::dict(
                    py::arg("contract_no") = s.contract_no, py::arg("trade_date") = s.trade_date,
                    py::arg("init_open_interst") = s.init_open_interst, py::arg("limit_up_px") = s.limit_up_px,
                    py::arg("limit_down_px") = s.limit_down_px,
                    py::arg("last_settlement_price") = s.last_settlement_price,
                    py::arg("last_closing_price") = s.last_closing_price);
            }
        }
        return out;
    }

    py::dict Header() const {
        const rec::HeaderInfo& h = m_reader.Header();
        // The configuration goes out as bytes, which need no decoding, so text that is not valid
        // UTF-8 cannot make this fail.
        return py::dict(py::arg("version") = h.version, py::arg("channel") = h.channel,
                        py::arg("trading_day") = h.trading_day, py::arg("start_ns") = h.start_ns,
                        py::arg("file_seq") = h.file_seq, py::arg("library_version") = h.library_version,
                        py::arg("config") = py::bytes(h.config_text), py::arg("layouts") = h.layout_text);
    }

    py::list Problems() const {
        py::list out;
        // The reader's own problems come first, then those Read collected; the two lists are not
        // merged by offset.
        for (const auto* list : {&m_reader.Problems(), &m_problems}) {
            for (const rec::Problem& p : *list) {
                out.append(py::make_tuple(p.offset, p.what));
            }
        }
        return out;
    }

    bool ClosedWhole() const { return m_reader.ClosedWhole(); }
    std::string StopNote() const { return m_reader.StopNote(); }
    size_t ChunkCount() const { return m_reader.Chunks().size(); }
    std::string Repr() const {
        return "<gfexmd.Recording " + m_path + ": " + std::to_string(m_reader.Chunks().size()) + " chunks" +
               (m_reader.ClosedWhole() ? ", closed whole>" : ", not closed whole>");
    }

private:
    // One chunk's rows of one kind: where they start in the array, how many its header
    // promises, how many passed the selection.
    struct Rows1 {
        // Counted in rows, not bytes; got never passes room, which keeps a chunk inside its own
        // range.
        size_t at = 0;
        size_t room = 0;
        size_t got = 0;
    };
    // Written by the one worker that drew the chunk and read by others only after the join, so it
    // needs no lock.
    struct Span {
        Rows1 l1, l2;
        bool ok = true;
        rec::Problem problem;
    };

    // Workers draw chunk numbers from a shared counter and write to ranges fixed beforehand, so
    // the order in which they finish does not affect the result. names must be sorted, and rows1
    // and rows2 must have room for the totals of all spans.
    void DecodeSpans(size_t first, std::vector<Span>& spans, const std::vector<std::string>& names, uint64_t from,
                     uint64_t to, unsigned char* rows1, unsigned char* rows2) const {
        std::atomic<size_t> next{0};
        const auto work = [&] {
            // One buffer per worker, reused from chunk to chunk.
            rec::ChunkBuffer buffer;
            // Each number is handed out once. Every worker stops on its first number past the end,
            // so 3 chunks and 2 workers leave next at 5.
            for (size_t k = next++; k < spans.size(); k = next++) {
                Span& span = spans[k];
                try {
                    if (!m_reader.DecodeChunk(first + k, buffer, span.problem)) {
                        // got is still 0 here, so Compact closes the whole range this chunk had
                        // reserved.
                        span.ok = false;
                        continue;
                    }
                } catch (const std::bad_alloc&) {
                    // An exception that left a pool thread's function would end the process, so
                    // running out of memory becomes this chunk's problem and the other chunks go
                    // on.
                    span.ok = false;
                    span.problem.what = "no memory to decompress the chunk";
                    continue;
                }
                const unsigned char* data = buffer.Data();
                for (size_t pos = 0; pos < buffer.Size();) {
                    rec::EntryHeader eh;
                    // Copied out because entries are not aligned: after a 12-byte header and a
                    // 101-byte record the next one starts at byte 113.
                    std::memcpy(&eh, data + pos, sizeof(eh));
                    const unsigned char* payload = data + pos + sizeof(eh);
                    // Moves on before any of the tests below, so that each continue goes to the
                    // next entry instead of repeating this one.
                    pos += sizeof(eh) + eh.length;
                    const bool isL1 = eh.kind == static_cast<uint16_t>(rec::EntryKind::L1);
                    // Markers are passed over, and the range is half open: from = 100 and to = 200
                    // keep 100 and 199 but not 200.
                    if ((!isL1 && eh.kind != static_cast<uint16_t>(rec::EntryKind::L2)) || eh.recv_ns < from ||
                        eh.recv_ns >= to) {
                        continue;
                    }
                    const rec::Entry entry{eh.recv_ns, static_cast<rec::EntryKind>(eh.kind), payload, eh.length};
                    // Comparing as string_view gives the same order as the sort in Read and builds
                    // no string per record.
                    if (!names.empty() && !std::binary_search(names.begin(), names.end(), rec::ContractNameOf(entry),
                                                              [](const auto& a, const auto& b) {
                                                                  return std::string_view(a) < std::string_view(b);
                                                              })) {
                        continue;
                    }
                    Rows1& rows = isL1 ? span.l1 : span.l2;
                    if (rows.got == rows.room) {
                        continue;  // cannot happen: the counts were checked against the entries
                    }
                    // With at = 3 and got = 2 a Level-1 record goes to row 5, byte 545.
                    unsigned char* row = (isL1 ? rows1 + (rows.at + rows.got) * kL1Row : rows2 + (rows.at + rows.got) * kL2Row);
                    std::memcpy(row, &eh.recv_ns, sizeof(eh.recv_ns));
                    // The payload must have the length PayloadLengthOf gives for its kind, 101 or
                    // 228, to fill the row exactly.
                    std::memcpy(row + sizeof(eh.recv_ns), payload, eh.length);
                    ++rows.got;
                }
            }
        };
        // hardware_concurrency may answer 0, hence the floor of 1. On 16 cores 3 chunks get 3
        // threads, the caller among them; with no chunks the pool stays empty and work returns at
        // once.
        const size_t threads = std::min<size_t>({std::max(1u, std::thread::hardware_concurrency()), 8, spans.size()});
        std::vector<std::thread> pool;
        for (size_t t = 1; t < threads; ++t) {
            pool.emplace_back(work);
        }
        work();
        // The workers use this call's locals by reference, so all must end before it returns.
        for (std::thread& t : pool) {
            t.join();
        }
    }

    // Moves each chunk's rows down behind the previous chunk's: the rows of chunks
    // that were damaged or filtered leave no hole. The rows kept.
    static size_t Compact(std::vector<Span>& spans, Rows1 Span::*kind, unsigned char* rows, size_t rowBytes) {
        // Since got never exceeds room, rows only move towards the front, and going in file order
        // overwrites nothing still needed. Source and target may overlap, hence memmove. With at
        // 0, 3, 5 and got 2, 0, 4, the last chunk moves from row 5 to row 2 and the result is 6.
        // Span::at is not updated, so this runs once per kind.
        size_t at = 0;
        for (Span& span : spans) {
            const Rows1& r = span.*kind;
            if (r.got != 0 && r.at != at) {
                std::memmove(rows + at * rowBytes, rows + r.at * rowBytes, r.got * rowBytes);
            }
            at += r.got;
        }
        return at;
    }

    // The array itself when every row was kept, else a view of the rows kept.
    static py::object Cut(py::array& array, size_t kept, size_t made) {
        if (kept == made) {
            return array;
        }
        // The view keeps the full array's memory alive, including the rows cut off.
        return array[py::slice(0, static_cast<py::ssize_t>(kept), 1)];
    }

    void Select(std::optional<uint64_t> start, std::optional<uint64_t> end,
                const std::optional<std::vector<std::string>>& contracts) {
        // Take and NextChunkRows filter nothing by time or contract themselves; they depend on
        // what is set here.
        m_reader.SetContracts(contracts.value_or(std::vector<std::string>{}));
        m_reader.SetTimeRange(start.value_or(0), end.value_or(std::numeric_limits<uint64_t>::max()));
    }

    // Markers add no row. The copy has the record's fixed size, so the payload must be at least
    // that long.
    static void Take(const rec::Entry& e, Rows& l1, Rows& l2) {
        if (e.kind == rec::EntryKind::L1) {
            l1.Add(e.recv_ns, e.payload, sizeof(VemoGfexL1MdType));
        } else if (e.kind == rec::EntryKind::L2) {
            l2.Add(e.recv_ns, e.payload, sizeof(VemoGfexL2MdType));
        }
    }

    // The records of the next chunk that has any in the selection.
    bool NextChunkRows(Rows& l1, Rows& l2) {
        rec::Entry e;
        while (m_reader.Next(e)) {
            Take(e, l1, l2);
            // A chunk that ends with nothing selected yields no pair of empty arrays; the loop
            // goes on into the next one.
            if (m_reader.AtChunkEnd() && l1.count + l2.count != 0) {
                return true;
            }
        }
        // Hands over rows still in hand when the entries run out. The following call starts with
        // empty Rows, finds nothing and ends the iteration.
        return l1.count + l2.count != 0;
    }

    std::string m_path;
    rec::Reader m_reader;
    // Only Read adds to this, with the lock held.
    std::vector<rec::Problem> m_problems;  // what read() found
};

}  // namespace

void BindRecording(py::module_& m) {
    // The recorded rows: recv_ns, then the live record's fields at their offsets + 8.
    py::dict scope;
    // L1_DTYPE and L2_DTYPE must already be set on the module; a missing one throws here.
    scope["L1"] = m.attr("L1_DTYPE");
    scope["L2"] = m.attr("L2_DTYPE");
    // Explicit offsets and itemsize keep the packed layout: a field at offset 4 moves to 12, and
    // 101 bytes become 109, the same as kL1Row.
    py::exec(R"py(
import numpy as _np
def _with_time(base):
    names = ["recv_ns"] + list(base.names)
    formats = [_np.dtype("<u8")] + [base.fields[n][0] for n in base.names]
    offsets = [0] + [8 + base.fields[n][1] for n in base.names]
    return _np.dtype({"names": names, "formats": formats, "offsets": offsets, "itemsize": 8 + base.itemsize})
REC_L1 = _with_time(L1)
REC_L2 = _with_time(L2)
)py",
             scope);
    g_recL1Dtype = new py::object(scope["REC_L1"]);
    g_recL2Dtype = new py::object(scope["REC_L2"]);
    m.attr("RECORDED_L1_DTYPE") = *g_recL1Dtype;
    m.attr("RECORDED_L2_DTYPE") = *g_recL2Dtype;

    // No constructor is bound, so Python obtains one only through Recording.chunks.
    py::class_<Recording::ChunkIterator>(m, "_RecordingChunks")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &Recording::ChunkIterator::Next);

    py::class_<Recording>(m, "Recording", R"doc(A recording file, read into NumPy.

Recording(path) opens the file (ValueError when it is not a readable recording). A
file that was not closed whole is read up to its last whole chunk; damaged chunks are
skipped and listed in problems. Times are nanoseconds of CLOCK_REALTIME.)doc")
        .def(py::init<const std::string&>(), py::arg("path"))
        .def("read", &Recording::Read, py::arg("start") = py::none(), py::arg("end") = py::none(),
             py::arg("contracts") = py::none(),
             R"doc(The records with start <= recv_ns < end of the given contract names, in arrival order:
(l1, l2), arrays of RECORDED_L1_DTYPE and RECORDED_L2_DTYPE. Decompresses without the GIL.)doc")
        .def("chunks", &Recording::Chunks, py::arg("start") = py::none(), py::arg("end") = py::none(),
             py::arg("contracts") = py::none(), py::keep_alive<0, 1>(),
             "An iterator of (l1, l2) per chunk of the file, for files larger than memory.")
        .def("events", &Recording::Events, "The markers in order: (recv_ns, kind, details) tuples.")
        .def("index", &Recording::Index, "The file's last contract index: name -> static data.")
        .def_property_readonly("header", &Recording::Header)
        .def_property_readonly("problems", &Recording::Problems, "Damage found so far: (offset, what) tuples.")
        .def_property_readonly("closed_whole", &Recording::ClosedWhole)
        .def_property_readonly("stop_note", &Recording::StopNote, "Where and why the file's chunks end.")
        .def_property_readonly("chunk_count", &Recording::ChunkCount)
        .def("__repr__", &Recording::Repr);
}

}  // namespace gfexmd
